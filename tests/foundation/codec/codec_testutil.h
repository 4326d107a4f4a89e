/*
 * Runs one BER encoder or decoder per call over memory buffers, so no state carries over between
 * calls. The functions return the codec's own result code and copy out its log, and for decoding
 * the skipped element count, where the caller passes a pointer. hexOf() turns octets into text
 * that is easy to compare.
 */
#ifndef TESTS_FOUNDATION_CODEC_CODEC_TESTUTIL_H
#define TESTS_FOUNDATION_CODEC_CODEC_TESTUTIL_H

// Octet helpers for the codec tests: hexadecimal text in and out, and
// encoding or decoding through memory stream buffers.

#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "testing/hexbytes.h"

namespace codec_test {

// "30 80 0A" -> the octets.
using testing_support::bytesFromHex;

// The octets as upper-case pairs separated by blanks.
inline std::string hexOf(const std::string& bytes)
{
    static const char k_DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    // unsigned char keeps octets from 0x80 up positive, so c >> 4 stays within 0 to 15 as an
    // index.
    for (unsigned char c : bytes) {
        if (!hex.empty()) {
            hex.push_back(' ');
        }
        hex.push_back(k_DIGITS[c >> 4]);
        hex.push_back(k_DIGITS[c & 15]);
    }
    return hex;
}

template <class T>
int encodeBer(const T& value, std::string* out, const qvlink::foundation::BerEncoderOptions* options = nullptr,
              std::string* log = nullptr)
{
    qvlink::foundation::MemOutStreamBuf buffer;
    qvlink::foundation::BerEncoder encoder(options);
    const int rc = encoder.encode(&buffer, value);
    // Copied whatever rc is, so after a failure `out` holds what the encoder had written by then.
    out->assign(buffer.data(), buffer.length());
    if (log) {
        log->assign(encoder.loggedMessages());
    }
    return rc;
}

template <class T>
std::string encodeBer(const T& value, const qvlink::foundation::BerEncoderOptions* options = nullptr)
{
    std::string out;
    // The result code is dropped here; tests that expect a failure need the overload that returns
    // it.
    encodeBer(value, &out, options);
    return out;
}

template <class T>
int decodeBer(const std::string& bytes, T* value, const qvlink::foundation::BerDecoderOptions* options = nullptr,
              std::string* log = nullptr, int* skipped = nullptr)
{
    qvlink::foundation::FixedMemInStreamBuf buffer(bytes.data(), bytes.size());
    qvlink::foundation::BerDecoder decoder(options);
    const int rc = decoder.decode(&buffer, value);
    if (log) {
        log->assign(decoder.loggedMessages());
    }
    // Filled in even when decoding fails, like the log.
    if (skipped) {
        *skipped = decoder.skippedElementCount();
    }
    return rc;
}

}  // namespace codec_test

#endif
