/*
 * Turns a failed assertion into a fatal log line and an abort, and a failed review into an error
 * line after which execution goes on. A review site takes a number from countOccurrence and passes
 * it in the record; logViolation decides from that number alone whether to print. Both paths share
 * the text helpers, which put a readable marker where a text is null or empty.
 */
#include "foundation/system/assert.h"

#include <cstdlib>

#include "foundation/system/lowlevellog.h"

namespace qvlink::foundation {

namespace {

const char* textOrPlaceholder(const char* text, const char* unspecified, const char* empty)
{
    if (!text) {
        return unspecified;
    }
    return *text ? text : empty;
}

const char* commentText(const char* text)
{
    return textOrPlaceholder(text, "(* Unspecified Comment Text *)", "(* Empty Comment Text *)");
}

const char* fileText(const char* text)
{
    return textOrPlaceholder(text, "(* Unspecified File Name *)", "(* Empty File Name *)");
}

const char* levelText(const char* text)
{
    return textOrPlaceholder(text, "(* Unspecified Level *)", "(* Empty Level *)");
}

// The process-wide handlers, set statically.
const Assert::Handler g_assertHandler = &Assert::printAndAbort;

}  // namespace

void Assert::reportViolation(const AssertionRecord& record)
{
    g_assertHandler(record);
    std::abort();  // a handler that returned ends the process all the same
}

void Assert::printAndAbort(const AssertionRecord& record)
{
    LowLevelLog::logFormatted(LowLevelLog::e_FATAL, fileText(record.d_file), record.d_line,
                              "Assertion failed: %s", commentText(record.d_text));
    std::abort();
}

ReviewRecord::ReviewRecord(const char* comment, const char* file, int line, const char* level,
                           int count)
: d_comment(comment)
, d_file(file)
, d_line(line)
, d_level(level)
, d_count(count)
{
}

int Review::countOccurrence(std::atomic<int>* counter)
{
    const int before = counter->fetch_add(1, std::memory_order_relaxed);
    // One caller per round sees 0x3fffffff, so the fold happens once: the counter drops from
    // 0x40000000 to 0x20000000, while that caller still returns 0x40000000 and gets reported.
    if (before == 0x3fffffff) {
        counter->fetch_sub(0x20000000, std::memory_order_relaxed);
    }
    return before + 1;
}

void Review::reportViolation(const ReviewRecord& record)
{
    logViolation(record);
}

void Review::logViolation(const ReviewRecord& record)
{
    const int count = record.count();
    // A power of two has one bit set, so the test gives 8 & 7 = 0 and reports, but 6 & 5 = 4 and
    // stays silent.
    if (count <= 0 || (count & (count - 1)) != 0) {
        return;
    }
    char trace[1024];
    stackTraceText(trace, sizeof trace, nullptr);
    // Occurrences since the report at count / 2: for 8 it is 8 - 4 - 1 = 3, namely 5, 6 and 7; for
    // 1 and 2 it is 0.
    const int skipped = count - count / 2 - 1;
    if (skipped > 0) {
        // The text fields are read directly because the accessors turn null into an empty text,
        // which would merge the two markers.
        LowLevelLog::logFormatted(LowLevelLog::e_ERROR, fileText(record.d_file), record.line(),
                                  "VOSK_REVIEW failure: (level:%s skipped:%d) '%s' %s ",
                                  levelText(record.d_level), skipped,
                                  commentText(record.d_comment), trace);
    } else {
        LowLevelLog::logFormatted(LowLevelLog::e_ERROR, fileText(record.d_file), record.line(),
                                  "VOSK_REVIEW failure: (level:%s) '%s' %s",
                                  levelText(record.d_level), commentText(record.d_comment), trace);
    }
}

}  // namespace qvlink::foundation
