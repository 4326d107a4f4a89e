#include "foundation/codec/json/jsontokenizer.h"

#include <cstring>
#include <ios>

namespace qvlink::foundation {

namespace {

bool isJsonWhitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool endsUnquotedValue(char c)
{
    return isJsonWhitespace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' ||
           c == ',';
}

}  // namespace

JsonTokenizer::JsonTokenizer(Allocator* allocator)
: d_buffer(StlAllocator<char>(allocator))
{
}

void JsonTokenizer::reset(std::streambuf* streamBuf)
{
    d_streamBuf_p = streamBuf;
    d_size = 0;
    d_cursor = 0;
    d_valueBegin = 0;
    d_valueEnd = 0;
    d_scan = 0;
    d_tokenType = BEGIN;
    d_context = 0;
    d_atEnd = false;
    d_allowStandAloneValues = false;
    d_allowHeterogenousArrays = false;
}

bool JsonTokenizer::fill()
{
    if (d_atEnd || d_streamBuf_p == nullptr) {
        return false;
    }
    if (d_cursor > 0) {
        std::memmove(d_buffer.data(), d_buffer.data() + d_cursor, d_size - d_cursor);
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

int JsonTokenizer::fail()
{
    d_tokenType = ERROR;
    return -1;
}

int JsonTokenizer::advanceToNextToken()
{
    if (d_tokenType == ERROR) {
        return -1;
    }
    enum Separator { e_NONE, e_COMMA, e_COLON };
    Separator separator = e_NONE;
    d_scan = d_cursor;
    for (;;) {
        if (!skipWhitespace()) {
            return fail();
        }
        d_cursor = d_scan;
        const char c = d_buffer[d_scan];
        const TokenType t = d_tokenType;
        const bool comma = separator == e_COMMA;
        const bool afterColon = t == ELEMENT_NAME && separator == e_COLON;
        const bool valueInArray = t == ELEMENT_VALUE && comma && d_context == e_ARRAY;
        switch (c) {
        case ',':
            if (t != END_OBJECT && t != END_ARRAY && t != ELEMENT_VALUE) {
                return fail();
            }
            separator = e_COMMA;
            ++d_scan;
            d_cursor = d_scan;
            continue;
        case ':':
            if (t != ELEMENT_NAME) {
                return fail();
            }
            separator = e_COLON;
            ++d_scan;
            d_cursor = d_scan;
            continue;
        case '"':
            if (t == START_OBJECT || ((t == END_OBJECT || t == END_ARRAY) && comma) ||
                (t == ELEMENT_VALUE && comma && d_context == e_OBJECT)) {
                if (scanQuoted(true) != 0) {
                    return fail();
                }
                d_tokenType = ELEMENT_NAME;
                return 0;
            }
            if (t == START_ARRAY || afterColon || valueInArray) {
                if (scanQuoted(false) != 0) {
                    return fail();
                }
                d_tokenType = ELEMENT_VALUE;
                return 0;
            }
            return fail();
        case '[':
            if (t == BEGIN || t == START_ARRAY || afterColon || (t == END_ARRAY && comma)) {
                d_tokenType = START_ARRAY;
                d_context = e_ARRAY;
                break;
            }
            return fail();
        case ']':
            if (t == START_ARRAY ||
                ((t == ELEMENT_VALUE || t == END_ARRAY || t == END_OBJECT) && !comma)) {
                d_tokenType = END_ARRAY;
                d_context = e_OBJECT;
                break;
            }
            return fail();
        case '{':
            if (t == BEGIN || t == START_ARRAY || afterColon || (t == END_OBJECT && comma)) {
                d_tokenType = START_OBJECT;
                d_context = e_OBJECT;
                break;
            }
            return fail();
        case '}':
            if (t == START_OBJECT || t == END_OBJECT || t == END_ARRAY ||
                (t == ELEMENT_VALUE && !comma)) {
                d_tokenType = END_OBJECT;
                d_context = e_OBJECT;
                break;
            }
            return fail();
        default:
            if (t == START_ARRAY || afterColon || valueInArray) {
                scanUnquoted();
                d_tokenType = ELEMENT_VALUE;
                return 0;
            }
            return fail();
        }
        // A bracket or a brace: one character.
        ++d_scan;
        d_cursor = d_scan;
        return 0;
    }
}

int JsonTokenizer::value(std::string_view* data) const
{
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
