#ifndef FOUNDATION_SYSTEM_ASSERT_H
#define FOUNDATION_SYSTEM_ASSERT_H

// Assertions and reviews: the two ways the code reports a broken internal
// expectation.
//
// An assertion failure means the process cannot continue: the handler
// prints "Assertion failed: <expression>" through the low-level log at its
// FATAL severity, with the file and line, and aborts.
//
// A review failure is survivable: it is logged with a stack trace at the
// occurrences 1, 2, 4, 8, ... of its site, and execution continues.

#include <atomic>
#include <cstdint>

namespace qvlink::foundation {

struct AssertionRecord {
    const char* d_text;   // expression or message
    const char* d_file;
    int d_line;
    const char* d_level;  // "OPT" (precondition) or "INV" (reported by code)
};

struct Assert {
    using Handler = void (*)(const AssertionRecord&);

    // Calls the assertion handler; never returns.
    [[noreturn]] static void reportViolation(const AssertionRecord& record);

    // The assertion handler: prints and aborts.
    [[noreturn]] static void printAndAbort(const AssertionRecord& record);
};

class ReviewRecord {
  public:
    // A null text reads back as the empty text; the review handler still
    // tells a missing text from an empty one in its report.
    ReviewRecord(const char* comment, const char* file, int line, const char* level, int count);

    const char* comment() const { return d_comment ? d_comment : ""; }
    const char* file() const { return d_file ? d_file : ""; }
    int line() const { return d_line; }
    const char* level() const { return d_level ? d_level : ""; }
    int count() const { return d_count; }

  private:
    friend struct Review;

    const char* d_comment;
    const char* d_file;
    int d_line;
    const char* d_level;  // "R-INV", "R-DBG", "R-OPT" or "R-SAF"
    int d_count;
};

struct Review {
    // Increments a review site's counter and returns the new value; the
    // counter is folded back from 0x40000000 to 0x20000000 so that it stays
    // positive and keeps being reported at powers of two.
    static int countOccurrence(std::atomic<int>* counter);

    // Calls the review handler.
    static void reportViolation(const ReviewRecord& record);

    // The review handler: logs the record with a stack trace when its count
    // is a power of two.
    static void logViolation(const ReviewRecord& record);
};

}  // namespace qvlink::foundation

// A precondition: ends the process when `expr` is false.
#define QV_ASSERT_OPT(expr)                                                              \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            ::qvlink::foundation::Assert::reportViolation(                                       \
                ::qvlink::foundation::AssertionRecord{#expr, __FILE__, __LINE__, "OPT"});       \
        }                                                                                \
    } while (false)

// An invariant violation found by code, with a message of its own.
#define QV_ASSERT_INVOKE(message)                                                        \
    ::qvlink::foundation::Assert::reportViolation(                                               \
        ::qvlink::foundation::AssertionRecord{message, __FILE__, __LINE__, "INV"})

// A review site with its own occurrence counter; `level` is one of "R-INV",
// "R-DBG", "R-OPT", "R-SAF".
#define QV_REVIEW_INVOKE(level, comment)                                                 \
    do {                                                                                 \
        static ::std::atomic<int> qvReviewCounter_{0};                                   \
        const int qvReviewCount_ = ::qvlink::foundation::Review::countOccurrence(&qvReviewCounter_); \
        ::qvlink::foundation::Review::reportViolation(                                           \
            ::qvlink::foundation::ReviewRecord(comment, __FILE__, __LINE__, level, qvReviewCount_)); \
    } while (false)

#endif
