/*
 * Turns characters pulled from a stream buffer into one JSON token per call. The previous token,
 * the innermost open container and the separator just passed decide whether the next character may
 * stand there. Advancing skips white space, then either consumes a bracket or brace or lets a
 * scanner mark the range of a name or value. Positions are indexes into one buffer, with d_cursor
 * <= d_scan <= d_size while scanning. An error lasts until the next reset.
 */
#include "foundation/codec/json/jsontokenizer.h"

#include <cstdio>
#include <cstring>
#include <ios>

namespace qvlink::foundation {

namespace {

// Wider than the JSON standard, whose white space includes neither vertical tab nor form feed.
bool isJsonWhitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// A quote ends an unquoted value too: no value text holds one, so the
// quote is refused where it stands (a separator is missing) rather than
// read into the value.
bool endsUnquotedValue(char c)
{
    return isJsonWhitespace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' ||
           c == ',' || c == '"';
}

}  // namespace

JsonTokenizer::JsonTokenizer(Allocator* allocator)
: d_buffer(StlAllocator<char>(allocator))
, d_open(StlAllocator<char>(allocator))
{
}

// The buffer keeps its storage; only the count of characters held goes to zero. Going back to
// BEGIN is also what ends an earlier ERROR state. With a null stream buffer the first advance
// fails as on empty input.
void JsonTokenizer::reset(std::streambuf* streamBuf)
{
    d_streamBuf_p = streamBuf;
    d_size = 0;
    d_cursor = 0;
    d_valueBegin = 0;
    d_valueEnd = 0;
    d_scan = 0;
    d_consumed = 0;
    d_tokenType = BEGIN;
    d_open.clear();
    d_errorText[0] = '\0';
    d_atEnd = false;
    d_allowStandAloneValues = false;
    d_allowHeterogenousArrays = false;
}

// d_cursor and d_scan move down together and d_consumed grows by the same amount, so stream
// offsets stay right: with d_cursor 8000 and d_scan and d_size 8191, 191 characters move to the
// front, d_scan becomes 191 and d_consumed gains 8000. d_valueBegin and d_valueEnd are not
// adjusted, so the scanners set them after their last refill.
bool JsonTokenizer::fill()
{
    if (d_atEnd || d_streamBuf_p == nullptr) {
        return false;
    }
    if (d_cursor > 0) {
        std::memmove(d_buffer.data(), d_buffer.data() + d_cursor, d_size - d_cursor);
        d_consumed += d_cursor;
        d_size -= d_cursor;
        d_scan -= d_cursor;
        d_cursor = 0;
    }
    if (d_size == d_buffer.size()) {
        // Doubling keeps a long token linear in its length.
        d_buffer.resize(d_buffer.empty() ? k_CHUNK : 2 * d_buffer.size());
    }
    const std::size_t room = d_buffer.size() - d_size;
    const std::streamsize got = d_streamBuf_p->sgetn(
        d_buffer.data() + d_size, static_cast<std::streamsize>(room < k_CHUNK ? room : k_CHUNK));
    if (got <= 0) {
        d_atEnd = true;
        return false;
    }
    d_size += static_cast<std::size_t>(got);
    return true;
}

bool JsonTokenizer::skipWhitespace()
{
    for (;;) {
        if (d_scan == d_size) {
            // Giving up the white space already passed keeps a long run of it from growing the
            // buffer.
            d_cursor = d_scan;
            if (!fill()) {
                return false;
            }
        }
        if (!isJsonWhitespace(d_buffer[d_scan])) {
            return true;
        }
        ++d_scan;
    }
}

int JsonTokenizer::scanQuoted(bool isName)
{
    // d_cursor holds the opening quote.
    ++d_scan;
    // The flag lets the one character after a backslash pass unexamined, so an escaped quote does
    // not end the string and the second of two backslashes escapes nothing. Escapes stay in the
    // text undecoded.
    bool escaped = false;
    for (;;) {
        if (d_scan == d_size && !fill()) {
            return -1;
        }
        const char c = d_buffer[d_scan];
        if (escaped) {
            escaped = false;
        }
        else if (c == '\\') {
            escaped = true;
        }
        else if (c == '"') {
            break;
        }
        ++d_scan;
    }
    // d_scan holds the closing quote.
    if (isName) {
        // In {"ab":1}, read in one piece, the opening quote is at 1 and the closing one at 4, so
        // the name is the range from 2 up to, not including, 4.
        d_valueBegin = d_cursor + 1;
        d_valueEnd = d_scan;
    }
    else {
        d_valueBegin = d_cursor;
        d_valueEnd = d_scan + 1;
    }
    ++d_scan;
    d_cursor = d_scan;
    return 0;
}

// The caller has ruled out a delimiter at d_scan, so the text holds at least one character. The
// end of the input ends the value too; the container still open then makes the next advance fail.
void JsonTokenizer::scanUnquoted()
{
    for (;;) {
        if (d_scan == d_size && !fill()) {
            break;
        }
        if (endsUnquotedValue(d_buffer[d_scan])) {
            break;
        }
        ++d_scan;
    }
    d_valueBegin = d_cursor;
    d_valueEnd = d_scan;
    d_cursor = d_scan;
}

int JsonTokenizer::fail(const char* what, std::size_t at)
{
    std::snprintf(d_errorText, sizeof d_errorText, "%s at byte offset %llu", what,
                  static_cast<unsigned long long>(d_consumed + at));
    d_tokenType = ERROR;
    return -1;
}

int JsonTokenizer::failAtCharacter(const char* what, const char* suffix)
{
    // Unsigned, so that a byte of 0x80 or more prints as two hex digits and not as a sign-extended
    // int.
    const unsigned char c = static_cast<unsigned char>(d_buffer[d_scan]);
    char text[64];
    if (c >= 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "%s '%c'%s", what, c, suffix);
    }
    else {
        std::snprintf(text, sizeof text, "%s byte 0x%02X%s", what, c, suffix);
    }
    return fail(text, d_scan);
}

bool JsonTokenizer::open(char container)
{
    // Checked before the push: with a bound of 65 the 65th container opens and the 66th is
    // refused.
    if (d_open.size() >= d_maxNesting) {
        char text[48];
        std::snprintf(text, sizeof text, "Nesting deeper than %llu",
                      static_cast<unsigned long long>(d_maxNesting));
        fail(text, d_scan);
        return false;
    }
    d_open.push_back(container);
    return true;
}

int JsonTokenizer::advanceToNextToken()
{
    if (d_tokenType == ERROR) {
        return -1;
    }
    enum Separator { e_NONE, e_COMMA, e_COLON };
    // Separators are not tokens: they are noted here while the loop goes on, and d_tokenType
    // changes just before a return, so t stays the token before the separator. In [1,,2] the
    // second comma finds e_COMMA already set and is refused at offset 3.
    Separator separator = e_NONE;
    d_scan = d_cursor;
    for (;;) {
        const TokenType t = d_tokenType;
        // The root was read and closed: only white space may follow.
        const bool afterRoot = t != BEGIN && d_open.empty();
        if (!skipWhitespace()) {
            if (afterRoot) {
                d_tokenType = ERROR;
                return -1;
            }
            return fail("Unexpected end of input", d_scan);
        }
        d_cursor = d_scan;
        const char c = d_buffer[d_scan];
        if (afterRoot) {
            return failAtCharacter("Unexpected", " after the document");
        }
        const bool inObject = !d_open.empty() && d_open.back() == '{';
        const bool inArray = !d_open.empty() && d_open.back() == '[';
        const bool comma = separator == e_COMMA;
        const bool afterColon = t == ELEMENT_NAME && separator == e_COLON;
        const bool closed = t == END_OBJECT || t == END_ARRAY;
        // A value or a container after a comma stands in an array; a name
        // after a comma in an object.
        const bool valueInArray = t == ELEMENT_VALUE && comma && inArray;
        switch (c) {
        case ',':
            if (comma) {
                return failAtCharacter("Repeated");
            }
            // Refuses a comma before the root, after an opening bracket or brace and after a name,
            // so a comma cannot follow a colon either.
            if (!closed && t != ELEMENT_VALUE) {
                return failAtCharacter("Unexpected");
            }
            separator = e_COMMA;
            ++d_scan;
            d_cursor = d_scan;
            continue;
        case ':':
            if (separator == e_COLON) {
                return failAtCharacter("Repeated");
            }
            if (t != ELEMENT_NAME) {
                return failAtCharacter("Unexpected");
            }
            separator = e_COLON;
            ++d_scan;
            d_cursor = d_scan;
            continue;
        case '"':
            if (inObject && (t == START_OBJECT || ((closed || t == ELEMENT_VALUE) && comma))) {
                if (scanQuoted(true) != 0) {
                    return fail("Unterminated string", d_cursor);
                }
                d_tokenType = ELEMENT_NAME;
                return 0;
            }
            if (t == START_ARRAY || afterColon || valueInArray) {
                if (scanQuoted(false) != 0) {
                    return fail("Unterminated string", d_cursor);
                }
                d_tokenType = ELEMENT_VALUE;
                return 0;
            }
            return failAtCharacter("Unexpected");
        case '[':
            // After a comma, t tells the kind of the element just closed, so [[1],[2]] passes
            // while [[1],{}] and [1,[2]] are refused.
            if (t == BEGIN || t == START_ARRAY || afterColon ||
                (t == END_ARRAY && comma && inArray)) {
                if (!open('[')) {
                    return -1;
                }
                d_tokenType = START_ARRAY;
                break;
            }
            return failAtCharacter("Unexpected");
        case ']':
            if (!inArray) {
                return failAtCharacter("Unmatched");
            }
            if (t == START_ARRAY || ((t == ELEMENT_VALUE || closed) && !comma)) {
                d_open.pop_back();
                d_tokenType = END_ARRAY;
                break;
            }
            return failAtCharacter("Unexpected");
        case '{':
            if (t == BEGIN || t == START_ARRAY || afterColon ||
                (t == END_OBJECT && comma && inArray)) {
                if (!open('{')) {
                    return -1;
                }
                d_tokenType = START_OBJECT;
                break;
            }
            return failAtCharacter("Unexpected");
        case '}':
            if (!inObject) {
                return failAtCharacter("Unmatched");
            }
            // A comma may stand between a nested container's end and the
            // object's end.
            if (t == START_OBJECT || closed || (t == ELEMENT_VALUE && !comma)) {
                // So {"a":[1],} is accepted and {"a":1,} is refused.
                d_open.pop_back();
                d_tokenType = END_OBJECT;
                break;
            }
            return failAtCharacter("Unexpected");
        default:
            if (t == START_ARRAY || afterColon || valueInArray) {
                scanUnquoted();
                d_tokenType = ELEMENT_VALUE;
                return 0;
            }
            return failAtCharacter("Unexpected");
        }
        // A bracket or a brace: one character.
        ++d_scan;
        d_cursor = d_scan;
        return 0;
    }
}

int JsonTokenizer::value(std::string_view* data) const
{
    // An empty name gives -1, while an empty string value still has its two quotes and gives 0.
    if ((d_tokenType != ELEMENT_NAME && d_tokenType != ELEMENT_VALUE) ||
        d_valueEnd <= d_valueBegin) {
        return -1;
    }
    *data = std::string_view(d_buffer.data() + d_valueBegin, d_valueEnd - d_valueBegin);
    return 0;
}

int JsonTokenizer::resetStreamBufGetPointer()
{
    if (d_streamBuf_p == nullptr || d_cursor >= d_size) {
        return 0;
    }
    // With 100 characters held and d_cursor at 40, the get position goes back by 60.
    const auto unread = static_cast<std::streamoff>(d_size - d_cursor);
    if (d_streamBuf_p->pubseekoff(-unread, std::ios_base::cur, std::ios_base::in) ==
        std::streambuf::pos_type(std::streambuf::off_type(-1))) {
        return -1;
    }
    // The characters now belong to the stream buffer again.
    d_size = d_cursor;
    return 0;
}

}  // namespace qvlink::foundation
