/*
 * Wraps a PCRE2 pattern, kept behind an untyped pointer, in a compile-once, match-often object.
 * Preparing replaces the earlier pattern, and a null compiled pointer means not prepared, which
 * matching asserts against. Matching reports only whether there is a match, and treats running
 * into the effort limit as a result of its own.
 */
#include "foundation/system/regex.h"

#include "foundation/system/assert.h"

#include <pcre2.h>

namespace qvlink::foundation {

namespace {

pcre2_code* code(void* compiled)
{
    return static_cast<pcre2_code*>(compiled);
}

}  // namespace

RegEx::RegEx(Allocator* allocator)
: d_flags(0)
, d_pattern(StlAllocator<char>(allocator))
, d_compiled_p(nullptr)
, d_depthLimit(k_DEFAULT_DEPTH_LIMIT)
{
}

RegEx::~RegEx()
{
    clear();
}

int RegEx::prepare(std::string* errorText, std::size_t* errorOffset, const char* pattern,
                   std::uint32_t flags)
{
    // Frees the previous pattern first, so a failed compile leaves the object unprepared instead
    // of matching with the old one.
    clear();
    d_flags = flags;
    d_pattern.assign(pattern ? pattern : "");
    int errorCode = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(d_pattern.c_str()),
                                         d_pattern.size(), flags, &errorCode, &offset, nullptr);
    if (!compiled) {
        if (errorText) {
            PCRE2_UCHAR message[256];
            const int n = pcre2_get_error_message(errorCode, message, sizeof message);
            // A negative result from PCRE2 gives an empty error text.
            errorText->assign(reinterpret_cast<const char*>(message), n > 0 ? std::size_t(n) : 0);
        }
        if (errorOffset) {
            *errorOffset = std::size_t(offset);
        }
        return -1;
    }
    d_compiled_p = compiled;
    return 0;
}

int RegEx::match(const char* subject, std::size_t length, std::size_t startPosition) const
{
    QV_ASSERT_OPT(isPrepared());
    if (!subject) {
        subject = "";
    }
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    // One pair is enough, as the match positions are never read. Context and match data belong to
    // this call, so the object itself is not changed.
    pcre2_match_data* matchData = pcre2_match_data_create(1, nullptr);
    if (!context || !matchData) {
        // Either pointer may be null here; PCRE2's free functions accept that.
        pcre2_match_context_free(context);
        pcre2_match_data_free(matchData);
        return -1;
    }
    pcre2_set_match_limit(context, d_depthLimit);
    const int rc = pcre2_match(code(d_compiled_p), reinterpret_cast<PCRE2_SPTR>(subject), length,
                               startPosition, 0, matchData, context);
    pcre2_match_data_free(matchData);
    pcre2_match_context_free(context);
    // Zero also means a match: PCRE2 returns it when the pattern has more groups than the single
    // pair can hold.
    if (rc >= 0) {
        return 0;
    }
    return rc == PCRE2_ERROR_MATCHLIMIT ? 1 : -1;
}

void RegEx::clear()
{
    if (d_compiled_p) {
        pcre2_code_free(code(d_compiled_p));
        d_compiled_p = nullptr;
    }
    d_flags = 0;
    d_pattern.clear();
}

}  // namespace qvlink::foundation
