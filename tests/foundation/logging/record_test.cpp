// Records, their counting allocator and user field values, the record pool
// and the fixed-size record buffer.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/countingallocator.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/logging/record.h"
#include "foundation/logging/recordbuffer.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "testing/countingallocator.h"

namespace qvlink::foundation {
namespace {

// Pins the memory accounting on which the record buffer's limit rests. The counting allocator
// charges each block its rounded size plus a header, a record adds its own object size to that to
// give `totalSize`, and the buffer sums those totals to decide what to evict or refuse. An
// underlying test allocator logs requests and frees, so the counts can be compared with what was
// really asked for. The pool tests cover the reuse of a record, which depends on `clear` dropping
// the content but keeping a small message buffer.
TEST(CountingAllocator, RoundsToEightAndAddsAnEightByteHeader)
{
    // A request of 17 rounds up to 24 and the header makes it 32; 300 rounds up to 304 and makes
    // 312. A request of 8 needs no rounding and gives 16, while 9 already gives 24.
    const struct {
        std::uint64_t d_request;
        std::uint64_t d_counted;
    } k_CASES[] = {{1, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {256, 264}, {300, 312}};
    testing_support::CountingAllocator underlying;
    for (const auto& c : k_CASES) {
        // A new counter for each case, so the total starts at zero and shows this one block.
        CountingAllocator counting(&underlying);
        void* block = counting.allocate(c.d_request);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(c.d_counted, counting.numBytesTotal()) << c.d_request;
        EXPECT_EQ(c.d_counted, underlying.requests().back()) << c.d_request;
        // The caller's address must lie within the underlying block with room for the whole
        // request, even though the header takes part of that block.
        EXPECT_TRUE(underlying.owns(block, c.d_request));
        counting.deallocate(block);
        EXPECT_EQ(0u, counting.numBytesTotal());
    }
    EXPECT_EQ(0u, underlying.outstanding());

    CountingAllocator counting(&underlying);
    // A request for nothing yields null and is charged no header, and freeing null leaves the
    // count alone.
    EXPECT_EQ(nullptr, counting.allocate(0));
    counting.deallocate(nullptr);
    EXPECT_EQ(0u, counting.numBytesTotal());
    void* a = counting.allocate(1);
    void* b = counting.allocate(9);
    // 16 for the first block and 24 for the second; freeing the first leaves 24.
    EXPECT_EQ(40u, counting.numBytesTotal());
    counting.deallocate(a);
    EXPECT_EQ(24u, counting.numBytesTotal());
    counting.deallocate(b);
}

// The stream is only a temporary front for the record's own buffer, so the text stays in the
// record after the stream is gone. A second call appends to the first text and does not replace
// it.
std::string streamInto(Record* record, const std::string& text)
{
    std::ostream stream(&record->fixedFields().messageStreamBuf());
    stream << text;
    return text;
}

TEST(Record, ALargeMessageBufferIsFreedByClearASmallOneKept)
{
    // The limit lies at 256: a message of exactly 256 characters still fits the first buffer,
    // which is kept, while 257 doubles it to 512 and `clear` gives that back.
    const struct {
        std::size_t d_length;
        std::size_t d_capacity;  // 256 first, doubling
        bool d_kept;
    } k_CASES[] = {{100, 256, true}, {256, 256, true}, {257, 512, false}, {300, 512, false},
                   {1000, 1024, false}};
    for (const auto& c : k_CASES) {
        testing_support::CountingAllocator underlying;
        Record record(&underlying);
        // The baseline before any message, so the checks below measure the message buffer alone.
        const std::uint64_t empty = record.allocatedByteCount();
        streamInto(&record, std::string(c.d_length, 'x'));
        EXPECT_EQ(c.d_capacity, record.fixedFields().messageCapacity()) << c.d_length;
        // The 8 is the allocator's header. For 300 characters the buffer is 512 and the count
        // rises by 520, which also shows that the 256 buffer it outgrew has been freed.
        EXPECT_EQ(empty + c.d_capacity + 8, record.allocatedByteCount()) << c.d_length;
        EXPECT_EQ(record.allocatedByteCount() + sizeof(Record), record.totalSize());

        record.clear();
        EXPECT_EQ("", record.fixedFields().messageText());
        if (c.d_kept) {
            EXPECT_EQ(empty + c.d_capacity + 8, record.allocatedByteCount()) << c.d_length;
            EXPECT_EQ(c.d_capacity, record.fixedFields().messageCapacity());
        }
        else {
            EXPECT_EQ(empty, record.allocatedByteCount()) << c.d_length;
            EXPECT_EQ(0u, record.fixedFields().messageCapacity());
        }
        // The buffer serves the next message either way.
        streamInto(&record, "next");
        EXPECT_EQ("next", record.fixedFields().messageText());
    }
}

TEST(Record, EverythingARecordHoldsIsCountedAndFreed)
{
    testing_support::CountingAllocator underlying;
    {
        Record record(&underlying);
        EXPECT_EQ(0u, record.allocatedByteCount());
        EXPECT_EQ(&underlying, record.allocator());
        // The file name and category are long enough to need allocated storage; short strings
        // could sit inside the string object and leave nothing to count.
        record.fixedFields().setFileName("/a/rather/long/path/to/some/source/file.cpp");
        record.fixedFields().setCategory("a.category.name.longer.than.the.small.buffer");
        record.fixedFields().setMessage("text");
        UserFieldValue value;
        value.setString(std::string(100, 's'));
        record.addUserFieldValue(value);
        record.addUserFieldValue(value);

        // Works out independently what is still held, as everything requested minus everything
        // freed, and compares it with the record's own count.
        std::uint64_t outstanding = 0;
        for (std::uint64_t size : underlying.requests()) {
            outstanding += size;
        }
        for (std::uint64_t size : underlying.freed()) {
            outstanding -= size;
        }
        EXPECT_EQ(outstanding, record.allocatedByteCount());
    }
    EXPECT_EQ(0u, underlying.outstanding());
}

TEST(RecordAttributes, MessageTerminatesOnceAndMessageTextNeverShowsTheNul)
{
    Record record;
    RecordAttributes& fields = record.fixedFields();
    EXPECT_STREQ("", fields.message());
    EXPECT_EQ("", fields.messageText());

    streamInto(&record, "abc");
    EXPECT_STREQ("abc", fields.message());
    // The second call must not add another terminator to the text, which the view checked below
    // would then show.
    const char* again = fields.message();
    EXPECT_STREQ("abc", again);
    EXPECT_EQ(std::string_view("abc"), fields.messageText());

    // The NUL is not part of the text: more text goes after "abc".
    streamInto(&record, "de");
    EXPECT_EQ("abcde", fields.messageText());

    // A NUL written last is dropped from the text and reused by message().
    Record withNul;
    // The explicit length of 3 keeps the NUL, at which a plain literal would end.
    streamInto(&withNul, std::string("ab\0", 3));
    EXPECT_EQ("ab", withNul.fixedFields().messageText());
    EXPECT_STREQ("ab", withNul.fixedFields().message());
    EXPECT_EQ("ab", withNul.fixedFields().messageText());
}

TEST(RecordAttributes, SetMessageReplacesALongerMessage)
{
    Record record;
    record.fixedFields().setMessage("a rather longer message");
    // The new text is shorter, so anything left from the longer message would show after "hi".
    record.fixedFields().setMessage("hi");
    EXPECT_EQ("hi", record.fixedFields().messageText());
    EXPECT_STREQ("hi", record.fixedFields().message());
    record.fixedFields().setMessage("");
    EXPECT_EQ("", record.fixedFields().messageText());
}

TEST(RecordAttributes, CopyFixedFieldsTakesTimeIdsCategoryAndSeverityOnly)
{
    Record source;
    RecordAttributes& from = source.fixedFields();
    from.setTimestamp(Datetime(2026, 1, 13, 3, 4, 5, 123));
    from.setProcessId(4321);
    from.setThreadId(7);
    from.setCategory("qvlink.decode");
    from.setSeverity(64);
    from.setFileName("from.cpp");
    from.setLineNumber(42);
    from.setMessage("source");

    // The target gets its own file name, line number and message, so that a copy which touched
    // them would show.
    Record target;
    RecordAttributes& to = target.fixedFields();
    to.setFileName("to.cpp");
    to.setLineNumber(9);
    to.setMessage("target");
    to.copyFixedFields(from);
    EXPECT_EQ(Datetime(2026, 1, 13, 3, 4, 5, 123), to.timestamp());
    EXPECT_EQ(4321, to.processId());
    EXPECT_EQ(7u, to.threadId());
    EXPECT_STREQ("qvlink.decode", to.category());
    EXPECT_EQ(64, to.severity());
    EXPECT_STREQ("to.cpp", to.fileName());
    EXPECT_EQ(9, to.lineNumber());
    EXPECT_EQ("target", to.messageText());
}

TEST(UserFieldValue, OneLineForms)
{
    const DatetimeTz datetimeTz(Datetime(2026, 1, 13, 3, 4, 5, 123), 60);
    // The expected text comes from streaming the same value directly, so this case checks that the
    // field adds nothing to it.
    std::ostringstream datetimeText;
    datetimeText << datetimeTz;

    UserFieldValue integer, real, text, datetime, bytes;
    integer.setInt64(-42);
    real.setDouble(1.5);
    text.setString("a b");
    datetime.setDatetimeTz(datetimeTz);
    // Six bytes: a, tab, b, 0x7F, a quote and a backslash. The expected form is enclosed in quotes
    // and writes the two control bytes as \x09 and \x7F in upper case, but leaves the inner quote
    // and backslash unescaped, so it cannot be parsed back without ambiguity.
    bytes.setCharArray(std::string("a\tb\x7f\"\\", 6));

    const struct {
        const UserFieldValue* d_value;
        UserFieldValue::Type d_type;
        std::string d_text;
    } k_CASES[] = {
        {&integer, UserFieldValue::e_INT64, "-42"},
        {&real, UserFieldValue::e_DOUBLE, "1.5"},
        {&text, UserFieldValue::e_STRING, "a b"},
        {&datetime, UserFieldValue::e_DATETIMETZ, datetimeText.str()},
        {&bytes, UserFieldValue::e_CHAR_ARRAY, "\"a\\x09b\\x7F\"\\\""},
    };
    for (const auto& c : k_CASES) {
        std::ostringstream out;
        out << *c.d_value;
        EXPECT_EQ(c.d_text, out.str());
        EXPECT_EQ(c.d_type, c.d_value->type());
    }
    EXPECT_EQ(1, UserFieldValue::e_INT64);
    EXPECT_EQ(5, UserFieldValue::e_CHAR_ARRAY);
}

TEST(Record, ClearDestroysUserFieldValues)
{
    Record record;
    UserFieldValue value;
    value.setInt64(1);
    record.addUserFieldValue(value);
    record.addUserFieldValue(value);
    EXPECT_EQ(2u, record.userFieldValues().size());
    record.clear();
    EXPECT_TRUE(record.userFieldValues().empty());
}

TEST(RecordPool, AReturnedRecordIsClearedAndKeepsASmallMessageBuffer)
{
    Logger::RecordPool pool;
    Record* record = pool.getObject();
    record->fixedFields().setMessage("short message");
    UserFieldValue value;
    value.setInt64(5);
    record->addUserFieldValue(value);
    pool.releaseObject(record);

    Record* again = pool.getObject();
    // The returned record is handed out again, so the checks below see the effect of the release
    // on the same object. The old pointer is used only for this comparison.
    EXPECT_EQ(record, again);
    EXPECT_EQ("", again->fixedFields().messageText());
    EXPECT_TRUE(again->userFieldValues().empty());
    // The short message had used the first 256 buffer, which is small enough to survive the
    // clearing.
    EXPECT_EQ(256u, again->fixedFields().messageCapacity());
    pool.releaseObject(again);
    EXPECT_EQ(1, pool.numObjects());
}

// Records of a given size, shared the way the logger shares them.
std::shared_ptr<const Record> recordOfLength(std::size_t messageLength, char fill = 'm')
{
    auto record = std::make_shared<Record>();
    record->fixedFields().setMessage(std::string(messageLength, fill));
    return record;
}

// Signed, to match the buffer's own totals and to allow subtraction in the limits below.
std::int64_t sizeOf(const std::shared_ptr<const Record>& record)
{
    return static_cast<std::int64_t>(record->totalSize());
}

// Measures what an empty buffer already charges for its queue. Tests add this to their limits so
// that the room left for records is known to the byte.
std::int64_t emptyStorage()
{
    FixedSizeRecordBuffer probe(1 << 20);
    return probe.queueStorageSize();
}

TEST(FixedSizeRecordBuffer, ARecordLargerThanTheRoomLeftIsRefusedAndNothingEvicted)
{
    auto a = recordOfLength(10, 'a');
    auto b = recordOfLength(10, 'b');
    auto big = recordOfLength(3000, 'z');
    // Room for `a` and `b` and half a record more, so both fit without eviction.
    FixedSizeRecordBuffer buffer(
        static_cast<int>(emptyStorage() + sizeOf(a) + sizeOf(b) + sizeOf(a) / 2));
    EXPECT_EQ(0, buffer.pushBack(a));
    EXPECT_EQ(0, buffer.pushBack(b));
    EXPECT_EQ(-1, buffer.pushBack(big));
    EXPECT_EQ(-1, buffer.pushFront(big));
    // Both refused pushes must leave the order and the total as they were: a record that cannot be
    // taken must not cost the ones already held.
    EXPECT_EQ(2, buffer.length());
    EXPECT_EQ(a, buffer.front());
    EXPECT_EQ(b, buffer.back());
    EXPECT_EQ(sizeOf(a) + sizeOf(b), buffer.totalSize());
}

TEST(FixedSizeRecordBuffer, ABufferSmallerThanOneRecordKeepsNothing)
{
    auto a = recordOfLength(10);
    // One byte short of what a single record needs, so the push is refused even though the buffer
    // is empty.
    FixedSizeRecordBuffer buffer(static_cast<int>(emptyStorage() + sizeOf(a) - 1));
    EXPECT_EQ(-1, buffer.pushBack(a));
    EXPECT_EQ(0, buffer.length());
    EXPECT_EQ(0, buffer.totalSize());
}

TEST(FixedSizeRecordBuffer, PushBackEvictsTheOldestPushFrontTheNewest)
{
    auto a = recordOfLength(10, 'a');
    auto b = recordOfLength(10, 'b');
    auto c = recordOfLength(10, 'c');
    // One byte less than three records need, so the third push has to evict exactly one.
    const int roomForTwo = static_cast<int>(emptyStorage() + 3 * sizeOf(a) - 1);

    FixedSizeRecordBuffer back(roomForTwo);
    EXPECT_EQ(0, back.pushBack(a));
    EXPECT_EQ(0, back.pushBack(b));
    EXPECT_EQ(0, back.pushBack(c));
    EXPECT_EQ(2, back.length());
    EXPECT_EQ(b, back.front());
    EXPECT_EQ(c, back.back());
    EXPECT_EQ(2 * sizeOf(a), back.totalSize());

    FixedSizeRecordBuffer front(roomForTwo);
    EXPECT_EQ(0, front.pushFront(a));
    EXPECT_EQ(0, front.pushFront(b));
    // Eviction takes place at the end opposite the push. The buffer holds b, a from the front;
    // pushing `c` drops `a` at the back and leaves c, b.
    EXPECT_EQ(0, front.pushFront(c));
    EXPECT_EQ(2, front.length());
    EXPECT_EQ(c, front.front());
    EXPECT_EQ(b, front.back());
}

TEST(FixedSizeRecordBuffer, PopsAndRemoveAllKeepTheTotal)
{
    auto a = recordOfLength(10, 'a');
    // Far larger than its neighbours, so subtracting the wrong record's size in a pop would show
    // in the total.
    auto b = recordOfLength(500, 'b');
    auto c = recordOfLength(20, 'c');
    FixedSizeRecordBuffer buffer(1 << 20);
    buffer.pushBack(a);
    buffer.pushBack(b);
    buffer.pushBack(c);
    EXPECT_EQ(sizeOf(a) + sizeOf(b) + sizeOf(c), buffer.totalSize());
    buffer.popFront();
    EXPECT_EQ(sizeOf(b) + sizeOf(c), buffer.totalSize());
    buffer.popBack();
    EXPECT_EQ(sizeOf(b), buffer.totalSize());
    EXPECT_EQ(b, buffer.front());
    buffer.pushFront(a);
    buffer.removeAll();
    EXPECT_EQ(0, buffer.length());
    EXPECT_EQ(0, buffer.totalSize());
    // Popping an empty buffer changes nothing.
    buffer.popBack();
    // With nothing to remove there is no size to subtract, so the total must stay at zero and not
    // go negative.
    buffer.popFront();
    EXPECT_EQ(0, buffer.totalSize());
}

TEST(FixedSizeRecordBuffer, TheMutexAdmitsTheDumpingThreadAgain)
{
    auto a = recordOfLength(10);
    FixedSizeRecordBuffer buffer(1 << 20);
    // The calls up to the unlock come from the thread that already holds the mutex, so the mutex
    // has to be recursive; with a plain one the first push would deadlock. Each lock needs its
    // matching unlock.
    buffer.lockForDump();
    EXPECT_EQ(0, buffer.pushBack(a));
    EXPECT_EQ(1, buffer.length());
    EXPECT_EQ(a, buffer.back());
    buffer.popBack();
    buffer.unlockAfterDump();
    EXPECT_EQ(0, buffer.length());
}

}  // namespace
}  // namespace qvlink::foundation
