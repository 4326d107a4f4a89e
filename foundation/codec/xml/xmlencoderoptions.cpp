/*
 * Builds, copies, resets and compares a record of XML encoder settings. The three strings are the
 * fields that take an allocator; the other thirteen are plain numbers, flags, one enumerator and
 * nullable integers. Copying, assignment and comparison each name every field by hand, and reset()
 * repeats the defaults declared in the class. A new setting therefore has to be added in all four
 * places as well as in the class itself.
 */
#include "foundation/codec/xml/xmlencoderoptions.h"

namespace qvlink::foundation {

// Fields missing from this list take the initializers written in the class, such as 4 spaces per
// level and wrap column 80.
EncoderOptions::EncoderOptions(Allocator* allocator)
: d_objectNamespace(AllocatorDefaults::choose(allocator))
, d_schemaLocation(AllocatorDefaults::choose(allocator))
, d_tag(AllocatorDefaults::choose(allocator))
{
}

// The copy's strings use the allocator chosen from the argument, not one taken from `other`. A
// field left out of this list would still compile but get its class default, so a wrap column of
// 100 would be copied as 80.
EncoderOptions::EncoderOptions(const EncoderOptions& other, Allocator* allocator)
: d_objectNamespace(other.d_objectNamespace, AllocatorDefaults::choose(allocator))
, d_schemaLocation(other.d_schemaLocation, AllocatorDefaults::choose(allocator))
, d_tag(other.d_tag, AllocatorDefaults::choose(allocator))
, d_formattingMode(other.d_formattingMode)
, d_initialIndentLevel(other.d_initialIndentLevel)
, d_spacesPerLevel(other.d_spacesPerLevel)
, d_wrapColumn(other.d_wrapColumn)
, d_datetimeFractionalSecondPrecision(other.d_datetimeFractionalSecondPrecision)
, d_maxDecimalTotalDigits(other.d_maxDecimalTotalDigits)
, d_maxDecimalFractionDigits(other.d_maxDecimalFractionDigits)
, d_significantDoubleDigits(other.d_significantDoubleDigits)
, d_encodingStyle(other.d_encodingStyle)
, d_allowControlCharacters(other.d_allowControlCharacters)
, d_outputXMLHeader(other.d_outputXMLHeader)
, d_outputXSIAlias(other.d_outputXSIAlias)
, d_useZAbbreviationForUtc(other.d_useZAbbreviationForUtc)
{
}

EncoderOptions& EncoderOptions::operator=(const EncoderOptions& rhs)
{
    if (this != &rhs) {
        // The strings go first because assigning them can allocate. If one throws, the numbers and
        // flags below still hold their old values, while strings already assigned keep the new
        // text.
        d_objectNamespace = rhs.d_objectNamespace;
        d_schemaLocation = rhs.d_schemaLocation;
        d_tag = rhs.d_tag;
        d_formattingMode = rhs.d_formattingMode;
        d_initialIndentLevel = rhs.d_initialIndentLevel;
        d_spacesPerLevel = rhs.d_spacesPerLevel;
        d_wrapColumn = rhs.d_wrapColumn;
        d_datetimeFractionalSecondPrecision = rhs.d_datetimeFractionalSecondPrecision;
        d_maxDecimalTotalDigits = rhs.d_maxDecimalTotalDigits;
        d_maxDecimalFractionDigits = rhs.d_maxDecimalFractionDigits;
        d_significantDoubleDigits = rhs.d_significantDoubleDigits;
        d_encodingStyle = rhs.d_encodingStyle;
        d_allowControlCharacters = rhs.d_allowControlCharacters;
        d_outputXMLHeader = rhs.d_outputXMLHeader;
        d_outputXSIAlias = rhs.d_outputXSIAlias;
        d_useZAbbreviationForUtc = rhs.d_useZAbbreviationForUtc;
    }
    return *this;
}

void EncoderOptions::reset()
{
    d_objectNamespace.clear();
    d_schemaLocation.clear();
    d_tag.clear();
    // These values duplicate the member initializers in the class and must change together with
    // them, or a reset record would differ from a newly constructed one.
    d_formattingMode = 0;
    d_initialIndentLevel = 0;
    d_spacesPerLevel = 4;
    d_wrapColumn = 80;
    d_datetimeFractionalSecondPrecision = 6;
    d_maxDecimalTotalDigits.reset();
    d_maxDecimalFractionDigits.reset();
    d_significantDoubleDigits.reset();
    d_encodingStyle = EncodingStyle::COMPACT;
    d_allowControlCharacters = false;
    d_outputXMLHeader = true;
    d_outputXSIAlias = true;
    d_useZAbbreviationForUtc = false;
}

bool operator==(const EncoderOptions& lhs, const EncoderOptions& rhs)
{
    // Fields count even when the chosen style may not use them: two COMPACT records with wrap
    // columns 80 and 100 are unequal. Allocators are not compared.
    return lhs.d_objectNamespace == rhs.d_objectNamespace &&
           lhs.d_schemaLocation == rhs.d_schemaLocation && lhs.d_tag == rhs.d_tag &&
           lhs.d_formattingMode == rhs.d_formattingMode &&
           lhs.d_initialIndentLevel == rhs.d_initialIndentLevel &&
           lhs.d_spacesPerLevel == rhs.d_spacesPerLevel && lhs.d_wrapColumn == rhs.d_wrapColumn &&
           lhs.d_datetimeFractionalSecondPrecision == rhs.d_datetimeFractionalSecondPrecision &&
           lhs.d_maxDecimalTotalDigits == rhs.d_maxDecimalTotalDigits &&
           lhs.d_maxDecimalFractionDigits == rhs.d_maxDecimalFractionDigits &&
           lhs.d_significantDoubleDigits == rhs.d_significantDoubleDigits &&
           lhs.d_encodingStyle == rhs.d_encodingStyle &&
           lhs.d_allowControlCharacters == rhs.d_allowControlCharacters &&
           lhs.d_outputXMLHeader == rhs.d_outputXMLHeader &&
           lhs.d_outputXSIAlias == rhs.d_outputXSIAlias &&
           lhs.d_useZAbbreviationForUtc == rhs.d_useZAbbreviationForUtc;
}

}  // namespace qvlink::foundation
