/*
 * Runs the parts of decoding that do not depend on the value's type: set-up and tear-down of a
 * call, general reading of headers and trailers, skipping and logging. The inline readers take the
 * short forms while tracing is off and fall back to the functions here. Nodes share the decoder's
 * stream, depth and log. Each node counts its own octets and its destructor adds them to the
 * parent, so trailer checks and logged positions depend on inner nodes being destroyed first.
 */
#include "foundation/codec/ber/berdecoder.h"

#include "foundation/system/printer.h"

namespace qvlink::foundation {

// ---- BerDecoder ----

BerDecoder::BerDecoder(const BerDecoderOptions* options, Allocator* allocator)
: d_options_p(options)
, d_allocator_p(AllocatorDefaults::choose(allocator))
, d_log(d_allocator_p)
{
}

BerDecoder::~BerDecoder() = default;

std::string_view BerDecoder::loggedMessages() const
{
    return d_log.text();
}

std::ostream& BerDecoder::logStream()
{
    return d_log.stream();
}

void BerDecoder::begin(std::streambuf* streamBuf, const BerDecoderOptions* defaults)
{
    d_log.clear();
    d_severity = e_BER_SUCCESS;
    d_depth = 0;
    d_skippedCount = 0;
    d_currentNode_p = nullptr;
    d_streamBuf_p = streamBuf;
    // The defaults are a local of the calling decode, so this pointer holds only until end()
    // clears it. The depth limit and trace level are copied for the inline readers, which test
    // them at every node.
    d_current_p = d_options_p ? d_options_p : defaults;
    d_maxDepth = d_current_p->maxDepth();
    d_traceLevel = d_current_p->traceLevel();
}

void BerDecoder::end()
{
    d_streamBuf_p = nullptr;
    d_current_p = nullptr;
}

// ---- BerDecoderNode ----

int BerDecoderNode::skipField()
{
    if (!options().skipUnknownElements()) {
        return logError("Unknown element (skipping is disabled)");
    }
    // A definite length is passed over in one step, without parsing what is nested inside.
    if (d_expectedLength >= 0) {
        if (BerUtil::skipOctets(streamBuf(), d_expectedLength, &d_bodyOctets) != 0) {
            return logError("Error reading stream while skipping field");
        }
        return 0;
    }
    if (d_tagType != BerConstants::CONSTRUCTED) {
        return logError("Only CONSTRUCTED fields with INDEFINITE length can be skipped");
    }
    // Stops before the end-of-contents octets, which the caller's readTagTrailer consumes. Each
    // nested node is destroyed at the end of its round, which adds its octets to this body.
    while (hasMore()) {
        BerDecoderNode nested(d_decoder_p);
        int rc = nested.readTagHeader();
        if (rc == 0) {
            rc = nested.skipField();
        }
        if (rc == 0) {
            rc = nested.readTagTrailer();
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int BerDecoderNode::readTagHeaderInGeneral()
{
    // The constructor has already counted this node: with a limit of 1 the top-level element
    // passes, and one nested in it fails before its octets are read.
    if (d_decoder_p->d_depth > options().maxDepth()) {
        return logError("Max depth exceeded");
    }
    if (BerUtil::getIdentifierOctets(streamBuf(), &d_tagClass, &d_tagType, &d_tagNumber,
                                     &d_headerOctets) != 0) {
        return logError("Error reading BER tag");
    }
    if (BerUtil::getLength(streamBuf(), &d_expectedLength, &d_headerOctets) != 0) {
        return logError("Error reading BER length");
    }
    // Sequence members and selections get their field name after the header is read, so their
    // Enter line lacks it while the Leave line shows it.
    if (options().traceLevel() > 0) {
        trace("Enter ");
    }
    return 0;
}

int BerDecoderNode::readTagTrailerInGeneral()
{
    if (d_expectedLength == BerConstants::INDEFINITE_LENGTH) {
        if (BerUtil::getEndOfContentOctets(streamBuf(), &d_tailOctets) != 0) {
            return logError("Error reading end-of-contents octets");
        }
    }
    else if (d_bodyOctets != d_expectedLength) {
        // Catches both contents left unread and contents that ran past the announced length.
        return logError("Expected length is not equal to consumed length");
    }
    if (options().traceLevel() > 0) {
        trace("Leave ");
    }
    return 0;
}

// Tags are not compared with the expected one, so the result suits reserving capacity, not sizing
// the array.
int BerDecoderNode::countSimpleElementsAtHand(int limit) const
{
    const auto* next =
        reinterpret_cast<const unsigned char*>(BerUtil_GetArea::next(streamBuf()));
    const auto* end = reinterpret_cast<const unsigned char*>(BerUtil_GetArea::end(streamBuf()));
    if (d_expectedLength >= 0) {
        const std::int64_t left =
            d_bodyOctets < d_expectedLength ? d_expectedLength - d_bodyOctets : 0;
        if (end - next > left) {
            end = next + left;
        }
    }
    int count = 0;
    while (count < limit && end - next >= 2) {
        const int identifier = next[0];
        const int length = next[1];
        // Stops at a constructed element, a tag number of several octets, a length not in the
        // short form, the end-of-contents pair, or contents not fully at hand. For 02 01 05 02 02
        // 01 the count is 1: the second element announces two octets and only one is there.
        if ((identifier & 0x20) != 0 || (identifier & 0x1F) == 0x1F || (length & 0x80) != 0 ||
            (identifier == 0 && length == 0) || end - next - 2 < length) {
            break;
        }
        next += 2 + length;
        ++count;
    }
    return count;
}

int BerDecoderNode::logError(const char* message)
{
    if (d_decoder_p->d_severity < BerDecoder::e_BER_ERROR) {
        d_decoder_p->d_severity = BerDecoder::e_BER_ERROR;
    }
    std::ostream& stream = d_decoder_p->logStream();
    stream << "ERROR: " << message << "\n";
    int depth = d_depth;
    for (const BerDecoderNode* node = this; node; node = node->d_parent_p) {
        node->describe(stream, " within ", depth--, false);
    }
    return -1;
}

int BerDecoderNode::noBerForm()
{
    return logError("No BER form for a DECIMAL64 value");
}

void BerDecoderNode::trace(const char* prefix)
{
    describe(d_decoder_p->logStream(), prefix, d_depth, true);
}

void BerDecoderNode::describe(std::ostream& stream, const char* prefix, int depth,
                              bool indent) const
{
    if (indent) {
        const int blanks = 2 * depth;
        PrintUtil::writeBlanks(stream, blanks > 40 ? 40 : blanks);
    }
    // The ancestors' counts leave out children still open, so their sum is where this node begins:
    // after a parent's 2-octet header and a finished 5-octet member, the next member starts at 7.
    std::int64_t start = 0;
    for (const BerDecoderNode* node = d_parent_p; node; node = node->d_parent_p) {
        start += static_cast<std::int64_t>(node->d_headerOctets) + node->d_bodyOctets;
    }
    const std::int64_t end =
        start + static_cast<std::int64_t>(d_headerOctets) + d_bodyOctets + d_tailOctets;
    stream << prefix << " depth=" << depth << " pos=(" << start << "," << end << ") tag=("
           << BerTagText::classPrefix(d_tagClass, "***-");
    if (d_tagType == BerConstants::PRIMITIVE) {
        stream << "P-";
    }
    else if (d_tagType == BerConstants::CONSTRUCTED) {
        stream << "C-";
    }
    else {
        stream << "*-";
    }
    BerTagText::printNumber(stream, d_tagClass, d_tagNumber);
    stream << ") len=" << d_expectedLength;
    if (d_fieldName_p) {
        stream << " name=" << d_fieldName_p;
    }
    stream << "\n";
}

// ---- contents of simple values ----

int BerDecoderNode::readContents(bool* value)
{
    // The readContents overloads log nothing themselves; decodeSimple reports the failure. The
    // octets counted into d_bodyOctets are what the trailer later compares with the length.
    return BerUtil::getBooleanValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(char* value)
{
    // A char in the TEXT form bypasses this overload, because decodeSimple itself demands a length
    // of 1.
    return BerUtil::getCharValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(float* value)
{
    return BerUtil::getFloatValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(double* value)
{
    return BerUtil::getDoubleValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(Date* value)
{
    // The formatting mode is not passed on, here or in the overloads below, so the form read must
    // follow from the length and the octets alone.
    return BerUtil::getDateValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(DateTz* value)
{
    return BerUtil::getDateTzValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(Time* value)
{
    return BerUtil::getTimeValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(TimeTz* value)
{
    return BerUtil::getTimeTzValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(Datetime* value)
{
    return BerUtil::getDatetimeValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

int BerDecoderNode::readContents(DatetimeTz* value)
{
    return BerUtil::getDatetimeTzValue(streamBuf(), value, d_expectedLength, &d_bodyOctets);
}

}  // namespace qvlink::foundation
