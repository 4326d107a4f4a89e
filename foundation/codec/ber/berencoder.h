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

#include <ostream>
#include <streambuf>
#include <string_view>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/codec/ber/bertypetag.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/codecmessagelog.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/memory/allocator.h"

namespace foundation {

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

  private:
    template <class T>
    int encodeValue(const T& value, int tagClass, int tagNumber, int formattingMode);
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

    bool binaryDates() const { return d_current_p->encodeDateAndTimeTypesAsBinary(); }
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
    const int tagNumber =
        BerTypeTag::universalTagNumber<T>(FormattingMode::DEFAULT, binaryDates());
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
        if (putConstructedHeader(tagClass, tagNumber) != 0) {
            return -1;
        }
        if (!value.isNull() &&
            encodeValue(value.value(), BerConstants::CONTEXT, 0, formattingMode) != 0) {
            return -1;
        }
        return BerUtil::putEndOfContentOctets(d_streamBuf_p);
    }
    else if constexpr (category == CodecCategory::e_ENUMERATION) {
        if (BerUtil::putIdentifierOctets(d_streamBuf_p, tagClass, BerConstants::PRIMITIVE,
                                         tagNumber) != 0) {
            return -1;
        }
        return BerUtil::putIntegerValue(d_streamBuf_p, EnumerationTraits<T>::toInt(value));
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
    ++d_depth;
    int rc = putConstructedHeader(tagClass, tagNumber);
    if (rc == 0) {
        rc = value.readMembers([this](const auto& member, const MemberInfo& info) -> int {
            if (encodeValue(member, BerConstants::CONTEXT, info.d_id, info.d_formattingMode) !=
                0) {
                logError(BerConstants::CONTEXT, info.d_id, info.d_name_p, -1);
                return -1;
            }
            return 0;
        });
    }
    if (rc == 0) {
        rc = BerUtil::putEndOfContentOctets(d_streamBuf_p);
    }
    --d_depth;
    return rc != 0 ? -1 : 0;
}

template <class T>
int BerEncoder::encodeChoice(const T& value, int tagClass, int tagNumber, int formattingMode)
{
    const bool tagged = !(formattingMode & FormattingMode::UNTAGGED);
    if (putConstructedHeader(tagClass, tagNumber) != 0 ||
        (tagged && putConstructedHeader(BerConstants::CONTEXT, 0) != 0)) {
        return -1;
    }
    if (value.selectionId() != T::NO_SELECTION) {
        ++d_depth;
        const int rc = value.readSelection([this](const auto& selection,
                                                  const SelectionInfo& info) -> int {
            // Through `this->`: a call that depends on the selection's type
            // alone does not show the capture as used.
            return this->encodeValue(selection, BerConstants::CONTEXT, info.d_id,
                                     info.d_formattingMode);
        });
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

template <class T, class A>
int BerEncoder::encodeArray(const std::vector<T, A>& value, int tagClass, int tagNumber,
                            int formattingMode)
{
    if (value.empty() && !d_current_p->encodeEmptyArrays()) {
        return 0;
    }
    if (putConstructedHeader(tagClass, tagNumber) != 0) {
        return -1;
    }
    const int elementTag = BerTypeTag::universalTagNumber<T>(formattingMode, binaryDates());
    ++d_depth;
    int index = 0;
    for (const auto& element : value) {
        // Through a copy for vector<bool>, whose elements are no objects.
        const T& item = element;
        if (encodeValue(item, BerConstants::UNIVERSAL, elementTag, formattingMode) != 0) {
            logError(BerConstants::UNIVERSAL, elementTag, nullptr, -1);
            logError(tagClass, tagNumber, nullptr, index);
            --d_depth;
            return -1;
        }
        ++index;
    }
    --d_depth;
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

}  // namespace foundation

#endif
