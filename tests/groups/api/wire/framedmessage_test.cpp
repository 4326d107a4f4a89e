// Framed-message writing into buffer chains, and the splitting of a payload
// of length-prefixed records into blobs that share its buffers. Expected
// bytes are built with Python's struct module.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/wire/framedmessage.h"
#include "groups/api/wire/messageprolog.h"
#include "testing/countingallocator.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::api {
namespace {

using testing_support::bytesFromHex;
using testing_support::runPython;
using testing_support::toHex;

// The bytes printed in hex by a Python expression (struct is imported).
std::string pythonBytes(const std::string& expression)
{
    // A failed run is reported with the interpreter's output, but the function still goes on to
    // convert that output, so later mismatches in the same test may only be consequences of it.
    std::string output;
    EXPECT_TRUE(runPython("import struct\nprint((" + expression + ").hex())\n", &output))
        << output;
    return bytesFromHex(output);
}

// A Python expression for one record: data length, kind, then the data.
std::string record(std::uint32_t length, int kind, const std::string& data)
{
    // The head is 40 bytes: three big-endian words (length, 0x77777777, kind) and 28 bytes of
    // 0x55. The length is passed separately from the data, so a test can claim more than is there.
    // The outer parentheses let callers join records with " + ".
    return "(struct.pack('>III', " + std::to_string(length) + ", 0x77777777, " +
           std::to_string(kind) + ") + b'\\x55' * 28 + b'" + data + "')";
}

std::string chainBytes(const foundation::PooledBufferChain& chain)
{
    // The string is sized first because copyOut() writes into existing storage. Taking &bytes[0]
    // is valid for an empty chain too, since a std::string has a terminator at index size().
    std::string bytes(static_cast<std::size_t>(chain.length()), '\0');
    chain.copyOut(&bytes[0], chain.length(), 0);
    return bytes;
}

std::string blobBytes(const foundation::Blob& blob)
{
    // Gathers the blob's data into one string however many buffers it spans, so the comparisons do
    // not depend on the buffer size of the factory.
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(&bytes[0], blob, 0, blob.dataLength());
    return bytes;
}

// A blob over buffers of `bufferSize` bytes holding `bytes`.
foundation::Blob makeBlob(foundation::BlobBufferFactory* factory, const std::string& bytes)
{
    foundation::Blob blob(factory);
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

// ---- writeFramedMessage ----------------------------------------------------

TEST(WriteFramedMessage, PrologPayloadAndZeroPadding)
{
    foundation::PooledBufferChainFactory factory(16);
    {
        // Leave stale bytes in the pool's buffers, so that padding left
        // unwritten would show.
        auto stale = factory.allocate(64);
        // 64 bytes take four buffers of 16, more than the two needed by the first message below.
        // The inner scope has to end before that message is written, so that its buffers are back
        // in the pool by then.
        for (int i = 0; i < stale->numBuffers(); ++i) {
            std::memset(stale->buffer(i), 0xFF, 16);
        }
    }
    MessageProlog prolog(1214, 77);
    prolog.setPayloadNumBytes(5);
    // The payload is filled up to whole words: 5 + 3 = 8 bytes, and with the 24-byte prolog the
    // packet has 32.
    ASSERT_EQ(3, prolog.payloadPadding());
    auto chain = factory.allocate(0);
    EXPECT_EQ(0, writeFramedMessage(chain.get(), prolog, "hello", 5));
    EXPECT_EQ(32, chain->length());
    EXPECT_EQ(static_cast<int>(prolog.packetNumBytes()), chain->length());
    // The '>' turns off alignment in struct, so the twelve fields take exactly 24 bytes. Among
    // them are the type 1214, the total length 32, padding included, and the service code 77. The
    // padding is written out as zeros, which the 0xFF left in the pool would contradict.
    EXPECT_EQ(toHex(pythonBytes("struct.pack('>BBHIHBBIBBHI', 1, 6, 1214, 32, 6, 0xC1, 5, 77, "
                                "0, 0, 0, 0) + b'hello' + b'\\0' * 3")),
              toHex(chainBytes(*chain)));

    // A second message follows the first one in the same chain.
    MessageProlog second(984, 9);
    // Eight bytes are already two whole words, so nothing is padded: 24 + 8 = 32. The chain grows
    // to 64, and the text at offset 32 shows that writing appends and does not start over.
    second.setPayloadNumBytes(8);
    EXPECT_EQ(0, writeFramedMessage(chain.get(), second, "12345678", 8));
    EXPECT_EQ(32 + 32, chain->length());
    EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(second.data()), 24) + "12345678"),
              toHex(chainBytes(*chain).substr(32)));
}

TEST(WriteFramedMessage, WithoutPayloadOnlyThePrologIsWritten)
{
    foundation::PooledBufferChainFactory factory(8);
    MessageProlog prolog(984, 9);
    ASSERT_TRUE(prolog.addOption(22, "abcdefgh", 2));
    // Taken before setPayloadNumBytes() changes the prolog further down. That is why the last
    // check of this test compares only the length and not this image.
    const std::string image(reinterpret_cast<const char*>(prolog.data()),
                            static_cast<std::size_t>(prolog.numBytes()));

    auto chain = factory.allocate(0);
    EXPECT_EQ(0, writeFramedMessage(chain.get(), prolog, nullptr, 0));
    EXPECT_EQ(image, chainBytes(*chain));

    // A payload of length 0, or a null payload under a prolog that
    // announces one: still only the prolog.
    auto empty = factory.allocate(0);
    EXPECT_EQ(0, writeFramedMessage(empty.get(), prolog, "x", 0));
    EXPECT_EQ(image, chainBytes(*empty));
    prolog.setPayloadNumBytes(6);
    auto announced = factory.allocate(0);
    // Neither the 6 announced bytes nor their padding is written, and the result is still 0. A
    // caller that passes null has to supply the payload bytes itself.
    EXPECT_EQ(0, writeFramedMessage(announced.get(), prolog, nullptr, 6));
    EXPECT_EQ(prolog.numBytes(), announced->length());
}

// ---- Records ----------------------------------------------------------------

TEST(SplitRecords, TwoRecordsOf48And40BytesShareThePayload)
{
    const std::string bytes =
        pythonBytes(record(8, 1, "ABCDEFGH") + " + " + record(0, 2, ""));
    ASSERT_EQ(88u, bytes.size());
    // Buffers of 7 bytes divide neither record evenly, so both the words in a head and the border
    // between the records fall inside buffers.
    foundation::PooledBlobBufferFactory factory(7);  // records cross buffers
    const foundation::Blob payload = makeBlob(&factory, bytes);

    testing_support::CountingAllocator allocator;
    const BlobVector records = splitRecords(payload, &allocator);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(48, records[0].dataLength());
    EXPECT_EQ(40, records[1].dataLength());
    EXPECT_EQ(bytes.substr(0, 48), blobBytes(records[0]));
    EXPECT_EQ(bytes.substr(48), blobBytes(records[1]));
    // The allocator has to reach both the vector and the blobs inside it.
    EXPECT_EQ(&allocator, records.get_allocator().allocator());
    EXPECT_EQ(&allocator, records[0].allocator());
    EXPECT_GT(allocator.allocations(), 0u);

    // Shared, not copied: the first record's bytes are the payload's memory.
    EXPECT_EQ(payload.buffer(0).data(), records[0].buffer(0).data());
    // The second record starts at byte 48 = 6 * 7 + 6, the last byte of buffer 6. Its first buffer
    // is therefore a one-byte piece that points into the payload's memory.
    EXPECT_EQ(payload.buffer(6).data() + 6, records[1].buffer(0).data());

    EXPECT_EQ(1, recordKind(records[0]));
    EXPECT_EQ(2, recordKind(records[1]));
    foundation::Blob data;
    recordData(&data, records[0]);
    EXPECT_EQ("ABCDEFGH", blobBytes(data));
    // The same target is used again: a record of exactly 40 bytes has no data, so the text of the
    // first record must be gone.
    recordData(&data, records[1]);
    EXPECT_EQ(0, data.dataLength());
}

TEST(SplitRecords, LengthWordsThatReachTheEndOrWrap)
{
    foundation::PooledBlobBufferFactory factory(16);
    // A record claims 40 + L bytes and gets at most what is left. In 32 bits, 0xFFFFFFD8 + 40
    // wraps to 0, which would never advance, and 0xFFFFFFE0 + 40 wraps to 8, which would cut
    // inside the head. Both have to count as too long and take the remaining 80 bytes. A tail too
    // short for a head, even for its length word, becomes a record of its own.
    const struct {
        const char* d_name;
        std::string d_python;
        std::vector<int> d_sizes;
    } k_CASES[] = {
        {"empty payload", "b''", {}},
        {"one exact record", record(3, 1, "xyz"), {43}},
        {"last record shorter than claimed", record(100, 1, "0123456789"), {50}},
        {"L = 0xFFFFFFFF", record(0xFFFFFFFFu, 1, "abc") + " + " + record(0, 1, ""), {83}},
        {"40 + L wraps to 0", record(0xFFFFFFD8u, 1, "") + " + " + record(0, 1, ""), {80}},
        {"40 + L wraps to 8", record(0xFFFFFFE0u, 1, "") + " + " + record(0, 1, ""), {80}},
        {"L = 0x7FFFFFFF", record(0x7FFFFFFFu, 1, "") + " + " + record(0, 1, ""), {80}},
        {"claimed exactly the rest", record(0, 1, "") + " + " + record(4, 1, "abcd"), {40, 44}},
        {"head cut short", record(0, 3, "") + " + b'\\x00\\x00\\x00\\x05\\x00\\x00'",
         {40, 6}},
        {"length word cut short", record(0, 3, "") + " + b'\\x00\\x01'", {40, 2}},
    };
    for (const auto& c : k_CASES) {
        const std::string bytes = pythonBytes(c.d_python);
        const foundation::Blob payload = makeBlob(&factory, bytes);
        const BlobVector records = splitRecords(payload);
        std::vector<int> sizes;
        // Running start of the next record. Comparing at this offset shows that the records follow
        // each other without gaps or overlap; with the sizes checked below, they cover the whole
        // payload.
        int offset = 0;
        for (const foundation::Blob& r : records) {
            sizes.push_back(r.dataLength());
            EXPECT_EQ(bytes.substr(static_cast<std::size_t>(offset),
                                   static_cast<std::size_t>(r.dataLength())),
                      blobBytes(r))
                << c.d_name;
            offset += r.dataLength();
        }
        EXPECT_EQ(c.d_sizes, sizes) << c.d_name;
    }
}

TEST(SplitRecords, ShortRecordsHaveEmptyDataAndReadZeroPastTheirEnd)
{
    foundation::PooledBlobBufferFactory factory(5);
    // The kind is the third word, bytes 8 to 11, so 12 bytes are the shortest record that holds it
    // completely.
    const std::string kindTwo = pythonBytes("struct.pack('>III', 0, 0, 2)");
    const foundation::Blob twelve = makeBlob(&factory, kindTwo);
    EXPECT_EQ(2, recordKind(twelve));

    // The cut removes byte 11, the one that holds the 2. What remains of the kind is two zero
    // bytes, and the missing ones count as zero.
    const foundation::Blob ten = makeBlob(&factory, kindTwo.substr(0, 10));
    EXPECT_EQ(0, recordKind(ten)) << "bytes 10 and 11 are missing";
    // The length 11 is given explicitly because the literal begins with zero bytes, where a C
    // string would end. Only the lowest byte of the kind is missing, so 01 02 03 reads as
    // 0x01020300 and not as 0x010203.
    const foundation::Blob eleven = makeBlob(&factory, std::string("\0\0\0\0\0\0\0\0\x01\x02\x03", 11));
    EXPECT_EQ(0x01020300, recordKind(eleven));

    foundation::Blob data;
    recordData(&data, ten);
    EXPECT_EQ(0, data.dataLength());
    const foundation::Blob forty = makeBlob(&factory, std::string(40, 'r'));
    recordData(&data, forty);
    EXPECT_EQ(0, data.dataLength());
    // Data is whatever follows byte 40, without regard to the length word: the first four bytes
    // here are 'r' characters, a huge length, and the result is still the single byte present.
    const foundation::Blob fortyOne = makeBlob(&factory, std::string(40, 'r') + "!");
    recordData(&data, fortyOne);
    EXPECT_EQ("!", blobBytes(data));

    // The target's previous contents are replaced.
    recordData(&data, forty);
    EXPECT_EQ(0, data.dataLength());
}

TEST(ReadWordAt, BigEndianAcrossBuffers)
{
    // With buffers of 3 bytes, the words at offsets 0, 1 and 4 each lie across two buffers.
    foundation::PooledBlobBufferFactory factory(3);
    const foundation::Blob blob = makeBlob(&factory, std::string("\x01\x02\x03\x04\xFF\xFE\xFD\xFC", 8));
    EXPECT_EQ(0x01020304, readWordAt(blob, 0));
    EXPECT_EQ(0x020304FF, readWordAt(blob, 1));
    EXPECT_EQ(static_cast<int>(0xFFFEFDFCu), readWordAt(blob, 4));
    // Three bytes remain at offset 5, so FE FD FC is completed with a zero as the low byte. At
    // offset 8, the end of the blob, nothing remains and the word is 0.
    EXPECT_EQ(static_cast<int>(0xFEFDFC00u), readWordAt(blob, 5));
    EXPECT_EQ(0, readWordAt(blob, 8));
}

}  // namespace
}  // namespace qvlink::api
