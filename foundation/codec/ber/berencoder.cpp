/*
 * Supplies the non-template part of the encoder: the setup and teardown around one encoding, the
 * error log, and the functions that write tags and primitive contents. begin must run first,
 * because it sets the stream buffer and the options in force that the writers use, and end drops
 * both. The writers hand the work to BerUtil and return its status, where non-zero means failure.
 * The log and severity outlive end, so they can be read until the next begin.
 */
#include "foundation/codec/ber/berencoder.h"

#include <limits>

namespace qvlink::foundation {

BerEncoder::BerEncoder(const BerEncoderOptions* options, Allocator* allocator)
: d_options_p(options)
, d_allocator_p(AllocatorDefaults::choose(allocator))
, d_log(d_allocator_p)
{
}

BerEncoder::~BerEncoder() = default;

std::string_view BerEncoder::loggedMessages() const
{
    return d_log.text();
}

std::ostream& BerEncoder::logStream()
{
    return d_log.stream();
}

// Builds one line per error. At depth 2 with name "x" and index 3, it starts with "ERROR: depth=2
// tag=(" and ends with ") name=x[3]". A null name or a negative index leaves out its part.
void BerEncoder::logError(int tagClass, int tagNumber, const char* name, int index)
{
    // Severity is only ever raised here, so a higher level already recorded is kept.
    if (d_severity < e_BER_ERROR) {
        d_severity = e_BER_ERROR;
    }
    std::ostream& stream = logStream();
    stream << "ERROR" << ": depth=" << d_depth << " tag=("
           << BerTagText::classPrefix(tagClass, "?" "?" "?-");
    BerTagText::printNumber(stream, tagClass, tagNumber);
    stream << ")";
    if (name) {
        stream << " name=" << name;
    }
    if (index >= 0) {
        stream << "[" << index << "]";
    }
    stream << "\n";
}

void BerEncoder::begin(std::streambuf* streamBuf, const BerEncoderOptions* defaults)
{
    d_log.clear();
    d_severity = e_BER_SUCCESS;
    d_depth = 0;
    d_streamBuf_p = streamBuf;
    // Options given at construction win over the defaults. Only the pointer is kept, so the chosen
    // object must live until end.
    d_current_p = d_options_p ? d_options_p : defaults;
}

void BerEncoder::end()
{
    // Flushes before the pointer is cleared; calling this without a preceding begin would
    // dereference null.
    d_streamBuf_p->pubsync();
    d_streamBuf_p = nullptr;
    d_current_p = nullptr;
}

// The indefinite form lets contents be written without knowing their size beforehand. BER then
// requires end-of-contents octets after the last element, and this function does not write them.
int BerEncoder::putConstructedHeader(int tagClass, int tagNumber)
{
    if (BerUtil::putIdentifierOctets(d_streamBuf_p, tagClass, BerConstants::CONSTRUCTED,
                                     tagNumber) != 0) {
        return -1;
    }
    return BerUtil::putIndefiniteLengthOctet(d_streamBuf_p);
}

int BerEncoder::encodeEnumerationValue(int tagClass, int tagNumber, int value)
{
    // The value is attempted only once its identifier has been written.
    if (BerUtil::putIdentifierOctets(d_streamBuf_p, tagClass, BerConstants::PRIMITIVE,
                                     tagNumber) != 0) {
        return -1;
    }
    return BerUtil::putIntegerValue(d_streamBuf_p, value);
}

int BerEncoder::putContents(bool value, int)
{
    return BerUtil::putBooleanValue(d_streamBuf_p, value);
}

int BerEncoder::putContents(char value, int formattingMode)
{
    // In TEXT form the character goes out as a string of length 1; any other form uses the
    // separate char encoding.
    if (FormattingMode::form(formattingMode) == FormattingMode::TEXT) {
        return BerUtil::putStringValue(d_streamBuf_p, &value, 1);
    }
    return BerUtil::putCharValue(d_streamBuf_p, value);
}

int BerEncoder::putContents(float value, int)
{
    return BerUtil::putFloatValue(d_streamBuf_p, value);
}

int BerEncoder::putContents(double value, int)
{
    return BerUtil::putDoubleValue(d_streamBuf_p, value);
}

int BerEncoder::putContents(const Date& value, int)
{
    return BerUtil::putDateValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putContents(const DateTz& value, int)
{
    return BerUtil::putDateTzValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putContents(const Time& value, int)
{
    return BerUtil::putTimeValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putContents(const TimeTz& value, int)
{
    return BerUtil::putTimeTzValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putContents(const Datetime& value, int)
{
    return BerUtil::putDatetimeValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putContents(const DatetimeTz& value, int)
{
    return BerUtil::putDatetimeTzValue(d_streamBuf_p, value, d_current_p);
}

int BerEncoder::putBytes(const char* data, std::size_t length)
{
    // BerUtil takes an int length, so a larger size is refused before the cast could change it,
    // and no contents are written.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    return BerUtil::putStringValue(d_streamBuf_p, data, static_cast<int>(length));
}

}  // namespace qvlink::foundation
