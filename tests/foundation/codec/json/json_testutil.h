#ifndef TESTS_FOUNDATION_CODEC_JSON_JSON_TESTUTIL_H
#define TESTS_FOUNDATION_CODEC_JSON_JSON_TESTUTIL_H

// Helpers of the JSON tests: the token sequence of a whole text, read whole
// or one byte per read, and the tokenizer's verdict on it.

#include <cstring>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/json/jsontokenizer.h"
#include "testing/onebytestreambuf.h"

namespace json_test {

struct Token {
    int type;
    std::string text;  // the value's text; empty when value() fails
    friend bool operator==(const Token&, const Token&) = default;
};

struct Tokens {
    std::vector<Token> tokens;
    // Nesting after the last token: 0 when the text closed its root.
    int nesting = 0;
    // True when the nesting came back to 0 before the last token: more
    // followed the root.
    bool moreAfterRoot = false;
    // True when the advance that failed had nothing left to read: the
    // input ended there.
    bool endOfInput = false;
    // The tokenizer's description of the failure.
    std::string error;
};

inline Tokens tokenize(std::streambuf* input)
{
    qvlink::foundation::JsonTokenizer tokenizer;
    tokenizer.reset(input);
    Tokens out;
    while (tokenizer.advanceToNextToken() == 0) {
        std::string_view text;
        Token token{tokenizer.tokenType(), ""};
        out.moreAfterRoot = out.moreAfterRoot || (out.nesting == 0 && !out.tokens.empty());
        if (tokenizer.value(&text) == 0) {
            token.text.assign(text);
        }
        switch (token.type) {
        case qvlink::foundation::JsonTokenizer::START_OBJECT:
        case qvlink::foundation::JsonTokenizer::START_ARRAY: ++out.nesting; break;
        case qvlink::foundation::JsonTokenizer::END_OBJECT:
        case qvlink::foundation::JsonTokenizer::END_ARRAY: --out.nesting; break;
        default: break;
        }
        out.tokens.push_back(token);
    }
    out.error.assign(tokenizer.errorDescription());
    // What the failed advance left unread goes back to the stream buffer
    // (a buffer that cannot seek fails only when something was left).
    out.endOfInput = tokenizer.resetStreamBufGetPointer() == 0 &&
                     input->sgetc() == std::streambuf::traits_type::eof();
    return out;
}

// The tokens of `text` read whole; `oneByte` reads it one byte per read.
inline Tokens tokenize(const std::string& text, bool oneByte = false)
{
    if (oneByte) {
        testing_support::OneByteStreamBuf input(text.data(), text.size());
        return tokenize(&input);
    }
    qvlink::foundation::FixedMemInStreamBuf input(text.data(), text.size());
    return tokenize(&input);
}

// True when the tokenizer reads the whole text as one closed root with
// nothing but white space behind it.
inline bool accepted(const Tokens& got)
{
    return !got.tokens.empty() && got.nesting == 0 && !got.moreAfterRoot && got.endOfInput;
}

inline bool accepted(const std::string& text) { return accepted(tokenize(text)); }

}  // namespace json_test

#endif
