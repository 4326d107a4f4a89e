// Result codes, the per-thread last-error record and the descriptions
// handed back to applications.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/common/name.h"

namespace qvlink::errorUtilTest {
namespace {

// The description of `code` as seen on a new thread.
std::string descriptionOnFreshThread(int code)
{
    // Filled by the new thread and read only after join() has returned, so the two threads never
    // touch it at the same time.
    std::string result;
    // The description is copied into the string while the thread still runs, because the record
    // that may hold the text goes away with its thread.
    std::thread([&] { result = qvlink_getLastErrorDescription(code); }).join();
    return result;
}

TEST(ErrorUtil, CodesHaveTheirClassAndNumberAndName)
{
    // The expected values are written out as numbers so that a changed constant fails here. For
    // example, 131074 is (2 << 16) | 2, and 327691 is (5 << 16) | 11. The low numbers run from 1
    // to 21 across the whole table and do not start again for each class.
    struct Case {
        int code;
        int expected;
        const char* name;
    };
    // The decimal values are (class << 16) | number.
    const Case cases[] = {
        {QVLINK_ERROR_UNKNOWN, 1, "QVLINK_ERROR_UNKNOWN"},
        {QVLINK_ERROR_ILLEGAL_ARG, 131074, "QVLINK_ERROR_ILLEGAL_ARG"},
        {QVLINK_ERROR_ILLEGAL_ACCESS, 3, "QVLINK_ERROR_ILLEGAL_ACCESS"},
        {QVLINK_ERROR_INVALID_SESSION, 131076, "QVLINK_ERROR_INVALID_SESSION"},
        {QVLINK_ERROR_DUPLICATE_CORRELATIONID, 131077, "QVLINK_ERROR_DUPLICATE_CORRELATIONID"},
        {QVLINK_ERROR_INTERNAL_ERROR, 6, "QVLINK_ERROR_INTERNAL_ERROR"},
        {QVLINK_ERROR_RESOLVE_FAILED, 196615, "QVLINK_ERROR_RESOLVE_FAILED"},
        {QVLINK_ERROR_CONNECT_FAILED, 196616, "QVLINK_ERROR_CONNECT_FAILED"},
        {QVLINK_ERROR_ILLEGAL_STATE, 65545, "QVLINK_ERROR_ILLEGAL_STATE"},
        {QVLINK_ERROR_CODEC_FAILURE, 10, "QVLINK_ERROR_CODEC_FAILURE"},
        {QVLINK_ERROR_INDEX_OUT_OF_RANGE, 327691, "QVLINK_ERROR_INDEX_OUT_OF_RANGE"},
        {QVLINK_ERROR_INVALID_CONVERSION, 262156, "QVLINK_ERROR_INVALID_CONVERSION"},
        {QVLINK_ERROR_ITEM_NOT_FOUND, 393229, "QVLINK_ERROR_ITEM_NOT_FOUND"},
        {QVLINK_ERROR_IO_ERROR, 196622, "QVLINK_ERROR_IO_ERROR"},
        {QVLINK_ERROR_CORRELATION_NOT_FOUND, 393231, "QVLINK_ERROR_CORRELATION_NOT_FOUND"},
        {QVLINK_ERROR_SERVICE_NOT_FOUND, 393232, "QVLINK_ERROR_SERVICE_NOT_FOUND"},
        {QVLINK_ERROR_LOGON_LOOKUP_FAILED, 17, "QVLINK_ERROR_LOGON_LOOKUP_FAILED"},
        {QVLINK_ERROR_DS_LOOKUP_FAILED, 18, "QVLINK_ERROR_DS_LOOKUP_FAILED"},
        {QVLINK_ERROR_UNSUPPORTED_OPERATION, 524307, "QVLINK_ERROR_UNSUPPORTED_OPERATION"},
        {QVLINK_ERROR_DS_PROPERTY_NOT_FOUND, 393236, "QVLINK_ERROR_DS_PROPERTY_NOT_FOUND"},
        {QVLINK_ERROR_MSG_TOO_LARGE, 131093, "QVLINK_ERROR_MSG_TOO_LARGE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, c.expected) << c.name;
        // On a thread that never failed, each code describes itself by name.
        EXPECT_EQ(descriptionOnFreshThread(c.code), c.name);
    }
}

TEST(ErrorUtil, TheLastFailureDescribesItsOwnCodeOnly)
{
    // The body runs on its own thread so that it starts with an unused record and leaves no
    // failure behind on the thread that runs the other tests.
    std::thread([] {
        // setError hands back the code it was given, which lets a caller store the failure and
        // return it in one statement.
        EXPECT_EQ(ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null Session"),
                  QVLINK_ERROR_ILLEGAL_ARG);
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG), "Null Session");
        // Asking with a code other than the stored one gives that code's name, so the text of one
        // failure is not reported for another.
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE),
                     "QVLINK_ERROR_ILLEGAL_STATE");
        EXPECT_STREQ(qvlink_getLastErrorDescription(12345), "Unknown error code");

        // Another thread sees only the names.
        EXPECT_EQ(descriptionOnFreshThread(QVLINK_ERROR_ILLEGAL_ARG), "QVLINK_ERROR_ILLEGAL_ARG");

        // A success stores nothing (and asking about 0 is no failure): the
        // failure stays.
        (void)qvlink_Name_create("errorUtilTest");
        // Zero no longer matches the record, which holds ILLEGAL_ARG by now, so it is treated like
        // a number that is no code. On an unused record the answer is an empty string instead.
        EXPECT_STREQ(qvlink_getLastErrorDescription(0), "Unknown error code");
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG), "Null Session");

        // A failure with another code replaces it.
        ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Not started");
        // The record keeps one failure, not one per code, so the earlier code is back to its plain
        // name.
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                     "QVLINK_ERROR_ILLEGAL_ARG");
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE), "Not started");
    }).join();
}

TEST(ErrorUtil, AFreshRecordDescribesZeroAsEmpty)
{
    // Zero matches a record that has stored nothing, and the record's empty text comes back. 12345
    // matches neither the record nor a known code.
    EXPECT_EQ(descriptionOnFreshThread(0), "");
    EXPECT_EQ(descriptionOnFreshThread(12345), "Unknown error code");
}

TEST(ErrorUtil, TextsAreCutAfter511Characters)
{
    std::thread([] {
        // The text must be longer than 511 characters to reach the cut. With the terminating null,
        // the kept part takes 512 bytes.
        const std::string text(600, 'x');
        EXPECT_EQ(ErrorUtil::setError(QVLINK_ERROR_IO_ERROR, text.c_str()), QVLINK_ERROR_IO_ERROR);
        // Cutting the text leaves the code intact, and the lookup below depends on the code
        // matching.
        EXPECT_EQ(ErrorUtil::errorInfo()->code, QVLINK_ERROR_IO_ERROR);
        EXPECT_EQ(std::string(qvlink_getLastErrorDescription(QVLINK_ERROR_IO_ERROR)),
                  std::string(511, 'x'));

        // The formatted result has 701 characters, 700 times 'y' and the '!', so the cut also
        // removes the end that comes from the format string.
        const std::string formatted(700, 'y');
        ErrorUtil::setErrorFormat(QVLINK_ERROR_IO_ERROR, "%s!", formatted.c_str());
        EXPECT_EQ(std::string(qvlink_getLastErrorDescription(QVLINK_ERROR_IO_ERROR)),
                  std::string(511, 'y'));

        // A null text is accepted and replaces the previous one. The code still matches, so the
        // description is empty and does not fall back to the name.
        ErrorUtil::setError(QVLINK_ERROR_IO_ERROR, nullptr);
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_IO_ERROR), "");
    }).join();
}

// Every thread's record is freed when the thread ends; the leak checker of
// the sanitizer build reports any that is not.
TEST(ErrorUtil, RecordsOfEndedThreadsAreFreed)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop goes on changing its variable while the
        // threads run. Threads may overlap, so each one finding its own number also shows that
        // records are not shared.
        threads.emplace_back([i] {
            ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "failure %d", i);
            EXPECT_EQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                      "failure " + std::to_string(i));
        });
    }
    // Each thread must be joined before the vector is destroyed, since destroying a joinable
    // std::thread ends the process.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace qvlink::errorUtilTest
