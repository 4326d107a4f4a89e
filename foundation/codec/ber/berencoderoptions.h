#ifndef FOUNDATION_CODEC_BER_BERENCODEROPTIONS_H
#define FOUNDATION_CODEC_BER_BERENCODEROPTIONS_H

// The options of the BER encoder. The record is itself a codec-visible
// sequence, so that it can be printed, compared and encoded like any
// message. Only the precision and the three array, date and choice flags
// change the encoder's output; the trace level and the version conformance
// are carried along.

#include <ostream>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/typecontract.h"

namespace qvlink::foundation {

class BerEncoderOptions : public SequenceContract<BerEncoderOptions> {
  public:
    static constexpr char TYPE_NAME[] = "BerEncoderOptions";

    enum {
        ATTRIBUTE_ID_TRACE_LEVEL = 0,
        ATTRIBUTE_ID_ORVEL_VERSION_CONFORMANCE = 1,
        ATTRIBUTE_ID_ENCODE_EMPTY_ARRAYS = 2,
        ATTRIBUTE_ID_ENCODE_DATE_AND_TIME_TYPES_AS_BINARY = 3,
        ATTRIBUTE_ID_DATETIME_FRACTIONAL_SECOND_PRECISION = 4,
        ATTRIBUTE_ID_DISABLE_UNSELECTED_CHOICE_ENCODING = 5,
    };

    static constexpr int NUM_MEMBERS = 6;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "TraceLevel", 10, "", FormattingMode::DEC},
        {1, "OrvelVersionConformance", 23, "", FormattingMode::DEC},
        {2, "EncodeEmptyArrays", 17, "", FormattingMode::TEXT},
        {3, "EncodeDateAndTimeTypesAsBinary", 30, "", FormattingMode::TEXT},
        {4, "DatetimeFractionalSecondPrecision", 33, "", FormattingMode::DEC},
        {5, "DisableUnselectedChoiceEncoding", 31, "", FormattingMode::TEXT},
    };

    BerEncoderOptions() = default;

    // Restores the defaults.
    void reset() { *this = BerEncoderOptions(); }

    int datetimeFractionalSecondPrecision() const { return d_datetimeFractionalSecondPrecision; }
    int traceLevel() const { return d_traceLevel; }
    int orvelVersionConformance() const { return d_orvelVersionConformance; }
    bool encodeEmptyArrays() const { return d_encodeEmptyArrays; }
    bool encodeDateAndTimeTypesAsBinary() const { return d_encodeDateAndTimeTypesAsBinary; }
    bool disableUnselectedChoiceEncoding() const { return d_disableUnselectedChoiceEncoding; }

    void setDatetimeFractionalSecondPrecision(int value)
    {
        d_datetimeFractionalSecondPrecision = value;
    }
    void setTraceLevel(int value) { d_traceLevel = value; }
    void setOrvelVersionConformance(int value) { d_orvelVersionConformance = value; }
    void setEncodeEmptyArrays(bool value) { d_encodeEmptyArrays = value; }
    void setEncodeDateAndTimeTypesAsBinary(bool value) { d_encodeDateAndTimeTypesAsBinary = value; }
    void setDisableUnselectedChoiceEncoding(bool value)
    {
        d_disableUnselectedChoiceEncoding = value;
    }

    // The members in member order (the traversal contract).
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.d_traceLevel, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_orvelVersionConformance, MEMBER_INFO[1])) != 0 ||
            (rc = f(self.d_encodeEmptyArrays, MEMBER_INFO[2])) != 0 ||
            (rc = f(self.d_encodeDateAndTimeTypesAsBinary, MEMBER_INFO[3])) != 0 ||
            (rc = f(self.d_datetimeFractionalSecondPrecision, MEMBER_INFO[4])) != 0 ||
            (rc = f(self.d_disableUnselectedChoiceEncoding, MEMBER_INFO[5])) != 0) {
            return rc;
        }
        return 0;
    }

    // A bracketed list of "name = value" entries, one per member in member
    // order, labelled by the member name with its first letter in lower case.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    friend bool operator==(const BerEncoderOptions& lhs, const BerEncoderOptions& rhs) = default;

  private:
    int d_datetimeFractionalSecondPrecision = 3;
    int d_traceLevel = 0;
    int d_orvelVersionConformance = 10500;
    bool d_encodeEmptyArrays = true;
    bool d_encodeDateAndTimeTypesAsBinary = false;
    bool d_disableUnselectedChoiceEncoding = false;
};

std::ostream& operator<<(std::ostream& stream, const BerEncoderOptions& options);

}  // namespace qvlink::foundation

#endif
