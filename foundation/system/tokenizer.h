#ifndef FOUNDATION_SYSTEM_TOKENIZER_H
#define FOUNDATION_SYSTEM_TOKENIZER_H

// Tokenizers that split a text at delimiter characters and remember the
// delimiters around each token.
//
// Soft delimiters separate tokens and collapse when they follow each other;
// a hard delimiter, together with the soft delimiters around it, forms one
// delimiter, and two hard delimiters in a row enclose an empty token.
//
// `Tokenizer` copies the token and its delimiters into strings;
// `RangeTokenizer` and `DelimiterTokenizer` report ranges of the text and
// know soft delimiters only.

#include "foundation/memory/allocator.h"

#include <string>
#include <string_view>

namespace qvlink::foundation {

class Tokenizer {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // `input` is zero-terminated or null; `hardDelimiters` may be null. A
    // character in both sets is hard.
    Tokenizer(const char* input, const char* softDelimiters, const char* hardDelimiters = nullptr,
              Allocator* allocator = nullptr);

    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    void reset(const char* input);

    // Moves to the next token; past the last one the tokenizer becomes
    // invalid and keeps the last token and delimiters.
    Tokenizer& operator++();

    std::string_view token() const { return d_token; }
    std::string_view previousDelimiter() const { return *d_previous_p; }
    std::string_view trailingDelimiter() const { return *d_trailing_p; }
    bool isValid() const { return d_cursor_p != nullptr; }

  private:
    enum Class : unsigned char { e_TOKEN = 0, e_SOFT = 1, e_HARD = 2, e_END = 3 };

    const char* d_cursor_p;
    String d_token;
    String d_delimiterA;
    String d_delimiterB;
    String* d_previous_p;
    String* d_trailing_p;
    unsigned char d_classes[256];
};

class RangeTokenizer {
  public:
    // [begin, end) is the text; `softDelimiters` is zero-terminated.
    RangeTokenizer(const char* begin, const char* end, const char* softDelimiters);

    void reset(const char* begin, const char* end);
    RangeTokenizer& operator++();

    std::string_view token() const { return view(d_tokenStart_p, d_tokenEnd_p); }
    std::string_view previousDelimiter() const { return view(d_previousStart_p, d_tokenStart_p); }
    // Empty once the tokenizer is invalid.
    std::string_view trailingDelimiter() const
    {
        return d_cursor_p ? view(d_tokenEnd_p, d_cursor_p) : std::string_view();
    }
    bool isValid() const { return d_cursor_p != nullptr; }

  private:
    static std::string_view view(const char* b, const char* e)
    {
        return b ? std::string_view(b, std::size_t(e - b)) : std::string_view();
    }

    const char* d_cursor_p;
    const char* d_previousStart_p;
    const char* d_tokenStart_p;
    const char* d_tokenEnd_p;
    const char* d_end_p;
    unsigned char d_classes[256];
};

class DelimiterTokenizer {
  public:
    // [begin, end) is the text; a null `end` means the text ends at its
    // first 0 byte. Every byte of [delimitersBegin, delimitersEnd) is a
    // delimiter.
    DelimiterTokenizer(const char* begin, const char* end, const char* delimitersBegin,
                       const char* delimitersEnd);

    void reset(const char* begin, const char* end);
    DelimiterTokenizer& operator++();

    std::string_view token() const { return view(d_tokenStart_p, d_tokenEnd_p); }
    std::string_view previousDelimiter() const { return view(d_previousStart_p, d_tokenStart_p); }
    std::string_view trailingDelimiter() const { return view(d_tokenEnd_p, d_cursor_p); }
    bool isValid() const { return !d_atEnd; }

  private:
    static std::string_view view(const char* b, const char* e)
    {
        return b ? std::string_view(b, std::size_t(e - b)) : std::string_view();
    }
    bool atTextEnd() const { return d_end_p ? d_cursor_p == d_end_p : *d_cursor_p == '\0'; }

    unsigned char d_classes[256];
    const char* d_start_p;
    const char* d_cursor_p;
    const char* d_previousStart_p;
    const char* d_tokenStart_p;
    const char* d_tokenEnd_p;
    const char* d_end_p;
    bool d_atEnd;
};

}  // namespace qvlink::foundation

#endif
