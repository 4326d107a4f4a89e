/*
 * Splits text at delimiter characters in three ways. Each constructor fills a table from byte to
 * class and calls reset, which passes over leading delimiters and takes the first step. A step
 * reads one token together with the delimiters after it, leaving the cursor where the next step
 * begins. Tokenizer copies tokens and delimiters into strings, while the other two keep pointers
 * into the input; all three read on from the caller's text, which must stay alive. Tokenizer and
 * RangeTokenizer share the transitions in k_TABLE.
 */
#include "foundation/system/tokenizer.h"

#include <cstring>
#include <utility>

namespace qvlink::foundation {

namespace {

inline unsigned char byteOf(const char* p)
{
    // Makes bytes from 128 up index the class tables upwards instead of as negative offsets.
    return static_cast<unsigned char>(*p);
}

// The states of the tokenizing step shared by Tokenizer and RangeTokenizer.
enum State { e_START = 0, e_AFTER_SOFT = 1, e_AFTER_HARD = 2, e_IN_TOKEN = 3 };

// What a character does in a state.
enum Action { e_TO_TOKEN, e_TO_TRAILING, e_SKIP, e_STOP };

struct Transition {
    Action action;
    State next;
};

// [state][class]; classes: token, soft, hard, end.
const Transition k_TABLE[4][4] = {
    // start
    {{e_TO_TOKEN, e_IN_TOKEN}, {e_SKIP, e_START}, {e_TO_TRAILING, e_AFTER_HARD}, {e_STOP, e_START}},
    // after soft delimiters
    {{e_STOP, e_START}, {e_TO_TRAILING, e_AFTER_SOFT}, {e_TO_TRAILING, e_AFTER_HARD},
     {e_STOP, e_START}},
    // after a hard delimiter
    {{e_STOP, e_START}, {e_TO_TRAILING, e_AFTER_HARD}, {e_STOP, e_START}, {e_STOP, e_START}},
    // in a token
    {{e_TO_TOKEN, e_IN_TOKEN}, {e_TO_TRAILING, e_AFTER_SOFT}, {e_TO_TRAILING, e_AFTER_HARD},
     {e_STOP, e_START}},
};

}  // namespace

Tokenizer::Tokenizer(const char* input, const char* softDelimiters, const char* hardDelimiters,
                     Allocator* allocator)
: d_cursor_p(nullptr)
, d_token(StlAllocator<char>(allocator))
, d_delimiterA(StlAllocator<char>(allocator))
, d_delimiterB(StlAllocator<char>(allocator))
, d_previous_p(&d_delimiterA)
, d_trailing_p(&d_delimiterB)
{
    std::memset(d_classes, e_TOKEN, sizeof d_classes);
    // The null ends the input; neither loop below can reclassify it, as both stop at it. Hard
    // delimiters are entered last, so a character in both lists counts as hard.
    d_classes[0] = e_END;
    for (const char* p = softDelimiters; p && *p; ++p) {
        d_classes[byteOf(p)] = e_SOFT;
    }
    for (const char* p = hardDelimiters; p && *p; ++p) {
        d_classes[byteOf(p)] = e_HARD;
    }
    reset(input);
}

void Tokenizer::reset(const char* input)
{
    d_cursor_p = input;
    d_token.clear();
    d_delimiterA.clear();
    d_delimiterB.clear();
    d_previous_p = &d_delimiterA;
    d_trailing_p = &d_delimiterB;
    if (input) {
        while (d_classes[byteOf(d_cursor_p)] == e_SOFT) {
            d_trailing_p->push_back(*d_cursor_p++);
        }
        ++*this;
    }
    if (!input || !isValid()) {
        // The leading soft delimiters then read as the previous delimiter.
        d_delimiterA.clear();
        std::swap(d_previous_p, d_trailing_p);
    }
}

Tokenizer& Tokenizer::operator++()
{
    if (!d_cursor_p) {
        return *this;
    }
    // The last token stays current while the cursor is on the null; only the following step ends
    // the iteration. Input "a," with a hard ',' therefore yields "a" and no empty token after it.
    if (d_classes[byteOf(d_cursor_p)] == e_END) {
        d_cursor_p = nullptr;
        return *this;
    }
    // The old trailing delimiter becomes the previous one without a copy, and the other buffer is
    // cleared for reuse.
    std::swap(d_previous_p, d_trailing_p);
    d_token.clear();
    d_trailing_p->clear();
    // With soft ' ' and hard ',', "a , b" gives token "a" with trailing " , ", then "b". In "a,,b"
    // the second ',' meets the start state and yields an empty token.
    State state = e_START;
    for (;;) {
        const unsigned char cls = d_classes[byteOf(d_cursor_p)];
        if (cls == e_END) {
            break;  // the end is never consumed
        }
        const Transition& t = k_TABLE[state][cls];
        if (t.action == e_STOP) {
            break;
        }
        if (t.action == e_TO_TOKEN) {
            d_token.push_back(*d_cursor_p);
        }
        else if (t.action == e_TO_TRAILING) {
            d_trailing_p->push_back(*d_cursor_p);
        }
        state = t.next;
        ++d_cursor_p;
    }
    return *this;
}

RangeTokenizer::RangeTokenizer(const char* begin, const char* end, const char* softDelimiters)
{
    std::memset(d_classes, 0, sizeof d_classes);
    // These numbers are the columns of k_TABLE: 0 token, 1 soft, 3 end. Column 2, hard, is not
    // used here.
    d_classes[0] = 3;
    for (const char* p = softDelimiters; p && *p; ++p) {
        d_classes[byteOf(p)] = 1;
    }
    reset(begin, end);
}

void RangeTokenizer::reset(const char* begin, const char* end)
{
    d_cursor_p = d_previousStart_p = d_tokenStart_p = d_tokenEnd_p = begin;
    d_end_p = end;
    if (!begin) {
        return;
    }
    while (d_cursor_p < d_end_p && d_classes[byteOf(d_cursor_p)] == 1) {
        ++d_cursor_p;
    }
    if (d_cursor_p == d_end_p) {
        d_tokenStart_p = d_tokenEnd_p = d_end_p;
        d_cursor_p = nullptr;
        return;
    }
    ++*this;
}

RangeTokenizer& RangeTokenizer::operator++()
{
    if (!d_cursor_p) {
        return *this;
    }
    if (d_cursor_p == d_end_p) {
        d_cursor_p = nullptr;
        return *this;
    }
    // Must precede the next line, which overwrites the old token end; the previous delimiter is
    // what lies between it and the new token start.
    d_previousStart_p = d_tokenEnd_p;
    d_tokenStart_p = d_tokenEnd_p = d_cursor_p;
    State state = e_START;
    while (d_cursor_p < d_end_p) {
        unsigned char cls = d_classes[byteOf(d_cursor_p)];
        if (state == e_START && cls == 3) {
            cls = 1;  // a 0 byte where a step begins is passed over like a delimiter
        }
        const Transition& t = k_TABLE[state][cls];
        if (t.action == e_STOP) {
            break;
        }
        if (t.action == e_TO_TOKEN) {
            ++d_tokenEnd_p;
        }
        state = t.next;
        ++d_cursor_p;
    }
    return *this;
}

DelimiterTokenizer::DelimiterTokenizer(const char* begin, const char* end,
                                       const char* delimitersBegin, const char* delimitersEnd)
{
    std::memset(d_classes, 0, sizeof d_classes);
    // The delimiters come as a range, so a 0 byte can be one of them.
    for (const char* p = delimitersBegin; p && p < delimitersEnd; ++p) {
        d_classes[byteOf(p)] = 1;
    }
    reset(begin, end);
}

void DelimiterTokenizer::reset(const char* begin, const char* end)
{
    d_start_p = d_cursor_p = d_previousStart_p = d_tokenStart_p = d_tokenEnd_p = begin;
    d_end_p = end;
    d_atEnd = false;
    if (!begin) {
        d_atEnd = true;
        return;
    }
    while (!atTextEnd() && d_classes[byteOf(d_cursor_p)] == 1) {
        ++d_cursor_p;
    }
    ++*this;
}

DelimiterTokenizer& DelimiterTokenizer::operator++()
{
    if (d_atEnd) {
        return *this;
    }
    d_previousStart_p = d_tokenEnd_p;
    // Set before the end test, so the final step leaves an empty token at the end of the text.
    d_tokenStart_p = d_tokenEnd_p = d_cursor_p;
    if (atTextEnd()) {
        d_atEnd = true;
        return *this;
    }
    // Earlier steps consumed every delimiter up to here, so a token character comes first. With
    // ',' as delimiter, "a,,b" gives "a" and "b" with no empty token between.
    bool inToken = true;
    while (!atTextEnd()) {
        const bool isDelimiter = d_classes[byteOf(d_cursor_p)] == 1;
        if (inToken) {
            if (isDelimiter) {
                inToken = false;
            }
            else {
                ++d_tokenEnd_p;
            }
        }
        else if (!isDelimiter) {
            break;
        }
        ++d_cursor_p;
    }
    return *this;
}

}  // namespace qvlink::foundation
