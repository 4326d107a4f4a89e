/*
 * Pulls XML nodes one by one from a stream, a memory block or a file. An advance first settles
 * what the previous node does to the open elements and prefixes, then marks a new token and reads
 * the construct its first characters announce. Names and values stay in the read buffer, ended by
 * zeros written over their delimiters, and are held as offsets because a refill can move the
 * bytes. Scans depend on the zero byte behind the input and refill when they reach it. A failure
 * blocks further advances until the reader is closed and reopened.
 */
#include "foundation/codec/xml/xmlminireader.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/system/textutil.h"

namespace qvlink::foundation {

namespace {

using StopTable = std::array<bool, 256>;

// A table that stops a scan at the zero byte and at each of `stops`; with
// `spaces`, also at the C library's white space (9 to 13 and 32).
constexpr StopTable makeStops(const char* stops, bool spaces)
{
    // The scan loops test no end offset, so the zero byte has to be a stop in this table whatever
    // the other stops are.
    StopTable table{};
    table[0] = true;
    for (const char* p = stops; *p; ++p) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        table[static_cast<unsigned char>(*p)] = true;
    }
    if (spaces) {
        for (int c = 9; c <= 13; ++c) {
            table[static_cast<std::size_t>(c)] = true;
        }
        table[32] = true;
    }
    return table;
}

}  // namespace

// A scan's stops: the table, and for the block scan the stop bytes above
// 32 (at most two; `stops` repeats its first byte when it has only one)
// and whether every byte up to 32 is a candidate to check in the table.
struct MiniReaderStopSet {
    StopTable d_table;
    char d_first;
    char d_second;
    bool d_spaces;
};

namespace {

constexpr MiniReaderStopSet makeStopSet(const char* stops, bool spaces)
{
    return MiniReaderStopSet{makeStops(stops, spaces), stops[0], stops[1] ? stops[1] : stops[0],
                             spaces};
}

// '/' is a stop here so that an empty-element tag such as "<a/>" yields the name "a". The sets
// built with false serve values and skipped text, which may contain white space.
constexpr MiniReaderStopSet k_START_NAME_STOPS = makeStopSet("/>", true);
constexpr MiniReaderStopSet k_ATTRIBUTE_NAME_STOPS = makeStopSet("=>", true);
constexpr MiniReaderStopSet k_END_NAME_STOPS = makeStopSet(">", true);
constexpr MiniReaderStopSet k_PI_NAME_STOPS = makeStopSet("?", true);
constexpr MiniReaderStopSet k_QUESTION_STOPS = makeStopSet("?", false);
constexpr MiniReaderStopSet k_GT_STOPS = makeStopSet(">", false);
constexpr MiniReaderStopSet k_LT_STOPS = makeStopSet("<", false);
constexpr MiniReaderStopSet k_DOUBLE_QUOTE_STOPS = makeStopSet("\"", false);
constexpr MiniReaderStopSet k_APOSTROPHE_STOPS = makeStopSet("'", false);

// The offset from `data` of the first byte that `stops` stops at. The
// bytes from `data` on must hold such a byte (the terminating zero after
// the input does), and may be read in whole 16-byte blocks up to it.
std::size_t findStop(const char* data, const MiniReaderStopSet& stops)
{
#if defined(__SSE2__)
    // Comparing 16 bytes at once gives candidates, and the table then decides which of them really
    // is a stop. The block that holds the stop can reach up to 15 bytes beyond it, so those bytes
    // must be readable too.
    const __m128i first = _mm_set1_epi8(stops.d_first);
    const __m128i second = _mm_set1_epi8(stops.d_second);
    const __m128i zero = _mm_setzero_si128();
    const __m128i space = _mm_set1_epi8(32);
    for (std::size_t offset = 0;; offset += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + offset));
        __m128i candidates = _mm_or_si128(_mm_cmpeq_epi8(block, first), _mm_cmpeq_epi8(block, second));
        if (stops.d_spaces) {
            // Every byte up to 32 (the zero byte and white space among them).
            candidates = _mm_or_si128(candidates,
                                      _mm_cmpeq_epi8(_mm_min_epu8(block, space), block));
        }
        else {
            candidates = _mm_or_si128(candidates, _mm_cmpeq_epi8(block, zero));
        }
        // Bit n of the mask stands for byte n of the block, so the number of trailing zeros gives
        // the earliest candidate. With offset 16 and mask 0x24, bytes 18 and 21 are tried in that
        // order.
        unsigned int mask = static_cast<unsigned int>(_mm_movemask_epi8(candidates));
        while (mask != 0) {
            const std::size_t at = offset + static_cast<std::size_t>(__builtin_ctz(mask));
            if (stops.d_table[static_cast<unsigned char>(data[at])]) {
                return at;
            }
            // Clears the lowest set bit. A byte such as 1 passes the up-to-32 comparison without
            // being a stop, so the search has to go on with the next candidate.
            mask &= mask - 1;
        }
    }
#else
    std::size_t at = 0;
    while (!stops.d_table[static_cast<unsigned char>(data[at])]) {
        ++at;
    }
    return at;
#endif
}

// The white space the reader skips between constructs.
bool isSkippedSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The C library's white space, which ends names.
bool isNameSpace(char c)
{
    // This has to agree with the white space that makeStops enters in its tables: the tag readers
    // use it to tell whether a name ended at white space or at a delimiter. It also covers bytes
    // 11 and 12, which skipWhitespace does not skip.
    return isWhitespace(c);
}

// Appends the UTF-8 bytes of `codePoint` (at most 0x10FFFF) at `out`;
// returns the position after them.
char* putUtf8(char* out, unsigned long codePoint)
{
    // The thresholds are the first code points that need two, three and four bytes. For example,
    // 0x20AC takes the three-byte branch and becomes E2 82 AC.
    if (codePoint < 0x80) {
        *out++ = static_cast<char>(codePoint);
    }
    else if (codePoint < 0x800) {
        *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else if (codePoint < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    else {
        *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

bool startsWith(const char* text, const char* prefix)
{
    // The comparison ends at the text's own zero byte, so a text shorter than the prefix simply
    // compares unequal.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

MiniReader::MiniReader(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_buffer(d_allocator_p)
, d_errorInfo(d_allocator_p)
, d_ownRegistry(d_allocator_p)
, d_ownPrefixStack(&d_ownRegistry, d_allocator_p)
, d_prefixStack_p(&d_ownPrefixStack)
, d_attributes(d_allocator_p)
, d_elements(d_allocator_p)
, d_url(d_allocator_p)
, d_encoding(d_allocator_p)
{
    d_elements.reserve(20);
}

MiniReader::~MiniReader()
{
    close();
}

void MiniReader::setPrefixStack(PrefixStack* prefixStack)
{
    // The choice of stack also changes how undefined prefixes are treated: with the reader's own
    // stack they give a warning, with a caller's stack they fail the read. Passing null goes back
    // to the own stack.
    d_prefixStack_p = prefixStack ? prefixStack : &d_ownPrefixStack;
}

PrefixStack* MiniReader::prefixStack() const
{
    return ownPrefixStack() ? nullptr : d_prefixStack_p;
}

void MiniReader::setResolver(XmlResolverFunctor resolver)
{
    d_resolver = std::move(resolver);
}

MiniReader::LinePosition MiniReader::linePosition() const
{
    // Counts on from the last stored count without changing it. For "ab", a newline and "cd" with
    // the position at 'd' (offset 4), the newline at 2 makes the line start 3, so lineNumber gives
    // 2 and columnNumber gives 4 - 3 + 1 = 2.
    LinePosition result{d_line, d_lineStart};
    const char* data = base();
    Offset from = d_linesCounted;
    while (from < d_position) {
        const void* found =
            std::memchr(data + from, '\n', static_cast<std::size_t>(d_position - from));
        if (!found) {
            break;
        }
        from = static_cast<const char*>(found) - data + 1;
        ++result.d_line;
        result.d_lineStart = from;
    }
    return result;
}

void MiniReader::countLines()
{
    // Stores the count up to the current position. This has to happen before counted bytes are
    // moved or rewritten, because a later count could no longer find their newlines.
    const LinePosition counted = linePosition();
    d_line = counted.d_line;
    d_lineStart = counted.d_lineStart;
    d_linesCounted = d_position;
}

int MiniReader::lineNumber() const
{
    return linePosition().d_line + 1;
}

int MiniReader::columnNumber() const
{
    return static_cast<int>(d_position - linePosition().d_lineStart + 1);
}

int MiniReader::nodeDepth() const
{
    // A start tag joins the open elements when the reader leaves it, so the current one is added
    // here. An end tag is removed just as late, which gives both tags of an element the same
    // depth.
    return d_nodeType == NodeType::e_ELEMENT ? d_numElements + 1 : d_numElements;
}

// ---- opening and closing ----

int MiniReader::open(std::streambuf* streamBuf, const char* url, const char* encoding)
{
    // The reader must be closed. The stream buffer is kept by pointer and read as scanning needs
    // more bytes, so it has to stay alive until close.
    if (d_state != e_CLOSED || !streamBuf) {
        return -1;
    }
    d_streamBuf_p = streamBuf;
    d_memory_p = nullptr;
    d_memoryLeft = 0;
    d_url = url ? url : "";
    d_encoding = encoding ? encoding : "";
    return openInput();
}

int MiniReader::open(const char* buffer, std::size_t size, const char* url, const char* encoding)
{
    if (d_state != e_CLOSED || !buffer || size == 0) {
        return -1;
    }
    // The block is kept by pointer and copied in pieces by readInput. Terminators and replaced
    // references are therefore written to the reader's copy and not to the caller's bytes, which
    // must stay valid while reading goes on.
    d_streamBuf_p = nullptr;
    d_memory_p = buffer;
    d_memoryLeft = size;
    d_url = url ? url : "";
    d_encoding = encoding ? encoding : "";
    return openInput();
}

int MiniReader::open(const char* filename, const char* encoding)
{
    if (d_state != e_CLOSED || !filename) {
        return -1;
    }
    if (!d_file.open(filename, std::ios_base::in | std::ios_base::binary)) {
        close();
        return -1;
    }
    // The file name doubles as the URL that fail and warnWithText enter in the error information.
    return open(&d_file, filename, encoding);
}

int MiniReader::openInput()
{
    d_numElements = 0;
    clearNode();
    d_errorInfo.reset();
    // The reader's own stack and registry start afresh for each document. A stack supplied through
    // setPrefixStack is not reset here; its contents are the caller's concern.
    d_ownPrefixStack.reset();
    d_ownRegistry.reset();
    // The padding lies behind the usable capacity, so that findStop can load whole blocks that
    // extend past the terminating zero.
    d_buffer.assign(d_bufferSize + k_PADDING, '\0');
    d_tokenStart = 0;
    d_dataEnd = 0;
    d_position = 0;
    d_lineStart = 0;
    d_linesCounted = 0;
    d_line = 0;
    d_state = e_START;
    // close leaves k_INPUT_EXHAUSTED set, and with that flag the read below would return 0 at
    // once. The first read also serves as a check: an input without bytes makes open fail.
    d_flags = 0;
    return readInput() == 0 ? -1 : 0;
}

int MiniReader::close()
{
    if (d_file.is_open()) {
        d_file.close();
    }
    // With this flag set, readInput returns before it looks at the sources that are dropped below.
    d_flags |= k_INPUT_EXHAUSTED;
    d_state = e_CLOSED;
    d_streamBuf_p = nullptr;
    d_memory_p = nullptr;
    d_memoryLeft = 0;
    return 0;
}

// ---- input ----

std::size_t MiniReader::readInput()
{
    // Appends input behind the bytes already held and returns how many were added, 0 at the end.
    // Offsets count from the start of the current token, so moving the token to the front leaves
    // them valid, while raw pointers into the buffer have to be fetched again after a call.
    if (d_flags & k_INPUT_EXHAUSTED) {
        return 0;
    }
    // Keep the bytes from the start of the current token on, at the front.
    const std::size_t kept = static_cast<std::size_t>(d_dataEnd);
    if (d_tokenStart != 0) {
        // The bytes before the token leave the buffer: count their lines.
        countLines();
        std::memmove(d_buffer.data(), d_buffer.data() + d_tokenStart, kept);
        d_tokenStart = 0;
    }
    // One byte is set aside for the terminator. When a long token leaves too little room, the
    // amount is raised to k_MIN_READ and the buffer at least doubles, so a token lies in one piece
    // however long it is.
    std::size_t amount = capacity() > kept + 1 ? capacity() - kept - 1 : 0;
    amount = std::max<std::size_t>(amount, k_MIN_READ);
    if (kept + amount + 1 > capacity()) {
        d_buffer.resize(std::max(capacity() * 2, kept + amount + 1) + k_PADDING);
    }
    std::size_t got = 0;
    if (d_streamBuf_p) {
        const std::streamsize n =
            d_streamBuf_p->sgetn(d_buffer.data() + kept, static_cast<std::streamsize>(amount));
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    else if (d_memory_p) {
        got = std::min(amount, d_memoryLeft);
        std::memcpy(d_buffer.data() + kept, d_memory_p, got);
        d_memory_p += got;
        d_memoryLeft -= got;
    }
    d_dataEnd = static_cast<Offset>(kept + got);
    // Puts back the zero byte on which findStop, skipWhitespace and the strncmp comparisons depend
    // to stop at the end of the data.
    d_buffer[kept + got] = '\0';
    // A read that delivers less than requested is not the end; a read that delivers nothing is,
    // and the flag prevents further attempts on the source.
    if (got == 0) {
        d_flags |= k_INPUT_EXHAUSTED;
    }
    return got;
}

bool MiniReader::ensureAvailable(std::size_t count)
{
    // One read may bring fewer bytes than needed, hence the loop. False means the input ended
    // first; the bytes that did arrive remain in the buffer and are followed by the zero byte.
    while (static_cast<std::size_t>(d_dataEnd - d_position) < count) {
        if (readInput() == 0) {
            return false;
        }
    }
    return true;
}

char MiniReader::peekAfterRead()
{
    // A zero byte within the input looks the same to callers as the '\0' returned here, so
    // readContent and readTag take either one for the end of the data.
    if (readInput() == 0) {
        return '\0';
    }
    return base()[d_position];
}

char MiniReader::scanTo(const MiniReaderStopSet& stops)
{
    // Leaves the position on the stop byte without consuming it. If findStop lands on d_dataEnd it
    // has met the terminator, so more input is read and the scan resumes at the same offset. The
    // base pointer is taken again on each round because the read may have moved the buffer.
    for (;;) {
        if (d_position < d_dataEnd) {
            const char* data = base();
            d_position += static_cast<Offset>(findStop(data + d_position, stops));
            if (d_position < d_dataEnd) {
                return data[d_position];
            }
        }
        if (readInput() == 0) {
            return '\0';
        }
    }
}

bool MiniReader::scanToSequence(const char* sequence, std::size_t length)
{
    // Finds the sequence by scanning for its first byte and comparing from there. On success the
    // position is at the first byte of the sequence, which the caller still has to step over.
    MiniReaderStopSet stops{};
    stops.d_table[0] = true;
    stops.d_table[static_cast<unsigned char>(sequence[0])] = true;
    stops.d_first = sequence[0];
    stops.d_second = sequence[0];
    for (;;) {
        if (scanTo(stops) == '\0') {
            return false;
        }
        // The result needs no check: if the input ends too soon, the comparison meets the zero
        // byte and fails, and a later scan returns '\0'.
        ensureAvailable(length);
        if (std::strncmp(base() + d_position, sequence, length) == 0) {
            return true;
        }
        // Advances by one byte and not by the whole length, so that overlapping starts are found.
        // In "--->" the text at offset 0 does not match "-->", but the text at offset 1 does.
        consume();
    }
}

void MiniReader::skipWhitespace()
{
    for (;;) {
        if (d_position < d_dataEnd) {
            const char* data = base();
            // The zero byte after the input ends this loop.
            while (isSkippedSpace(data[d_position])) {
                ++d_position;
            }
            // Stopping at d_dataEnd says nothing about the next byte of the document, since the
            // run of white space may continue in the next read.
            if (d_position < d_dataEnd) {
                return;
            }
        }
        if (readInput() == 0) {
            return;
        }
    }
}

bool MiniReader::matches(const char* text)
{
    // Leaves the position alone, so that a caller can try several texts in turn. Close to the end
    // of the input the zero byte makes the comparison fail.
    const std::size_t length = std::strlen(text);
    ensureAvailable(length);
    return std::strncmp(base() + d_position, text, length) == 0;
}

// ---- failures ----

int MiniReader::fail(const char* message, const char* text, std::size_t length, bool hasText)
{
    // Builds the message before anything else, since the text may point into the read buffer. The
    // length is passed separately, so a fragment without a terminator can be quoted; a null text
    // gives empty quotes. The state set below makes later advances return -1.
    String full(message, d_allocator_p);
    if (hasText) {
        full += ": '";
        if (text) {
            full.append(text, length);
        }
        full += "'";
    }
    d_state = e_FAILED;
    d_errorInfo.keepMostSevere(XmlErrorInfo::e_ERROR, lineNumber(), columnNumber(), d_url, full);
    return -1;
}

int MiniReader::failWithText(const char* message, const char* text)
{
    return fail(message, text, text ? std::strlen(text) : 0, true);
}

int MiniReader::failWithText(const char* message, const char* text, std::size_t length)
{
    return fail(message, text, length, true);
}

void MiniReader::warnWithText(const char* message, const char* text)
{
    // Unlike fail, this leaves d_state alone, so the current node is still delivered. The warning
    // can be read until the next advance, which resets the error information.
    String full(message, d_allocator_p);
    full += ": '";
    full += text;
    full += "'";
    d_errorInfo.keepMostSevere(XmlErrorInfo::e_WARNING, lineNumber(), columnNumber(), d_url,
                               full);
}

// ---- nodes ----

void MiniReader::finishNode()
{
    // Applies the effect of the node that is being left. It is put off until now so that the
    // node's prefixes still resolve while the caller looks at it. An empty element has no end tag
    // to do the work later, so its declarations are popped here.
    if (d_nodeType == NodeType::e_ELEMENT) {
        if (d_nodeFlags & k_EMPTY_ELEMENT) {
            d_prefixStack_p->popPrefixes(d_numDeclarations);
            if (d_numElements == 0) {
                d_flags |= k_ROOT_CLOSED;
            }
        }
        else {
            if (static_cast<std::size_t>(d_numElements) == d_elements.size()) {
                if (d_elements.size() == d_elements.capacity()) {
                    d_elements.reserve(d_elements.size() + 2);
                }
                d_elements.push_back(OpenElement{String(d_allocator_p), 0});
            }
            // The depth is d_numElements, not the vector's size: entries beyond it stay behind and
            // their strings are reused. The name is copied because the token that holds it is
            // about to be given up, and readEndTag needs it for comparison.
            OpenElement& entry = d_elements[static_cast<std::size_t>(d_numElements++)];
            entry.d_name.assign(at(d_name), d_nameLength);
            entry.d_numDeclarations = d_numDeclarations;
        }
    }
    else if (d_nodeType == NodeType::e_END_ELEMENT && d_numElements > 0) {
        --d_numElements;
        // The count stored with the start tag is used here, because an end tag declares no
        // prefixes itself.
        d_prefixStack_p->popPrefixes(
            d_elements[static_cast<std::size_t>(d_numElements)].d_numDeclarations);
        if (d_numElements == 0) {
            d_flags |= k_ROOT_CLOSED;
        }
    }
}

int MiniReader::advanceToNextNode()
{
    if (d_state == e_FAILED || d_state == e_CLOSED) {
        return -1;
    }
    // This must come before markToken and clearNode, as finishNode still reads the old node's
    // type, flags and name. In e_START there is no earlier node to finish.
    if (d_state != e_START) {
        finishNode();
    }
    int rc;
    do {
        markToken();
        clearNode();
        if (!d_errorInfo.isNoError()) {
            // Only a report sets the severity: without one there is
            // nothing to clear.
            d_errorInfo.reset();
        }
        rc = readNode();
    } while (rc == e_NO_NODE);
    // The end of the input counts as success, reported as 1, if the root was opened and closed.
    // Otherwise either no root was found or elements are still open, and the innermost of them is
    // named in the error.
    if (rc == e_END) {
        if (d_numElements == 0) {
            return (d_flags & k_ROOT_CLOSED) ? 1 : fail("Root Element not found");
        }
        return failWithText("No End Element tags for the Element",
                            d_elements[static_cast<std::size_t>(d_numElements - 1)].d_name.c_str());
    }
    return rc;
}

int MiniReader::readNode()
{
    // In e_AFTER_LT the '<' is already gone, because readText overwrote it with the terminator of
    // its value. Failed and closed readers are turned away by advanceToNextNode, which leaves the
    // end of the input for the default case.
    switch (d_state) {
    case e_AFTER_LT:
        return readTag();
    case e_START:
    case e_BETWEEN_NODES:
        return readContent();
    default:
        return e_END;
    }
}

int MiniReader::readContent()
{
    const char c = peek();
    if (c == '\0') {
        d_state = e_END_OF_INPUT;
        return e_END;
    }
    if (c == '<') {
        consume();
        return readTag();
    }
    return readText();
}

int MiniReader::readTag()
{
    const char c = peek();
    if (c == '\0') {
        return fail("Syntax error - Unexpected End of Data");
    }
    if (c == '!') {
        consume();
        return readDeclaration();
    }
    if (c == '/') {
        consume();
        return readEndTag();
    }
    if (c == '?') {
        consume();
        return readProcessingInstruction();
    }
    if (isNameSpace(c)) {
        return failWithText("Invalid tag character", &c, 1);
    }
    // This test comes after the branches for '!', '/' and '?', so comments and processing
    // instructions may still follow the closed root.
    if (d_flags & k_ROOT_CLOSED) {
        return failWithText("Only one root element is allowed", &c, 1);
    }
    return readStartTag();
}

int MiniReader::readStartTag()
{
    d_nodeType = NodeType::e_ELEMENT;
    // An offset stays valid if the scan refills the buffer in the middle of the name; a pointer
    // would not.
    const Offset name = d_position;
    const char stop = scanTo(k_START_NAME_STOPS);
    if (stop == '\0') {
        return failWithText("Unexpected end of document, expected >", base() + name);
    }
    d_nameLength = static_cast<std::size_t>(d_position - name);
    // The terminator overwrites the stop byte, whose value survives in stop and tells what
    // followed the name. The length is taken beforehand, while the position is still at the end of
    // the name.
    terminateAndConsume();
    d_name = name;
    char next = stop;
    if (isNameSpace(stop)) {
        if (readAttributes() != 0) {
            return e_ERROR;
        }
        // readAttributes returns with the position in front of '/' or '>', so that byte is fetched
        // here and handled like a stop directly after the name.
        next = consume();
    }
    if (next == '/') {
        d_nodeFlags |= k_EMPTY_ELEMENT;
        if (peek() != '>') {
            return failWithText("No '>' for Element", at(d_name));
        }
        consume();
    }
    else if (next != '>') {
        return failWithText("No '>' for Element", at(d_name));
    }
    d_state = e_BETWEEN_NODES;
    return resolveName();
}

MiniReader::Attribute& MiniReader::appendAttribute()
{
    // Slots are reused from one element to the next and may hold old values, so the caller has to
    // fill in the slot it gets.
    if (static_cast<std::size_t>(d_numAttributes) == d_attributes.size()) {
        d_attributes.push_back(Attribute{});
    }
    return d_attributes[static_cast<std::size_t>(d_numAttributes++)];
}

int MiniReader::readAttributes()
{
    // Holds the byte that directly follows the previous attribute's closing quote. In a="1"b="2"
    // that byte is 'b', which is not white space, so the second attribute is refused. The initial
    // space lets the first attribute pass.
    char before = ' ';
    for (;;) {
        skipWhitespace();
        const char c = peek();
        if (c == '\0') {
            return failWithText("Unexpected end of document, expected >", at(d_name));
        }
        if (c == '/' || c == '>') {
            break;
        }
        const Offset name = d_position;
        const char stop = scanTo(k_ATTRIBUTE_NAME_STOPS);
        if (stop == '\0') {
            return failWithText("Invalid Attribute Name", base() + name);
        }
        if (!isNameSpace(before)) {
            return failWithText("No space before attribute ", base() + name,
                                static_cast<std::size_t>(d_position - name));
        }
        terminateAndConsume();
        if (isNameSpace(stop)) {
            skipWhitespace();
            if (peek() != '=') {
                return failWithText("No '=' after Attribute Name", base() + name);
            }
            consume();
        }
        else if (stop == '>') {
            return failWithText("No '=' after Attribute Name", base() + name);
        }
        skipWhitespace();
        const char quote = peek();
        if (quote != '"' && quote != '\'') {
            return fail("Attribute value must start with ' or \"");
        }
        consume();
        const Offset value = d_position;
        if (scanTo(quote == '"' ? k_DOUBLE_QUOTE_STOPS : k_APOSTROPHE_STOPS) !=
            quote) {
            return fail("Attribute value must end with ' or \"");
        }
        terminateAndConsume();
        // The terminator has to be written first, because the replacement works up to the zero
        // byte.
        replaceReferences(value);

        Attribute& attribute = appendAttribute();
        attribute.d_qualifiedName = name;
        attribute.d_value = value;
        attribute.d_localName = name;
        attribute.d_prefix_p = nullptr;
        attribute.d_namespaceId = -1;
        attribute.d_namespaceUri_p = nullptr;
        attribute.d_flags = 0;
        const char* qualifiedName = base() + name;
        const bool plainXmlns = std::strcmp(qualifiedName, "xmlns") == 0;
        if (plainXmlns || startsWith(qualifiedName, "xmlns:")) {
            // For xmlns:p the declared prefix "p" starts 6 characters into the name. A plain xmlns
            // declares the default namespace.
            const char* declared = plainXmlns ? "" : qualifiedName + 6;
            d_prefixStack_p->pushPrefix(declared, base() + value);
            attribute.d_flags = ElementAttribute::k_ATTR_IS_NSDECL;
            attribute.d_prefix_p = "xmlns";
            attribute.d_localName = plainXmlns ? name : name + 6;
            attribute.d_namespaceId = d_prefixStack_p->lookupNamespaceId("xmlns");
            attribute.d_namespaceUri_p = NamespaceRegistry::predefinedUri(NamespaceRegistry::e_XMLNS);
            // finishNode pops this many prefixes when the element ends, so the counter must stay
            // in step with the pushPrefix calls.
            ++d_numDeclarations;
        }
        else if (startsWith(qualifiedName, "xsi:")) {
            attribute.d_flags = ElementAttribute::k_ATTR_IS_XSIDECL;
            attribute.d_prefix_p = "xsi";
            // The local name starts after the 4 characters of "xsi:". Attributes with this prefix
            // are bound here directly, and their nonzero flag makes resolveAttributes pass over
            // them.
            attribute.d_localName = name + 4;
            attribute.d_namespaceId = d_prefixStack_p->lookupNamespaceId("xsi");
            attribute.d_namespaceUri_p =
                NamespaceRegistry::predefinedUri(NamespaceRegistry::e_XMLSCHEMA_INSTANCE);
        }
        before = peek();
    }
    return resolveAttributes();
}

int MiniReader::resolveAttributes()
{
    // Runs after the whole tag has been read, because a declaration may follow its use: in p:b="1"
    // xmlns:p="u" the prefix p becomes known with the second attribute.
    for (int i = 0; i < d_numAttributes; ++i) {
        Attribute& attribute = d_attributes[static_cast<std::size_t>(i)];
        if (attribute.d_flags != 0) {
            continue;
        }
        const char* qualifiedName = base() + attribute.d_qualifiedName;
        const char* colon = std::strchr(qualifiedName, ':');
        // The default namespace does not apply to attributes, so a name without a colon gets no
        // lookup and keeps the id -1.
        if (!colon) {
            attribute.d_prefix_p = "";
            attribute.d_namespaceId = -1;
            attribute.d_namespaceUri_p = "";
            continue;
        }
        const std::string_view prefix(qualifiedName,
                                      static_cast<std::size_t>(colon - qualifiedName));
        attribute.d_localName = attribute.d_qualifiedName + (colon - qualifiedName) + 1;
        attribute.d_prefix_p = d_prefixStack_p->lookupNamespacePrefix(prefix);
        attribute.d_namespaceId = d_prefixStack_p->lookupNamespaceId(prefix);
        attribute.d_namespaceUri_p = d_prefixStack_p->lookupNamespaceUri(attribute.d_namespaceId);
        // With the reader's own stack an unknown prefix leaves a warning and the loop continues.
        // With a caller's stack the first one ends the tag with an error.
        if (attribute.d_namespaceId < 0) {
            if (!ownPrefixStack()) {
                return failWithText("Prefix is not defined", qualifiedName);
            }
            warnWithText("Prefix is not defined", qualifiedName);
        }
    }
    return 0;
}

int MiniReader::resolveName()
{
    // Must run after the tag's declarations are pushed, since an element may use a prefix that it
    // declares itself. The local name is kept as an offset into the qualified name, just past the
    // colon.
    const char* name = at(d_name);
    const char* colon = static_cast<const char*>(std::memchr(name, ':', d_nameLength));
    if (colon) {
        const std::string_view prefix(name, static_cast<std::size_t>(colon - name));
        d_localName = d_name + (colon - name) + 1;
        d_namespaceId = d_prefixStack_p->lookupNamespaceId(prefix);
        d_prefix_p = d_prefixStack_p->lookupNamespacePrefix(prefix);
        if (d_namespaceId == -1) {
            if (!ownPrefixStack()) {
                return failWithText("Undefined namespace for prefix", name);
            }
            warnWithText("Undefined namespace for prefix", name);
        }
    }
    else {
        d_localName = d_name;
        // Unlike attributes, element names without a prefix take the default namespace, which is
        // looked up with an empty prefix.
        d_namespaceId = d_prefixStack_p->lookupNamespaceId(std::string_view());
        d_prefix_p = "";
    }
    d_namespaceUri_p = d_prefixStack_p->lookupNamespaceUri(d_namespaceId);
    return e_NODE;
}

bool MiniReader::innermostIs(const char* name, std::size_t length) const
{
    if (d_numElements == 0) {
        return false;
    }
    // Comparing the lengths first keeps memcmp within both names.
    const String& open = d_elements[static_cast<std::size_t>(d_numElements - 1)].d_name;
    return open.size() == length && std::memcmp(open.data(), name, length) == 0;
}

int MiniReader::readEndTag()
{
    d_nodeType = NodeType::e_END_ELEMENT;
    const Offset name = d_position;
    const char stop = scanTo(k_END_NAME_STOPS);
    if (stop == '\0') {
        return failWithText("Unexpected end of document, expected >", base() + name);
    }
    d_nameLength = static_cast<std::size_t>(d_position - name);
    terminateAndConsume();
    d_name = name;
    if (isNameSpace(stop)) {
        skipWhitespace();
        if (peek() != '>') {
            return failWithText("No '>' for Element", at(d_name));
        }
        consume();
    }
    d_state = e_BETWEEN_NODES;
    if (d_numElements == 0) {
        return failWithText("no opening tag for closing tag", at(d_name));
    }
    // The open element stays on the stack for now and finishNode removes it on the next advance.
    // The lookup in resolveName therefore still sees the prefixes declared on the element itself.
    if (!innermostIs(at(d_name), d_nameLength)) {
        return failWithText("Opening and closing tag mismatch", at(d_name));
    }
    return resolveName();
}

int MiniReader::readDeclaration()
{
    if (matches("--")) {
        consume();
        consume();
        d_nodeType = NodeType::e_COMMENT;
        const Offset value = d_position;
        if (!scanToSequence("-->", 3)) {
            return failWithText("No closing tag for comment", base() + value);
        }
        // The zero byte replaces the first character of the closing sequence, and the position
        // then steps over its three characters. The comment's text is delivered as written,
        // without replacing references.
        base()[d_position] = '\0';
        d_position += 3;
        d_value = value;
        d_state = e_BETWEEN_NODES;
        return e_NODE;
    }
    if (matches("[CDATA[")) {
        // Steps over the 7 characters of "[CDATA[". As with comments, references in the content
        // stay as they are, which is what CDATA requires.
        d_position += 7;
        d_nodeType = NodeType::e_CDATA;
        const Offset value = d_position;
        if (!scanToSequence("]]>", 3)) {
            return failWithText("No closing tag for CDATA", base() + value);
        }
        base()[d_position] = '\0';
        d_position += 3;
        d_value = value;
        d_state = e_BETWEEN_NODES;
        return e_NODE;
    }
    for (const char* keyword : {"NOTATION", "ENTITY", "ATTRLIST", "ELEMENT", "DOCTYPE"}) {
        if (matches(keyword)) {
            const Offset start = d_position;
            if (scanTo(k_GT_STOPS) != '>') {
                return failWithText("No closing tag for ", base() + start);
            }
            consume();
            // The skipped construct produces no node, so e_NO_NODE sends advanceToNextNode round
            // its loop again. The state still leaves e_START, after which an XML declaration is no
            // longer accepted.
            d_state = e_BETWEEN_NODES;
            return e_NO_NODE;
        }
    }
    // The message quotes up to 8 bytes of the unknown construct, or fewer if the input ends before
    // that.
    ensureAvailable(8);
    const char* examined = base() + d_position;
    std::size_t length = 0;
    while (length < 8 && examined[length] != '\0') {
        ++length;
    }
    return failWithText("Unrecognized construst", examined, length);
}

int MiniReader::readProcessingInstruction()
{
    d_nodeType = NodeType::e_PROCESSING_INSTRUCTION;
    const Offset target = d_position;
    const char stop = scanTo(k_PI_NAME_STOPS);
    if (stop == '\0') {
        return failWithText("Invalid PI name", base() + target);
    }
    terminateAndConsume();
    d_name = target;
    // If the target ended at '?', the terminator has already consumed that character and there is
    // no value. Otherwise white space is skipped, and a '?' straight after it also means that no
    // value is set.
    if (stop != '?') {
        skipWhitespace();
        if (peek() == '?') {
            consume();
        }
        else {
            const Offset value = d_position;
            if (scanTo(k_QUESTION_STOPS) != '?') {
                return failWithText("Invalid PI value", base() + value);
            }
            terminateAndConsume();
            d_value = value;
        }
    }
    if (peek() != '>') {
        return failWithText("No closing tag for PI", at(d_name));
    }
    consume();
    if (std::strcmp(at(d_name), "xml") == 0) {
        d_nodeType = NodeType::e_XML_DECLARATION;
        // Earlier nodes, even a white space node, move the state on from e_START, so the
        // declaration is accepted only at the very beginning of the input.
        if (d_state != e_START) {
            return fail("The XML declaration is unexpected");
        }
    }
    d_state = e_BETWEEN_NODES;
    return e_NODE;
}

int MiniReader::readText()
{
    // Taken before the white space is skipped, so that a text node keeps its leading white space.
    const Offset value = d_position;
    skipWhitespace();
    const char c = peek();
    if (c == '<') {
        d_nodeType = NodeType::e_WHITESPACE;
        // The '<' gives way to the terminator of the value, so e_AFTER_LT has to record that the
        // next node begins inside a tag.
        terminateAndConsume();
        d_value = value;
        d_state = e_AFTER_LT;
        return e_NODE;
    }
    // This check precedes the one for the end of the input, so a document of nothing but white
    // space fails instead of yielding a node.
    if (d_state == e_START) {
        return fail("No root element");
    }
    if (c == '\0') {
        d_nodeType = NodeType::e_WHITESPACE;
        d_value = value;
        // White space at the end of the input is still delivered as a node. The next advance then
        // finds this state and checks whether the root was closed.
        d_state = e_END_OF_INPUT;
        return e_NODE;
    }
    if (scanTo(k_LT_STOPS) != '<') {
        return failWithText("Text out of root element", base() + d_position);
    }
    d_nodeType = NodeType::e_TEXT;
    terminateAndConsume();
    d_value = value;
    d_state = e_AFTER_LT;
    replaceReferences(value);
    return e_NODE;
}

void MiniReader::replaceReferences(Offset value)
{
    // Rewrites the value in place, which works because a replacement is shorter than its
    // reference: "&#x10FFFF;" has 10 characters and becomes 4 bytes. The write pointer therefore
    // stays at or behind the read pointer. A value without '&' is left alone.
    char* read = std::strchr(base() + value, '&');
    if (!read) {
        return;
    }
    // The rewrite moves bytes before the current position: count their
    // lines first.
    countLines();
    char* write = read;
    while (*read) {
        if (*read != '&') {
            *write++ = *read++;
            continue;
        }
        const char* p = read + 1;
        if (*p == '#') {
            ++p;
            int radix = 10;
            if (*p == 'x') {
                radix = 16;
                ++p;
            }
            const char* digits = p;
            unsigned long codePoint = 0;
            for (int digit; (digit = digitValue(*p, radix)) >= 0; ++p) {
                // Saturates like the C library's conversion of a 32-bit value.
                const unsigned long next = codePoint * static_cast<unsigned long>(radix) +
                                           static_cast<unsigned long>(digit);
                // A value up to 0xFFFFFFF can take one more digit of either radix and still fit in
                // 32 bits. Beyond that it sticks at 0xFFFFFFFF, so a long run of digits cannot
                // wrap round to a valid code point.
                codePoint = codePoint > 0xFFFFFFFUL ? 0xFFFFFFFFUL : next;
            }
            // Without digits, without the ';' or with the value 0, this is not taken as a
            // reference, and the '&' is copied literally at the bottom of the loop.
            if (p != digits && *p == ';' && codePoint != 0) {
                // A well-formed reference above 0x10FFFF writes nothing, yet the read pointer
                // still moves past it, so it disappears from the value.
                if (codePoint <= 0x10FFFF) {
                    write = putUtf8(write, codePoint);
                }
                read = const_cast<char*>(p) + 1;
                continue;
            }
        }
        else {
            const char* entity = nullptr;
            char replacement = 0;
            switch (*p) {
            case 'a':
                // Two entity names start with 'a', and the second letter picks the one to compare.
                // Looking at p[1] stays within the value, as p[0] is not the terminator.
                entity = p[1] == 'm' ? "amp;" : "apos;";
                replacement = p[1] == 'm' ? '&' : '\'';
                break;
            case 'g':
                entity = "gt;";
                replacement = '>';
                break;
            case 'l':
                entity = "lt;";
                replacement = '<';
                break;
            case 'q':
                entity = "quot;";
                replacement = '"';
                break;
            default:
                break;
            }
            // The first letter merely selected a name; the whole name and its ';' must match here.
            // An unknown entity such as "&foo;" is copied unchanged, beginning with its '&'.
            if (entity && startsWith(p, entity)) {
                *write++ = replacement;
                read = const_cast<char*>(p) + std::strlen(entity);
                continue;
            }
        }
        *write++ = *read++;
    }
    *write = '\0';
}

// ---- attributes ----

int MiniReader::lookupAttribute(ElementAttribute* attribute, int index) const
{
    // Returns 0 when the attribute exists and 1 otherwise, leaving the result object alone in that
    // case. The other overloads search for an index and come here to fill in the result.
    if (index < 0 || index >= d_numAttributes) {
        return 1;
    }
    const Attribute& a = d_attributes[static_cast<std::size_t>(index)];
    *attribute = ElementAttribute(d_prefixStack_p, at(a.d_qualifiedName), at(a.d_value),
                                  a.d_prefix_p, at(a.d_localName), a.d_namespaceId,
                                  a.d_namespaceUri_p, a.d_flags);
    return 0;
}

int MiniReader::lookupAttribute(ElementAttribute* attribute, const char* qualifiedName) const
{
    for (int i = 0; i < d_numAttributes; ++i) {
        if (std::strcmp(at(d_attributes[static_cast<std::size_t>(i)].d_qualifiedName),
                        qualifiedName) == 0) {
            return lookupAttribute(attribute, i);
        }
    }
    return 1;
}

int MiniReader::lookupAttribute(ElementAttribute* attribute, const char* localName,
                                int namespaceId) const
{
    for (int i = 0; i < d_numAttributes; ++i) {
        const Attribute& a = d_attributes[static_cast<std::size_t>(i)];
        // The id -1 finds attributes without a prefix, as resolveAttributes gives them that id.
        if (a.d_namespaceId == namespaceId && std::strcmp(at(a.d_localName), localName) == 0) {
            return lookupAttribute(attribute, i);
        }
    }
    return 1;
}

int MiniReader::lookupAttribute(ElementAttribute* attribute, const char* localName,
                                const char* namespaceUri) const
{
    for (int i = 0; i < d_numAttributes; ++i) {
        const Attribute& a = d_attributes[static_cast<std::size_t>(i)];
        // The null test keeps strcmp away from an attribute whose namespace has no URI.
        if (a.d_namespaceUri_p && std::strcmp(a.d_namespaceUri_p, namespaceUri) == 0 &&
            std::strcmp(at(a.d_localName), localName) == 0) {
            return lookupAttribute(attribute, i);
        }
    }
    return 1;
}

// ---- skipping to the end of an element ----

int MiniReader::skipToEndElement()
{
    // Goes through the element with ordinary advances, so the nodes inside are checked and their
    // prefixes pushed and popped as usual. A nonzero result from an advance is passed on to the
    // caller.
    if (d_state == e_END_OF_INPUT || d_state == e_FAILED || d_state == e_CLOSED) {
        return -1;
    }
    if (isEmptyElement()) {
        return 0;
    }
    // The name is copied because the advances below give up the buffer bytes it lies in.
    const String name(at(d_name) ? at(d_name) : "", d_allocator_p);
    // Counts open inner elements of the same name. Empty elements are left out because they have
    // no end tag that would lower the count again.
    int nesting = 0;
    for (;;) {
        const int rc = advanceToNextNode();
        if (rc != 0) {
            return rc;
        }
        if (d_nodeType == NodeType::e_ELEMENT && !isEmptyElement() && name == at(d_name)) {
            ++nesting;
        }
        else if (d_nodeType == NodeType::e_END_ELEMENT && name == at(d_name)) {
            if (nesting == 0) {
                return 0;
            }
            --nesting;
        }
    }
}

int MiniReader::scanToEndElement()
{
    return scanToEnd(false);
}

int MiniReader::scanToEndElementPlain()
{
    return scanToEnd(true);
}

int MiniReader::scanToEnd(bool plain)
{
    // Looks for the matching end tag by name, without building nodes, pushing prefixes or matching
    // the other tags in between, so errors inside the element can go unnoticed. The reader must be
    // on a start tag; an empty element counts as its own end.
    if (d_state == e_END_OF_INPUT || d_state == e_FAILED || d_state == e_CLOSED) {
        return -1;
    }
    if (isEmptyElement()) {
        return 0;
    }
    if (d_nodeType != NodeType::e_ELEMENT) {
        return -1;
    }
    // The name and the declaration count are saved before clearNode, and the name is copied
    // because its bytes may leave the buffer during the scan.
    const String name(at(d_name), d_allocator_p);
    const int declarations = d_numDeclarations;
    clearNode();
    // For "<a><a/><a></a></a>" with the reader on the first tag, the count stays 0 at the empty
    // element, goes to 1 and back to 0 at the inner pair, and the last end tag is the match.
    int nesting = 0;
    for (;;) {
        // Moving the token start along lets readInput drop the bytes already scanned, so the
        // buffer need not hold the whole element.
        markToken();
        if (scanTo(k_LT_STOPS) != '<') {
            clearNode();
            // The value -2 tells the caller that the input ended before the end tag. It does not
            // go through fail, so no error is recorded here.
            return -2;
        }
        consume();
        markToken();
        // Comments and CDATA sections are stepped over whole, since a '<' inside them starts no
        // tag. The plain variant leaves out both tests and takes such a '<' for a tag.
        if (!plain && matches("!--")) {
            if (!scanToSequence("-->", 3)) {
                return fail("Unclosed comment.");
            }
            d_position += 3;
            continue;
        }
        if (!plain && matches("![CDATA[")) {
            if (!scanToSequence("]]>", 3)) {
                return fail("Unclosed CDATA.");
            }
            d_position += 3;
            continue;
        }
        const bool endTag = peek() == '/';
        if (endTag) {
            consume();
        }
        const Offset start = d_position;
        const char stop = scanTo(k_START_NAME_STOPS);
        if (stop == '\0') {
            clearNode();
            return -2;
        }
        const bool sameName = name.size() == static_cast<std::size_t>(d_position - start) &&
                              std::memcmp(base() + start, name.data(), name.size()) == 0;
        if (!sameName) {
            continue;
        }
        if (endTag) {
            if (nesting > 0) {
                --nesting;
                continue;
            }
            // Ends the name with a zero byte so that it can be used like the name from readEndTag.
            // If the stop was white space, the rest of the tag up to '>' is skipped next.
            terminateAndConsume();
            if (stop != '>' && scanTo(k_GT_STOPS) == '>') {
                consume();
            }
            clearNode();
            d_nodeType = NodeType::e_END_ELEMENT;
            d_name = start;
            d_nameLength = name.size();
            d_state = e_BETWEEN_NODES;
            // The end tag's own entry: the next advance pops it with the
            // element's declarations.
            if (static_cast<std::size_t>(d_numElements) == d_elements.size()) {
                d_elements.push_back(OpenElement{String(d_allocator_p), 0});
            }
            OpenElement& entry = d_elements[static_cast<std::size_t>(d_numElements++)];
            // The start tag was never passed to finishNode, so without this entry the pop on the
            // next advance would hit the parent element and its prefixes.
            entry.d_name = name;
            entry.d_numDeclarations = declarations;
            return resolveName();
        }
        // A start tag of the same name nests unless it is an empty-element
        // tag.
        if (scanTo(k_GT_STOPS) != '>') {
            clearNode();
            return -2;
        }
        // The position is at '>', so the byte before it shows whether the tag closes itself. The
        // test for 0 keeps the index from going below the token start.
        if (d_position == 0 || base()[d_position - 1] != '/') {
            ++nesting;
        }
    }
}

}  // namespace qvlink::foundation
