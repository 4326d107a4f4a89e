#ifndef FOUNDATION_CODEC_BER_BERENCODER_H
#define FOUNDATION_CODEC_BER_BERENCODER_H

// `BerEncoder` writes one value of any type that presents the codec
// traversal contract as BER octets into a stream buffer. Constructed
// values (sequences, choices, arrays, nillable wrappers) are written with
// the indefinite length and closed with end-of-contents octets. Sequence
// members and choice selections carry context-specific tags equal to their
// ids; array elements and the top-level value carry universal tags.
//
// A failure makes `encode` return non-zero and leaves the octets written so
// far in the stream buffer; the encoder keeps one line per failed element,
// innermost first, readable through `loggedMessages`. An encoder is used by
// one thread at a time and may be reused.
//
// A value whose shape is known only at run time (`BerDynamicValue`) is
// written through the public pieces below (`encodeValue` of simple values,
// `encodeSequenceWith`, `encodeChoiceWith`, `encodeArrayWith`,
// `encodeNillableWith`, `encodeEnumerationValue`); the generic traversal
// writes its own values through the same pieces, so both give the same
// octets, nesting depths and log lines.

#include <ostream>
#include <streambuf>
#include <string_view>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berdynamicvalue.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/codec/ber/bertypetag.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/codecmessagelog.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class BerEncoder {
  public:
    // Error severities.
    enum { e_BER_SUCCESS = 0, e_BER_ERROR = 2 };

    // Null options mean the default options for each call; the options must
    // outlive the encoder.
    explicit BerEncoder(const BerEncoderOptions* options = nullptr, Allocator* allocator = nullptr);
    ~BerEncoder();
    BerEncoder(const BerEncoder&) = delete;
    BerEncoder& operator=(const BerEncoder&) = delete;

    // Writes `value` at the top level. Returns 0 on success, non-zero on
    // failure. The stream buffer is synchronised at the end.
    template <class T>
    int encode(std::streambuf* streamBuf, const T& value);

    // The lines logged by the last `encode` (empty when none).
    std::string_view loggedMessages() const;
    int worstSeverity() const { return d_severity; }

    // Raises the severity to at least error and logs one line:
    // "ERROR: depth=<depth> tag=(<class prefix><number or name>)", then
    // " name=<name>" when a name is given and "[<index>]" when the index is
    // 0 or more, and a newline.
    void logError(int tagClass, int tagNumber, const char* name = nullptr, int index = -1);

    // ---- pieces for values whose shape is known only at run time ----

    // Writes `value` (any codec-visible or dynamic type) with that class,
    // tag number and formatting mode.
    template <class T>
    int encodeValue(const T& value, int tagClass, int tagNumber, int formattingMode);

    // A constructed element of indefinite length, one level deeper, whose
    // contents `members()` writes (logging each failing member); then the
    // end-of-contents octets.
    template <class MEMBERS>
    int encodeSequenceWith(int tagClass, int tagNumber, MEMBERS&& members);

    // A choice: the constructed element, the CONTEXT 0 wrapper unless the
    // mode is untagged, and, when `selected`, `selection()` one level
    // deeper; without a selection it fails (logged with the choice's class
    // and number) when the options disable unselected choice encoding.
    template <class SELECTION>
    int encodeChoiceWith(int tagClass, int tagNumber, int formattingMode, bool selected,
                         SELECTION&& selection);

    // An array of `count` values: nothing when it is empty and the options
    // do not encode empty arrays; else the constructed element and, one
    // level deeper, `item(index)` for every index (each writing its value
    // under the universal tag `itemTag`); a failing value is logged with
    // its universal tag and then with the array's class, number and index.
    template <class ITEM>
    int encodeArrayWith(int tagClass, int tagNumber, std::size_t count, int itemTag,
                        ITEM&& item);

    // A nillable wrapper: the constructed element, `inner()` (which writes
    // the value under CONTEXT 0) unless `isNull`, the end-of-contents
    // octets.
    template <class INNER>
    int encodeNillableWith(int tagClass, int tagNumber, bool isNull, INNER&& inner);

    // An enumeration's integer form: a primitive identifier and the integer.
    int encodeEnumerationValue(int tagClass, int tagNumber, int value);

    // The options of the current call.
    const BerEncoderOptions& options() const { return *d_current_p; }
    bool binaryDates() const { return d_current_p->encodeDateAndTimeTypesAsBinary(); }

  private:
    template <class T>
    int encodeStatic(const T& value, int tagClass, int tagNumber, int formattingMode);
    template <class T>
    int encodeSequence(const T& value, int tagClass, int tagNumber);
    template <class T>
    int encodeChoice(const T& value, int tagClass, int tagNumber, int formattingMode);
    template <class T, class A>
    int encodeArray(const std::vector<T, A>& value, int tagClass, int tagNumber,
                    int formattingMode);

    // Simple values: the identifier octets, then the length and contents.
    template <class T>
    int encodeSimple(const T& value, int tagClass, int tagNumber, int formattingMode);
    int putConstructedHeader(int tagClass, int tagNumber);

    int putContents(bool value, int formattingMode);
    int putContents(char value, int formattingMode);
    int putContents(float value, int formattingMode);
    int putContents(double value, int formattingMode);
    int putContents(const Date& value, int formattingMode);
    int putContents(const DateTz& value, int formattingMode);
    int putContents(const Time& value, int formattingMode);
    int putContents(const TimeTz& value, int formattingMode);
    int putContents(const Datetime& value, int formattingMode);
    int putContents(const DatetimeTz& value, int formattingMode);
    int putBytes(const char* data, std::size_t length);

    std::ostream& logStream();
    void begin(std::streambuf* streamBuf, const BerEncoderOptions* defaults);
    void end();

    const BerEncoderOptions* d_options_p;
    Allocator* d_allocator_p;
    CodecMessageLog d_log;
    int d_severity = e_BER_SUCCESS;
    std::streambuf* d_streamBuf_p = nullptr;
    int d_depth = 0;
    const BerEncoderOptions* d_current_p = nullptr;  // the options of this call
};

// ---- templates ----

template <class T>
int BerEncoder::encode(std::streambuf* streamBuf, const T& value)
{
    const BerEncoderOptions defaults;
    begin(streamBuf, &defaults);
    int tagNumber = 0;
    if constexpr (BerDynamicValue<T>::k_DYNAMIC) {
        tagNumber = BerDynamicValue<T>::universalTagNumber(value, binaryDates(), nullptr);
    }
    else {
        tagNumber = BerTypeTag::universalTagNumber<T>(FormattingMode::DEFAULT, binaryDates());
    }
    d_depth = 1;
    int rc = encodeValue(value, BerConstants::UNIVERSAL, tagNumber, FormattingMode::DEFAULT);
    if (rc != 0) {
        logError(BerConstants::UNIVERSAL, tagNumber, nullptr, -1);
    }
    end();
    return rc != 0 ? -1 : 0;
}

template <class T>
int BerEncoder::encodeValue(const T& value, int tagClass, int tagNumber, int formattingMode)
{
    if constexpr (BerDynamicValue<T>::k_DYNAMIC) {
        return BerDynamicValue<T>::encodeValue(*this, value, tagClass, tagNumber, formattingMode);
    }
    else {
        return encodeStatic(value, tagClass, tagNumber, formattingMode);
    }
}

template <class T>
int BerEncoder::encodeStatic(const T& value, int tagClass, int tagNumber, int formattingMode)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    if constexpr (category == CodecCategory::e_SEQUENCE) {
        return encodeSequence(value, tagClass, tagNumber);
    }
    else if constexpr (category == CodecCategory::e_CHOICE) {
        return encodeChoice(value, tagClass, tagNumber, formattingMode);
    }
    else if constexpr (category == CodecCategory::e_ARRAY) {
        return encodeArray(value, tagClass, tagNumber, formattingMode);
    }
    else if constexpr (category == CodecCategory::e_NULLABLE) {
        if (!(formattingMode & FormattingMode::NILLABLE)) {
            return value.isNull() ? 0
                                  : encodeValue(value.value(), tagClass, tagNumber, formattingMode);
        }
        // An explicit wrapper, empty for an absent value.
        return encodeNillableWith(tagClass, tagNumber, value.isNull(), [&]() {
            return encodeValue(value.value(), BerConstants::CONTEXT, 0, formattingMode);
        });
    }
    else if constexpr (category == CodecCategory::e_ENUMERATION) {
        return encodeEnumerationValue(tagClass, tagNumber, EnumerationTraits<T>::toInt(value));
    }
    else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
        return encodeValue(value.toBaseValue(), tagClass, tagNumber, formattingMode);
    }
    else {
        return encodeSimple(value, tagClass, tagNumber, formattingMode);
    }
}

template <class T>
int BerEncoder::encodeSequence(const T& value, int tagClass, int tagNumber)
{
    return encodeSequenceWith(tagClass, tagNumber, [&]() {
        return value.readMembers([this](const auto& member, const MemberInfo& info) -> int {
            if (encodeValue(member, BerConstants::CONTEXT, info.d_id, info.d_formattingMode) !=
                0) {
                logError(BerConstants::CONTEXT, info.d_id, info.d_name_p, -1);
                return -1;
            }
            return 0;
        });
    });
}

template <class T>
int BerEncoder::encodeChoice(const T& value, int tagClass, int tagNumber, int formattingMode)
{
    return encodeChoiceWith(
        tagClass, tagNumber, formattingMode, value.selectionId() != T::NO_SELECTION, [&]() {
            return value.readSelection([this](const auto& selection,
                                              const SelectionInfo& info) -> int {
                // Through `this->`: a call that depends on the selection's
                // type alone does not show the capture as used. A failed
                // selection logs its own level, between its member's and
                // the enclosing ones.
                if (this->encodeValue(selection, BerConstants::CONTEXT, info.d_id,
                                      info.d_formattingMode) != 0) {
                    this->logError(BerConstants::CONTEXT, info.d_id, info.d_name_p, -1);
                    return -1;
                }
                return 0;
            });
        });
}

template <class T, class A>
int BerEncoder::encodeArray(const std::vector<T, A>& value, int tagClass, int tagNumber,
                            int formattingMode)
{
    const int elementTag = BerTypeTag::universalTagNumber<T>(formattingMode, binaryDates());
    return encodeArrayWith(tagClass, tagNumber, value.size(), elementTag,
                           [&](std::size_t index) {
                               // Through a copy for vector<bool>, whose
                               // elements are no objects.
                               const T& item = value[index];
                               return encodeValue(item, BerConstants::UNIVERSAL, elementTag,
                                                  formattingMode);
                           });
}

template <class MEMBERS>
int BerEncoder::encodeSequenceWith(int tagClass, int tagNumber, MEMBERS&& members)
{
    ++d_depth;
    int rc = putConstructedHeader(tagClass, tagNumber);
    if (rc == 0) {
        rc = members();
    }
    if (rc == 0) {
        rc = BerUtil::putEndOfContentOctets(d_streamBuf_p);
    }
    --d_depth;
    return rc != 0 ? -1 : 0;
}

template <class SELECTION>
int BerEncoder::encodeChoiceWith(int tagClass, int tagNumber, int formattingMode, bool selected,
                                 SELECTION&& selection)
{
    const bool tagged = !(formattingMode & FormattingMode::UNTAGGED);
    if (putConstructedHeader(tagClass, tagNumber) != 0 ||
        (tagged && putConstructedHeader(BerConstants::CONTEXT, 0) != 0)) {
        return -1;
    }
    if (selected) {
        ++d_depth;
        const int rc = selection();
        --d_depth;
        if (rc != 0) {
            return -1;
        }
    }
    else if (d_current_p->disableUnselectedChoiceEncoding()) {
        logError(tagClass, tagNumber, nullptr, -1);
        return -1;
    }
    if (tagged && BerUtil::putEndOfContentOctets(d_streamBuf_p) != 0) {
        return -1;
    }
    return BerUtil::putEndOfContentOctets(d_streamBuf_p);
}

template <class ITEM>
int BerEncoder::encodeArrayWith(int tagClass, int tagNumber, std::size_t count, int itemTag,
                                ITEM&& item)
{
    if (count == 0 && !d_current_p->encodeEmptyArrays()) {
        return 0;
    }
    if (putConstructedHeader(tagClass, tagNumber) != 0) {
        return -1;
    }
    ++d_depth;
    for (std::size_t index = 0; index < count; ++index) {
        if (item(index) != 0) {
            logError(BerConstants::UNIVERSAL, itemTag, nullptr, -1);
            logError(tagClass, tagNumber, nullptr, static_cast<int>(index));
            --d_depth;
            return -1;
        }
    }
    --d_depth;
    return BerUtil::putEndOfContentOctets(d_streamBuf_p);
}

template <class INNER>
int BerEncoder::encodeNillableWith(int tagClass, int tagNumber, bool isNull, INNER&& inner)
{
    if (putConstructedHeader(tagClass, tagNumber) != 0) {
        return -1;
    }
    if (!isNull && inner() != 0) {
        return -1;
    }
    return BerUtil::putEndOfContentOctets(d_streamBuf_p);
}

template <class T>
int BerEncoder::encodeSimple(const T& value, int tagClass, int tagNumber, int formattingMode)
{
    constexpr SimpleKind kind = SimpleTypeTraits<T>::k_KIND;
    if constexpr (kind == SimpleKind::e_DECIMAL64) {
        // No BER form is defined for decimal values.
        (void)value;
        (void)tagClass;
        (void)tagNumber;
        (void)formattingMode;
        return -1;
    }
    else {
        if (BerUtil::putIdentifierOctets(d_streamBuf_p, tagClass, BerConstants::PRIMITIVE,
                                         tagNumber) != 0) {
            return -1;
        }
        if constexpr (kind == SimpleKind::e_INTEGER) {
            return BerUtil::putIntegerValue(d_streamBuf_p, value);
        }
        else if constexpr (kind == SimpleKind::e_STRING || kind == SimpleKind::e_BYTES) {
            return putBytes(value.data(), value.size());
        }
        else {
            return putContents(value, formattingMode);
        }
    }
}

}  // namespace qvlink::foundation

#endif
