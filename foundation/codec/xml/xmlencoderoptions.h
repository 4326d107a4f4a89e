/*
 * Declares a record of sixteen encoder settings together with the static tables that describe it
 * to generic codec code. Callers fill the record through setters, or through writable references
 * for the nullable limits, and read it back through const accessors. Generic code instead calls
 * forEachMember, which hands each field and its MemberInfo entry to a functor. Ids, table rows and
 * traversal order all have to agree, since nothing here checks them against each other.
 */
#ifndef FOUNDATION_CODEC_XML_XMLENCODEROPTIONS_H
#define FOUNDATION_CODEC_XML_XMLENCODEROPTIONS_H

// `EncoderOptions`: how the XML encoder lays a document out (compact on one
// line, or pretty with indentation and a wrap column), which namespace,
// schema location and root tag it writes, and the limits it applies when it
// prints doubles and times. The record is itself a codec-visible sequence.
//
// `EncodingStyle`: COMPACT (0) or PRETTY (1).

#include <string>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/codec/typecontract.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

// The wrapper exists so that the enumerators can carry a table of names. Each row holds the value,
// its name and the length of that name, for example 7 for "COMPACT". A new enumerator needs a row
// and a larger NUM_ENUM_VALUES.
struct EncodingStyle : EnumerationContract<EncodingStyle> {
    enum Value { COMPACT = 0, PRETTY = 1 };
    static constexpr int NUM_ENUM_VALUES = 2;
    static constexpr EnumValueInfo ENUM_VALUE_INFO[NUM_ENUM_VALUES] = {
        {COMPACT, "COMPACT", 7, ""},
        {PRETTY, "PRETTY", 6, ""},
    };
    // Since Value is nested in this struct, argument-dependent lookup finds this friend from a
    // bare Value. Its return type leads from the enumerator type back to the struct that holds the
    // table.
    friend EncodingStyle codecEnumerationOf(Value);
};

class EncoderOptions : public SequenceContract<EncoderOptions> {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    static constexpr char TYPE_NAME[] = "EncoderOptions";

    // Each id equals the index of the member's row in MEMBER_INFO and its place in forEachMember.
    // The order differs from that of the data members: the fractional second precision is declared
    // before the decimal limits but has id 14.
    enum {
        ATTRIBUTE_ID_OBJECT_NAMESPACE = 0,
        ATTRIBUTE_ID_SCHEMA_LOCATION = 1,
        ATTRIBUTE_ID_TAG = 2,
        ATTRIBUTE_ID_FORMATTING_MODE = 3,
        ATTRIBUTE_ID_INITIAL_INDENT_LEVEL = 4,
        ATTRIBUTE_ID_SPACES_PER_LEVEL = 5,
        ATTRIBUTE_ID_WRAP_COLUMN = 6,
        ATTRIBUTE_ID_MAX_DECIMAL_TOTAL_DIGITS = 7,
        ATTRIBUTE_ID_MAX_DECIMAL_FRACTION_DIGITS = 8,
        ATTRIBUTE_ID_SIGNIFICANT_DOUBLE_DIGITS = 9,
        ATTRIBUTE_ID_ENCODING_STYLE = 10,
        ATTRIBUTE_ID_ALLOW_CONTROL_CHARACTERS = 11,
        ATTRIBUTE_ID_OUTPUT_X_M_L_HEADER = 12,
        ATTRIBUTE_ID_OUTPUT_X_S_I_ALIAS = 13,
        ATTRIBUTE_ID_DATETIME_FRACTIONAL_SECOND_PRECISION = 14,
        ATTRIBUTE_ID_USE_Z_ABBREVIATION_FOR_UTC = 15,
    };

    static constexpr int NUM_MEMBERS = 16;
    // The number after each name is its length without the terminator, so renaming a member means
    // recounting: "Tag" is 3 and "WrapColumn" is 10. The first column must stay equal to the row's
    // index, because forEachMember picks rows by position.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "ObjectNamespace", 15, "", FormattingMode::TEXT},
        {1, "SchemaLocation", 14, "", FormattingMode::TEXT},
        {2, "Tag", 3, "", FormattingMode::TEXT},
        {3, "FormattingMode", 14, "", FormattingMode::DEC},
        {4, "InitialIndentLevel", 18, "", FormattingMode::DEC},
        {5, "SpacesPerLevel", 14, "", FormattingMode::DEC},
        {6, "WrapColumn", 10, "", FormattingMode::DEC},
        {7, "MaxDecimalTotalDigits", 21, "", FormattingMode::DEC},
        {8, "MaxDecimalFractionDigits", 24, "", FormattingMode::DEC},
        {9, "SignificantDoubleDigits", 23, "", FormattingMode::DEC},
        {10, "EncodingStyle", 13, "", FormattingMode::DEFAULT},
        {11, "AllowControlCharacters", 22, "", FormattingMode::TEXT},
        {12, "OutputXMLHeader", 15, "", FormattingMode::TEXT},
        {13, "OutputXSIAlias", 14, "", FormattingMode::TEXT},
        {14, "DatetimeFractionalSecondPrecision", 33, "", FormattingMode::DEC},
        {15, "UseZAbbreviationForUtc", 22, "", FormattingMode::TEXT},
    };

    // The default argument makes this the default constructor too, and `explicit` keeps an
    // Allocator pointer from converting silently into an options record.
    explicit EncoderOptions(Allocator* allocator = nullptr);
    // With its second argument defaulted this is still the copy constructor, so a plain copy
    // passes a null allocator and does not ask the source for its own.
    EncoderOptions(const EncoderOptions& other, Allocator* allocator = nullptr);
    EncoderOptions& operator=(const EncoderOptions& rhs);

    // Restores the defaults (the strings keep their allocator).
    void reset();

    // The string and nullable accessors return references into the record, so they show later
    // changes and must not outlive it.
    const String& objectNamespace() const { return d_objectNamespace; }
    const String& schemaLocation() const { return d_schemaLocation; }
    const String& tag() const { return d_tag; }
    int formattingMode() const { return d_formattingMode; }
    int initialIndentLevel() const { return d_initialIndentLevel; }
    int spacesPerLevel() const { return d_spacesPerLevel; }
    int wrapColumn() const { return d_wrapColumn; }
    int datetimeFractionalSecondPrecision() const { return d_datetimeFractionalSecondPrecision; }
    const NullableValue<int>& maxDecimalTotalDigits() const { return d_maxDecimalTotalDigits; }
    const NullableValue<int>& maxDecimalFractionDigits() const
    {
        return d_maxDecimalFractionDigits;
    }
    const NullableValue<int>& significantDoubleDigits() const { return d_significantDoubleDigits; }
    EncodingStyle::Value encodingStyle() const { return d_encodingStyle; }
    bool allowControlCharacters() const { return d_allowControlCharacters; }
    bool outputXMLHeader() const { return d_outputXMLHeader; }
    bool outputXSIAlias() const { return d_outputXSIAlias; }
    bool useZAbbreviationForUtc() const { return d_useZAbbreviationForUtc; }

    // The three text setters need a non-null, null-terminated string. The characters are copied,
    // so the caller's buffer may go away afterwards.
    void setObjectNamespace(const char* value) { d_objectNamespace = value; }
    void setSchemaLocation(const char* value) { d_schemaLocation = value; }
    void setTag(const char* value) { d_tag = value; }
    // The numeric setters store what they are given without a range check; a negative indent or
    // wrap column is kept as is.
    void setFormattingMode(int value) { d_formattingMode = value; }
    void setInitialIndentLevel(int value) { d_initialIndentLevel = value; }
    void setSpacesPerLevel(int value) { d_spacesPerLevel = value; }
    void setWrapColumn(int value) { d_wrapColumn = value; }
    void setDatetimeFractionalSecondPrecision(int value)
    {
        d_datetimeFractionalSecondPrecision = value;
    }
    // The nullable limits have no setters. On a non-const record these overloads are chosen and
    // return the field itself, so the caller can set a limit or clear it in place.
    NullableValue<int>& maxDecimalTotalDigits() { return d_maxDecimalTotalDigits; }
    NullableValue<int>& maxDecimalFractionDigits() { return d_maxDecimalFractionDigits; }
    NullableValue<int>& significantDoubleDigits() { return d_significantDoubleDigits; }
    void setEncodingStyle(EncodingStyle::Value value) { d_encodingStyle = value; }
    void setAllowControlCharacters(bool value) { d_allowControlCharacters = value; }
    void setOutputXMLHeader(bool value) { d_outputXMLHeader = value; }
    void setOutputXSIAlias(bool value) { d_outputXSIAlias = value; }
    void setUseZAbbreviationForUtc(bool value) { d_useZAbbreviationForUtc = value; }

    // The members in member order (the traversal contract).
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        const MemberInfo* m = MEMBER_INFO;
        // Each assignment yields the functor's result, and `||` stops at the first nonzero one. If
        // the call for m[3] returns 5, members 4 to 15 are not visited and 5 is returned; earlier
        // members keep whatever the functor did to them.
        if ((rc = f(self.d_objectNamespace, m[0])) || (rc = f(self.d_schemaLocation, m[1])) ||
            (rc = f(self.d_tag, m[2])) || (rc = f(self.d_formattingMode, m[3])) ||
            (rc = f(self.d_initialIndentLevel, m[4])) || (rc = f(self.d_spacesPerLevel, m[5])) ||
            (rc = f(self.d_wrapColumn, m[6])) || (rc = f(self.d_maxDecimalTotalDigits, m[7])) ||
            (rc = f(self.d_maxDecimalFractionDigits, m[8])) ||
            (rc = f(self.d_significantDoubleDigits, m[9])) ||
            (rc = f(self.d_encodingStyle, m[10])) ||
            (rc = f(self.d_allowControlCharacters, m[11])) ||
            (rc = f(self.d_outputXMLHeader, m[12])) || (rc = f(self.d_outputXSIAlias, m[13])) ||
            (rc = f(self.d_datetimeFractionalSecondPrecision, m[14])) ||
            (rc = f(self.d_useZAbbreviationForUtc, m[15]))) {
            return rc;
        }
        return 0;
    }

    friend bool operator==(const EncoderOptions& lhs, const EncoderOptions& rhs);

  private:
    String d_objectNamespace;
    String d_schemaLocation;
    String d_tag;
    // These initializers supply the defaults for the allocator constructor, and reset() writes the
    // same values again. The copy constructor overrides them all.
    int d_formattingMode = 0;
    int d_initialIndentLevel = 0;
    int d_spacesPerLevel = 4;
    int d_wrapColumn = 80;
    int d_datetimeFractionalSecondPrecision = 6;
    NullableValue<int> d_maxDecimalTotalDigits;
    NullableValue<int> d_maxDecimalFractionDigits;
    NullableValue<int> d_significantDoubleDigits;
    EncodingStyle::Value d_encodingStyle = EncodingStyle::COMPACT;
    bool d_allowControlCharacters = false;
    bool d_outputXMLHeader = true;
    bool d_outputXSIAlias = true;
    bool d_useZAbbreviationForUtc = false;
};

}  // namespace qvlink::foundation

#endif
