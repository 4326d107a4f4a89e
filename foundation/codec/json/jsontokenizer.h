#ifndef FOUNDATION_CODEC_JSON_JSONTOKENIZER_H
#define FOUNDATION_CODEC_JSON_JSONTOKENIZER_H

// `JsonTokenizer` reads JSON text from a stream buffer and presents it as a
// sequence of tokens: names, values and the brackets and braces of objects
// and arrays. The grammar is the one the decoder needs: one object or one
// array at the top level, arrays whose elements are all values, all
// objects or all arrays, and a comma allowed before a closing brace that
// follows a nested container. The tokenizer keeps the open containers on a
// stack of bounded height: a closing bracket or brace must match the
// innermost open container, a name stands only in an object and a nested
// container in an object only after a name, nothing follows the root, a
// separator is never repeated, and nesting beyond the bound is refused.
// A refusal is described with the byte offset, counted from the reset, of
// the character that was refused.
//
// Input is read in chunks. The characters of the current token stay in one
// buffer, which grows geometrically, so a token may be of any length. The
// text of the current name or value stays valid until the next advance.

#include <cstddef>
#include <streambuf>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class JsonTokenizer {
  public:
    enum TokenType {
        BEGIN = 1,
        ELEMENT_NAME = 2,
        START_OBJECT = 3,
        END_OBJECT = 4,
        START_ARRAY = 5,
        END_ARRAY = 6,
        ELEMENT_VALUE = 7,
        ERROR = 8,
    };

    // The characters read from the stream buffer at a time.
    static constexpr std::size_t k_CHUNK = 8191;

    explicit JsonTokenizer(Allocator* allocator = nullptr);
    JsonTokenizer(const JsonTokenizer&) = delete;
    JsonTokenizer& operator=(const JsonTokenizer&) = delete;

    // Reads `streamBuf` from its current position; forgets every character
    // read before.
    void reset(std::streambuf* streamBuf);

    // 0 and a new current token, or -1: the token type is then ERROR and
    // every later call fails.
    int advanceToNextToken();

    TokenType tokenType() const { return d_tokenType; }

    // Why the tokenizer stopped, with the byte offset where, e.g.
    // "Repeated ',' at byte offset 3"; empty before a failure and when the
    // input ended behind a complete document (no fault in the text).
    std::string_view errorDescription() const { return d_errorText; }

    // The most containers open at once (the default is what a decoder with
    // the default options sets); opening one more is refused. Kept by
    // `reset`.
    void setMaxNesting(std::size_t maxNesting) { d_maxNesting = maxNesting; }
    std::size_t maxNesting() const { return d_maxNesting; }

    // For ELEMENT_NAME and ELEMENT_VALUE: the token's text (a name without
    // its quotes, a string value with both quotes, any other value as it
    // stands) and 0; -1 for other tokens and for an empty text.
    int value(std::string_view* data) const;

    // Gives the characters read from the stream buffer but not consumed by
    // a token back to it (a relative seek of the get position); -1 when the
    // seek fails, else 0.
    int resetStreamBufGetPointer();

    // The lenient modes of the grammar are never enabled: both are false
    // after every reset.
    bool allowStandAloneValues() const { return d_allowStandAloneValues; }
    bool allowHeterogenousArrays() const { return d_allowHeterogenousArrays; }

    static constexpr std::size_t k_DEFAULT_MAX_NESTING = 65;

  private:

    // Makes the character at `d_scan` available when `d_scan` is at the end
    // of the characters read: drops the characters before `d_cursor`
    // (moving the rest to the front), grows the buffer when it is full and
    // reads more. False at the end of the input.
    bool fill();

    // Moves `d_scan` to the first character that is not white space; false
    // at the end of the input.
    bool skipWhitespace();

    // Scan the token starting at `d_scan` (== `d_cursor`); 0 or -1.
    int scanQuoted(bool isName);
    void scanUnquoted();

    // Sets the ERROR state and the description "<what> at byte offset
    // <offset of buffer index `at`>"; -1.
    int fail(const char* what, std::size_t at);

    // As `fail`, naming the refused character at `d_scan`: "<what> '<c>'"
    // ("<what> byte 0x<hex>" when not printable) and `suffix`.
    int failAtCharacter(const char* what, const char* suffix = "");

    // Pushes an open container ('{' or '['); false beyond the bound.
    bool open(char container);

    std::vector<char, StlAllocator<char>> d_buffer;  // its size is the capacity
    std::size_t d_size = 0;                          // characters read into it
    std::streambuf* d_streamBuf_p = nullptr;
    std::size_t d_cursor = 0;
    std::size_t d_valueBegin = 0;
    std::size_t d_valueEnd = 0;
    std::size_t d_scan = 0;
    std::size_t d_consumed = 0;  // stream bytes before d_buffer[0]
    TokenType d_tokenType = BEGIN;
    std::vector<char, StlAllocator<char>> d_open;  // '{' or '[' per open container
    std::size_t d_maxNesting = k_DEFAULT_MAX_NESTING;
    char d_errorText[96] = {};
    bool d_atEnd = false;
    bool d_allowStandAloneValues = false;
    bool d_allowHeterogenousArrays = false;
};

}  // namespace qvlink::foundation

#endif
