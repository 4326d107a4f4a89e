#ifndef FOUNDATION_SYSTEM_REGEX_H
#define FOUNDATION_SYSTEM_REGEX_H

// A compiled regular expression (PCRE2) that answers whether a subject
// matches it, with a bound on the matching effort.

#include "foundation/memory/allocator.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvlink::foundation {

class RegEx {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // The match limit given to every match unless changed: 10,000,000.
    static constexpr std::uint32_t k_DEFAULT_DEPTH_LIMIT = 10000000;

    explicit RegEx(Allocator* allocator = nullptr);
    ~RegEx();

    RegEx(const RegEx&) = delete;
    RegEx& operator=(const RegEx&) = delete;

    // Compiles `pattern` with `flags` (PCRE2 compile options). 0 on success;
    // -1 on failure with the compiler's error text and the offset of the
    // error stored where given. The pattern and flags are kept either way.
    int prepare(std::string* errorText, std::size_t* errorOffset, const char* pattern,
                std::uint32_t flags);

    // 0 when the subject (null meaning "") matches from `startPosition`,
    // 1 when the match limit was reached before an answer, -1 when it does
    // not match or matching failed otherwise. The object must be prepared.
    int match(const char* subject, std::size_t length, std::size_t startPosition = 0) const;

    // Frees the compiled pattern; the object is then not prepared.
    void clear();

    bool isPrepared() const { return d_compiled_p != nullptr; }
    std::uint32_t flags() const { return d_flags; }
    const String& pattern() const { return d_pattern; }
    std::uint32_t depthLimit() const { return d_depthLimit; }

  private:
    std::uint32_t d_flags;
    String d_pattern;
    void* d_compiled_p;  // pcre2_code*
    std::uint32_t d_depthLimit;
};

}  // namespace qvlink::foundation

#endif
