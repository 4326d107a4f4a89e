#ifndef FOUNDATION_CODEC_BER_BERDECODER_H
#define FOUNDATION_CODEC_BER_BERDECODER_H

// `BerDecoder` reads one value of any type that presents the codec
// traversal contract from BER octets in a stream buffer. It walks the input
// as a tree of nodes, one per identifier-length-contents triple, each a
// `BerDecoderNode` on the stack of the decoding call; it bounds the nesting
// depth and the size of arrays and byte vectors, skips (and counts) the
// elements it does not know, and logs every failure as a line of text with
// one context line per enclosing node.
//
// Nothing is allocated ahead of the input: strings and byte vectors grow as
// their octets arrive, arrays one element at a time. A failed `decode` may
// leave the value partly filled. A decoder is used by one thread at a time
// and may be reused.

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berdynamicvalue.h"
#include "foundation/codec/ber/bertypetag.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/codecmessagelog.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class BerDecoderNode;

class BerDecoder {
  public:
    enum { e_BER_SUCCESS = 0, e_BER_ERROR = 2 };

    // Null options mean the default options for each call; the options must
    // outlive the decoder.
    explicit BerDecoder(const BerDecoderOptions* options = nullptr, Allocator* allocator = nullptr);
    ~BerDecoder();
    BerDecoder(const BerDecoder&) = delete;
    BerDecoder& operator=(const BerDecoder&) = delete;

    // Resets `*value` and reads it from the top-level element. Returns 0 on
    // success, non-zero on failure. A value of a dynamic type
    // (`BerDynamicValue`) is not reset: it must be fresh.
    template <class T>
    int decode(std::streambuf* streamBuf, T* value);

    // Reads one value whose shape is known only at run time (an element
    // tree bound to a schema, for example): opens the top-level node, reads
    // its header and calls `decodeNode(node)`, which checks the node's tag
    // and reads its contents through the node's public operations (nested
    // nodes, `decodeValue` of simple values, `skipField`); then reads the
    // node's trailer. Returns 0 on success, non-zero on failure.
    template <class DECODE_NODE>
    int decodeDynamic(std::streambuf* streamBuf, DECODE_NODE&& decodeNode);

    // The text logged since the last `decode` began (empty when none).
    std::string_view loggedMessages() const;
    int worstSeverity() const { return d_severity; }
    int skippedElementCount() const { return d_skippedCount; }

  private:
    friend class BerDecoderNode;

    std::ostream& logStream();
    void begin(std::streambuf* streamBuf, const BerDecoderOptions* defaults);
    void end();

    const BerDecoderOptions* d_options_p;
    Allocator* d_allocator_p;
    CodecMessageLog d_log;
    int d_severity = e_BER_SUCCESS;
    std::streambuf* d_streamBuf_p = nullptr;
    int d_depth = 0;
    int d_skippedCount = 0;
    BerDecoderNode* d_currentNode_p = nullptr;
    const BerDecoderOptions* d_current_p = nullptr;  // the options of this call
    int d_maxDepth = 0;                                // of `*d_current_p`, at hand
    int d_traceLevel = 0;                              // of `*d_current_p`, at hand
};

class BerDecoderNode {
  public:
    // Becomes the decoder's current node, one level deeper than its parent
    // (the previous current node), whose formatting mode it inherits.
    explicit BerDecoderNode(BerDecoder* decoder);

    // Adds this node's octets to the parent's body and makes the parent
    // current again.
    ~BerDecoderNode();

    BerDecoderNode(const BerDecoderNode&) = delete;
    BerDecoderNode& operator=(const BerDecoderNode&) = delete;

    // Checks the depth limit, reads the identifier and length octets and
    // writes the "Enter" trace line.
    int readTagHeader();

    // Reads the end-of-contents octets of an indefinite length, or checks a
    // definite one against the body octets; writes the "Leave" trace line.
    int readTagTrailer();

    // Whether the contents go on: body octets below a definite length, or
    // for the indefinite length a next octet that is not 0.
    bool hasMore();

    // Reads over the contents of an element nobody knows.
    int skipField();

    // Logs "ERROR: <message>" and a context line for this node and each
    // enclosing one; returns -1.
    int logError(const char* message);

    // Reads this node's contents as a T.
    template <class T>
    int decodeValue(T* value);

    // The options of the decoding call, and the count of elements skipped
    // because nobody knows them (for readers of dynamically shaped values).
    const BerDecoderOptions& options() const { return *d_decoder_p->d_current_p; }
    void countSkipped() { ++d_decoder_p->d_skippedCount; }

    BerDecoder* decoder() const { return d_decoder_p; }
    int tagClass() const { return d_tagClass; }
    int tagType() const { return d_tagType; }
    int tagNumber() const { return d_tagNumber; }
    int expectedLength() const { return d_expectedLength; }
    int formattingMode() const { return d_formattingMode; }
    const char* fieldName() const { return d_fieldName_p; }
    void setFormattingMode(int mode) { d_formattingMode = mode; }
    void setFieldName(const char* name) { d_fieldName_p = name; }

  private:
    template <class T>
    int decodeStatic(T* value);
    template <class T>
    int decodeSequence(T* value);
    template <class T>
    int decodeChoice(T* value);
    template <class T>
    int decodeSelection(T* value);
    template <class E, class A>
    int decodeArray(std::vector<E, A>* value);
    template <class T>
    int decodeNullable(T* value);
    // Reads the integer elements that are wholly in the get area and in
    // the usual form, in place; the general loop reads the rest.
    template <class E, class A>
    void readIntegersInPlace(std::vector<E, A>* value, int tag, int alternative);
    template <class A>
    int decodeBytes(std::vector<char, A>* value);
    template <class T>
    int decodeSimple(T* value);
    // Checks a universal element's tag against the tag number (or its
    // alternative, -1 when none) of the expected type.
    int checkUniversalTag(int tagNumber, int alternative);

    // The number of elements, up to `limit`, whose octets the stream
    // buffer's get area already holds ahead in this node's contents: simple
    // (primitive, one-octet tag, short definite length) elements, counted
    // until the contents end, an end-of-contents, an element of another
    // form, or the octets at hand run out. Reads nothing.
    int countSimpleElementsAtHand(int limit) const;

    // Contents of simple values.
    int readContents(bool* value);
    int readContents(char* value);
    int readContents(float* value);
    int readContents(double* value);
    int readContents(Date* value);
    int readContents(DateTz* value);
    int readContents(Time* value);
    int readContents(TimeTz* value);
    int readContents(Datetime* value);
    int readContents(DatetimeTz* value);

    int noBerForm();
    // The whole of `readTagHeader` and `readTagTrailer`, for every form of
    // header and trailer, with the trace lines.
    int readTagHeaderInGeneral();
    int readTagTrailerInGeneral();
    std::streambuf* streamBuf() const { return d_decoder_p->d_streamBuf_p; }
    Allocator* allocator() const { return d_decoder_p->d_allocator_p; }

    // The node's description: the indentation (trace lines only), the
    // prefix, depth, position, tag, length and field name, and a newline.
    void describe(std::ostream& stream, const char* prefix, int depth, bool indent) const;
    void trace(const char* prefix);

    BerDecoder* d_decoder_p;
    BerDecoderNode* d_parent_p;
    int d_tagClass = BerConstants::UNIVERSAL;
    int d_tagType = BerConstants::PRIMITIVE;
    int d_tagNumber = 0;
    int d_expectedLength = 0;
    int d_headerOctets = 0;
    int d_bodyOctets = 0;
    int d_tailOctets = 0;
    int d_formattingMode = 0;
    const char* d_fieldName_p = nullptr;
    int d_depth;
};

// ---- the steps of every node, inline ----

inline BerDecoderNode::BerDecoderNode(BerDecoder* decoder)
: d_decoder_p(decoder)
, d_parent_p(decoder->d_currentNode_p)
, d_formattingMode(d_parent_p ? d_parent_p->d_formattingMode : 0)
, d_depth(++decoder->d_depth)
{
    decoder->d_currentNode_p = this;
}

inline BerDecoderNode::~BerDecoderNode()
{
    if (d_parent_p) {
        BerUtil::addConsumed(&d_parent_p->d_bodyOctets,
                             static_cast<std::int64_t>(d_headerOctets) + d_bodyOctets +
                                 d_tailOctets);
    }
    d_decoder_p->d_currentNode_p = d_parent_p;
    --d_decoder_p->d_depth;
}

inline int BerDecoderNode::readTagHeader()
{
    // The usual header, a one-octet identifier and a one-octet length,
    // read in place when the get area holds it; any other goes the general
    // way, which reads the same octets to the same result.
    std::streambuf* const in = streamBuf();
    const char* const next = BerUtil_GetArea::next(in);
    if (BerUtil_GetArea::end(in) - next >= 2 && d_decoder_p->d_depth <= d_decoder_p->d_maxDepth &&
        d_decoder_p->d_traceLevel <= 0) {
        const int identifier = static_cast<unsigned char>(next[0]);
        const int length = static_cast<unsigned char>(next[1]);
        if ((identifier & 0x1F) != 0x1F && length <= 0x80) {
            d_tagClass = identifier & 0xC0;
            d_tagType = identifier & 0x20;
            d_tagNumber = identifier & 0x1F;
            d_expectedLength = length == 0x80 ? BerConstants::INDEFINITE_LENGTH : length;
            BerUtil_GetArea::consume(in, 2);
            BerUtil::addConsumed(&d_headerOctets, 2);
            return 0;
        }
    }
    return readTagHeaderInGeneral();
}

inline int BerDecoderNode::readTagTrailer()
{
    // The usual trailers, in place: the two end-of-contents octets at hand,
    // or a definite length met; any other goes the general way.
    if (d_decoder_p->d_traceLevel <= 0) {
        if (d_expectedLength == BerConstants::INDEFINITE_LENGTH) {
            std::streambuf* const in = streamBuf();
            const char* const next = BerUtil_GetArea::next(in);
            if (BerUtil_GetArea::end(in) - next >= 2 && next[0] == 0 && next[1] == 0) {
                BerUtil_GetArea::consume(in, 2);
                BerUtil::addConsumed(&d_tailOctets, 2);
                return 0;
            }
        }
        else if (d_bodyOctets == d_expectedLength) {
            return 0;
        }
    }
    return readTagTrailerInGeneral();
}

inline bool BerDecoderNode::hasMore()
{
    if (d_expectedLength >= 0) {
        return d_bodyOctets < d_expectedLength;
    }
    // Looked at, not consumed; the end of input is not 0 either, so the
    // next read reports it.
    return streamBuf()->sgetc() != 0;
}

// ---- templates ----

template <class T>
int BerDecoder::decode(std::streambuf* streamBuf, T* value)
{
    const BerDecoderOptions defaults;
    begin(streamBuf, &defaults);
    if constexpr (!BerDynamicValue<T>::k_DYNAMIC) {
        CodecValueUtil::reset(value);
    }
    int rc = 0;
    {
        BerDecoderNode node(this);
        rc = node.readTagHeader();
        if (rc == 0) {
            int alternative = -1;
            int tagNumber = 0;
            if constexpr (BerDynamicValue<T>::k_DYNAMIC) {
                tagNumber = BerDynamicValue<T>::universalTagNumber(*value, false, &alternative);
            }
            else {
                tagNumber = BerTypeTag::universalTagNumber<T>(FormattingMode::DEFAULT, false,
                                                              &alternative);
            }
            if (node.tagClass() != BerConstants::UNIVERSAL) {
                rc = node.logError("Expected UNIVERSAL tag class");
            }
            else if (node.tagNumber() != tagNumber && node.tagNumber() != alternative) {
                rc = node.logError("Unexpected tag number");
            }
            else {
                rc = node.decodeValue(value);
            }
        }
        if (rc == 0) {
            rc = node.readTagTrailer();
        }
    }
    end();
    return rc;
}

template <class DECODE_NODE>
int BerDecoder::decodeDynamic(std::streambuf* streamBuf, DECODE_NODE&& decodeNode)
{
    const BerDecoderOptions defaults;
    begin(streamBuf, &defaults);
    int rc = 0;
    {
        BerDecoderNode node(this);
        rc = node.readTagHeader();
        if (rc == 0) {
            rc = decodeNode(node);
        }
        if (rc == 0) {
            rc = node.readTagTrailer();
        }
    }
    end();
    return rc;
}

template <class T>
int BerDecoderNode::decodeValue(T* value)
{
    if constexpr (BerDynamicValue<T>::k_DYNAMIC) {
        return BerDynamicValue<T>::decodeValue(*this, value);
    }
    else {
        return decodeStatic(value);
    }
}

template <class T>
int BerDecoderNode::decodeStatic(T* value)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_SEQUENCE) {
        return decodeSequence(value);
    }
    else if constexpr (category == CodecCategory::e_CHOICE) {
        return decodeChoice(value);
    }
    else if constexpr (category == CodecCategory::e_ARRAY) {
        return decodeArray(value);
    }
    else if constexpr (category == CodecCategory::e_NULLABLE) {
        return decodeNullable(value);
    }
    else if constexpr (category == CodecCategory::e_ENUMERATION) {
        if (d_tagType != BerConstants::PRIMITIVE) {
            return logError("Expected PRIMITIVE tag type for simple type");
        }
        int number = 0;
        if (BerUtil::getIntegerValue(streamBuf(), &number, d_expectedLength, &d_bodyOctets) !=
            0) {
            return logError("Error reading value for simple type");
        }
        if (EnumerationTraits<T>::fromInt(value, number) != 0) {
            return logError("Error converting enumeration value");
        }
        return 0;
    }
    else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
        using Base = typename T::BaseType;
        // Starts from the current value, so that an empty string read under
        // DefaultEmptyStrings keeps it. A string is read on the value's own
        // allocator, so that storing it moves it instead of copying it.
        auto makeBase = [&]() {
            if constexpr (requires { value->toBaseValue().get_allocator(); }) {
                return Base(value->toBaseValue(), value->toBaseValue().get_allocator());
            }
            else if constexpr (k_USES_ALLOCATOR<Base>) {
                return Base(value->toBaseValue(), allocator());
            }
            else {
                return Base(value->toBaseValue());
            }
        };
        Base base = makeBase();
        const int rc = decodeValue(&base);
        if (rc != 0) {
            return rc;
        }
        if (value->fromBaseValue(std::move(base)) != 0) {
            return logError("Error converting from base type for customized");
        }
        return 0;
    }
    else if constexpr (SimpleTypeTraits<T>::k_KIND == SimpleKind::e_BYTES) {
        return decodeBytes(value);
    }
    else {
        return decodeSimple(value);
    }
}

template <class T>
int BerDecoderNode::decodeSequence(T* value)
{
    if (d_tagType != BerConstants::CONSTRUCTED) {
        return logError("Expected CONSTRUCTED tag type for sequence");
    }
    while (hasMore()) {
        BerDecoderNode member(d_decoder_p);
        int rc = member.readTagHeader();
        if (rc != 0) {
            return rc;
        }
        if (member.d_tagClass != BerConstants::CONTEXT) {
            return member.logError("Expected CONTEXT tag class inside sequence");
        }
        const MemberInfo* info = T::findMemberInfo(member.d_tagNumber);
        if (info) {
            member.d_formattingMode = info->d_formattingMode;
            member.d_fieldName_p = info->d_name_p;
            rc = value->visitMember(
                [&member](auto& field, const MemberInfo&) -> int {
                    return member.decodeValue(&field);
                },
                member.d_tagNumber);
        }
        else {
            rc = member.skipField();
            if (rc == 0 || usesPlatformCodecRules<T>()) {
                countSkipped();
            }
        }
        if (rc != 0) {
            return rc;
        }
        rc = member.readTagTrailer();
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

template <class T>
int BerDecoderNode::decodeChoice(T* value)
{
    if (d_tagType != BerConstants::CONSTRUCTED) {
        return logError("Expected CONSTRUCTED tag type for choice");
    }
    if (d_formattingMode & FormattingMode::UNTAGGED) {
        return hasMore() ? decodeSelection(value) : 0;
    }
    BerDecoderNode wrapper(d_decoder_p);
    int rc = wrapper.readTagHeader();
    if (rc != 0) {
        return rc;
    }
    if (wrapper.d_tagClass != BerConstants::CONTEXT) {
        return wrapper.logError("Expected CONTEXT tag class for tagged choice");
    }
    if (wrapper.d_tagType != BerConstants::CONSTRUCTED) {
        return wrapper.logError("Expected CONSTRUCTED tag type for tagged choice");
    }
    if (wrapper.d_tagNumber != 0) {
        return wrapper.logError("Expected 0 as a tag number for tagged choice");
    }
    if (wrapper.hasMore()) {
        rc = wrapper.decodeSelection(value);
        if (rc != 0) {
            return rc;
        }
    }
    return wrapper.readTagTrailer();
}

template <class T>
int BerDecoderNode::decodeSelection(T* value)
{
    BerDecoderNode selection(d_decoder_p);
    int rc = selection.readTagHeader();
    if (rc != 0) {
        return rc;
    }
    if (selection.d_tagClass != BerConstants::CONTEXT) {
        return selection.logError("Expected CONTEXT tag class for internal choice");
    }
    const SelectionInfo* info = T::lookupSelectionInfo(selection.d_tagNumber);
    if (!info) {
        rc = selection.skipField();
        if (rc != 0) {
            return rc;
        }
        countSkipped();
    }
    else {
        if (value->makeSelection(selection.d_tagNumber) != 0) {
            return selection.logError("Unable to make choice selection");
        }
        selection.d_formattingMode = info->d_formattingMode;
        selection.d_fieldName_p = info->d_name_p;
        rc = value->visitSelection([&selection](auto& held, const SelectionInfo&) -> int {
            return selection.decodeValue(&held);
        });
        if (rc != 0) {
            return rc;
        }
    }
    return selection.readTagTrailer();
}

inline int BerDecoderNode::checkUniversalTag(int tagNumber, int alternative)
{
    if (d_tagClass != BerConstants::UNIVERSAL) {
        return logError("Expected UNIVERSAL tag class");
    }
    if (d_tagNumber != tagNumber && d_tagNumber != alternative) {
        return logError("Unexpected tag number");
    }
    return 0;
}

template <class E, class A>
int BerDecoderNode::decodeArray(std::vector<E, A>* value)
{
    if (d_tagType != BerConstants::CONSTRUCTED) {
        return logError("Expected CONSTRUCTED tag class for array");
    }
    const int maxSize = options().maxSequenceSize();
    // Every element is read in this node's formatting mode, so its expected
    // tag is the same for all.
    int alternativeTag = -1;
    const int elementTag =
        BerTypeTag::universalTagNumber<E>(d_formattingMode, false, &alternativeTag);
    if constexpr (std::is_integral_v<E>) {
        if constexpr (SimpleTypeTraits<E>::k_KIND == SimpleKind::e_INTEGER) {
            readIntegersInPlace(value, elementTag, alternativeTag);
        }
    }
    if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
        // Under a definite length, room for the elements whose octets are
        // already at hand, counted from their headers, so that one
        // allocation holds them all and an announced length alone
        // allocates nothing. Under the indefinite length the array grows
        // as it is read (see readIntegersInPlace for why).
        if (value->empty() && d_expectedLength >= 0) {
            const int count = countSimpleElementsAtHand(maxSize);
            if (count > 1) {
                value->reserve(static_cast<std::size_t>(count));
            }
        }
    }
    while (hasMore()) {
        if (value->size() >= static_cast<std::size_t>(maxSize > 0 ? maxSize : 0)) {
            return logError("Array size exceeds the limit");
        }
        int elementFailed = 0;
        if constexpr (usesPlatformCodecRules<E>()) {
            // The element exists before its header is read, and any failure
            // of its header, tag, contents or trailer fails the element.
            E& item = CodecValueUtil::appendDefault(value);
            BerDecoderNode element(d_decoder_p);
            elementFailed = element.readTagHeader();
            if (elementFailed == 0) {
                elementFailed = element.checkUniversalTag(elementTag, alternativeTag);
            }
            if (elementFailed == 0) {
                elementFailed = element.decodeValue(&item);
            }
            if (elementFailed == 0) {
                elementFailed = element.readTagTrailer();
            }
        }
        else {
            BerDecoderNode element(d_decoder_p);
            int rc = element.readTagHeader();
            if (rc == 0) {
                rc = element.checkUniversalTag(elementTag, alternativeTag);
            }
            if (rc != 0) {
                return rc;
            }
            if constexpr (std::is_same_v<E, bool>) {
                bool item = false;
                elementFailed = element.decodeValue(&item);
                value->push_back(item);
            }
            else {
                elementFailed = element.decodeValue(&CodecValueUtil::appendDefault(value));
            }
            if (elementFailed == 0) {
                rc = element.readTagTrailer();
                if (rc != 0) {
                    return rc;
                }
            }
        }
        if (elementFailed != 0) {
            return logError("Error in decoding array element");
        }
    }
    return 0;
}

template <class E, class A>
void BerDecoderNode::readIntegersInPlace(std::vector<E, A>* value, int tag, int alternative)
{
    // Each element read here is one that the general loop would read to the
    // same value and the same count of octets without a word logged: a
    // universal primitive integer of the expected tag, a one-octet header,
    // contents of 1 to sizeof(E) octets, all in the get area, within the
    // depth and size limits. The first other element is left to it.
    if (d_decoder_p->d_traceLevel > 0 || d_decoder_p->d_depth >= d_decoder_p->d_maxDepth ||
        tag < 0 || tag >= 0x1F || alternative >= 0x1F) {
        return;
    }
    const int maxSize = options().maxSequenceSize();
    const std::size_t limit = static_cast<std::size_t>(maxSize > 0 ? maxSize : 0);
    std::streambuf* const in = streamBuf();
    const char* const end = BerUtil_GetArea::end(in);
    const char* next = BerUtil_GetArea::next(in);
    const char* stored = next;  // the octets before it are consumed
    // The body octets counted here without the cap of `addConsumed`: a
    // count at or past the cap compares with any length as the cap does.
    const std::int64_t expected = d_expectedLength;
    std::int64_t body = d_bodyOctets;
    std::size_t size = value->size();
    // Elements go to the array in batches. A short array grows as
    // push_back grows it; a long one, at its first full batch, reserves the
    // elements counted ahead, so that it is not regrown many times. (Exact
    // room for every short array saves a few allocations per array, but
    // leaves glibc's heap with no free chunk between decodes of a large
    // message, so that it returns the whole top to the system after each
    // one and faults it back in on the next: slower by far on the clock.)
    constexpr int k_BATCH = 32;
    E batch[k_BATCH];
    bool more = true;
    while (more) {
        int inBatch = 0;
        while (inBatch < k_BATCH) {
            if (end - next < 2 || size >= limit ||
                (expected >= 0 ? body >= expected : next[0] == 0)) {
                more = false;
                break;
            }
            // A universal primitive identifier is the tag number itself.
            const int identifier = static_cast<unsigned char>(next[0]);
            const int length = static_cast<unsigned char>(next[1]);
            if ((identifier != tag && identifier != alternative) ||
                static_cast<unsigned>(length - 1) >= sizeof(E) || end - next - 2 < length) {
                more = false;
                break;
            }
            batch[inBatch++] = static_cast<E>(BerUtil::signedFromOctets(next + 2, length));
            ++size;
            next += 2 + length;
            body += 2 + length;
        }
        if (inBatch == 0) {
            break;
        }
        for (std::int64_t left = next - stored; left > 0;) {
            const int step = left < 0x40000000 ? static_cast<int>(left) : 0x40000000;
            BerUtil_GetArea::consume(in, step);
            left -= step;
        }
        stored = next;
        d_bodyOctets = 0;
        BerUtil::addConsumed(&d_bodyOctets, body);
        if (more && value->capacity() - value->size() < static_cast<std::size_t>(inBatch)) {
            const int ahead = countSimpleElementsAtHand(static_cast<int>(limit - size));
            value->reserve(value->size() + static_cast<std::size_t>(inBatch + ahead));
        }
        for (int i = 0; i < inBatch; ++i) {
            value->push_back(batch[i]);
        }
    }
}

template <class T>
int BerDecoderNode::decodeNullable(T* value)
{
    if (!(d_formattingMode & FormattingMode::NILLABLE)) {
        return decodeValue(&value->makeDefaultValue());
    }
    if (d_tagType != BerConstants::CONSTRUCTED) {
        return logError("Expected CONSTRUCTED tag type for nullable");
    }
    if (!hasMore()) {
        value->reset();
        return 0;
    }
    BerDecoderNode inner(d_decoder_p);
    int rc = inner.readTagHeader();
    if (rc != 0) {
        return rc;
    }
    if (inner.d_tagClass != BerConstants::CONTEXT) {
        return inner.logError("Expected CONTEXT tag class for inner nillable");
    }
    if (inner.d_tagNumber != 0) {
        return inner.logError("Expected 0 as tag number for inner nillable");
    }
    rc = inner.decodeValue(&value->makeDefaultValue());
    if (rc != 0) {
        return rc;
    }
    return inner.readTagTrailer();
}

template <class A>
int BerDecoderNode::decodeBytes(std::vector<char, A>* value)
{
    if (d_tagType == BerConstants::PRIMITIVE) {
        if (d_expectedLength < 0) {
            return logError("'vector<char>' with indefinite length is not supported at this time");
        }
        if (d_expectedLength > options().maxSequenceSize()) {
            return logError("'vector<char>' length more than limit");
        }
        value->clear();
        if (BerUtil::appendBytes(streamBuf(), value, d_expectedLength, &d_bodyOctets) != 0) {
            return logError("Stream error while reading 'vector<char>'");
        }
        return 0;
    }
    if (d_tagType == BerConstants::CONSTRUCTED) {
        return decodeArray(value);
    }
    return logError("Expected PRIMITIVE or CONSTRUCTED tag class for vector<char>");
}

template <class T>
int BerDecoderNode::decodeSimple(T* value)
{
    constexpr SimpleKind kind = SimpleTypeTraits<T>::k_KIND;
    if constexpr (kind == SimpleKind::e_DECIMAL64) {
        (void)value;
        return noBerForm();
    }
    else {
        if (d_tagType != BerConstants::PRIMITIVE) {
            return logError("Expected PRIMITIVE tag type for simple type");
        }
        int rc = 0;
        if constexpr (kind == SimpleKind::e_INTEGER) {
            rc = BerUtil::getIntegerValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
        }
        else if constexpr (kind == SimpleKind::e_STRING) {
            rc = BerUtil::getStringValue(streamBuf(), value, d_expectedLength, &options(),
                                         &d_bodyOctets);
        }
        else if constexpr (kind == SimpleKind::e_CHAR) {
            if (FormattingMode::form(d_formattingMode) == FormattingMode::TEXT) {
                rc = d_expectedLength == 1
                         ? BerUtil::getCharValue(streamBuf(), value, 1, &d_bodyOctets)
                         : -1;
            }
            else {
                rc = readContents(value);
            }
        }
        else {
            rc = readContents(value);
        }
        if (rc != 0) {
            return logError("Error reading value for simple type");
        }
        return 0;
    }
}

}  // namespace qvlink::foundation

#endif
