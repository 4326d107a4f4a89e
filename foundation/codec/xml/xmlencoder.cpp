/*
 * Keeps the state of one document behind the encode templates: a severity and a log of failure
 * lines. beginDocument resets both, logError adds to them while content is written, and
 * endDocument copies the log to at most one stream.
 */
#include "foundation/codec/xml/xmlencoder.h"

namespace qvlink::foundation {

Encoder::Encoder(const EncoderOptions* options, std::ostream* errorStream,
                 std::ostream* warningStream, Allocator* allocator)
: d_options_p(options)
, d_allocator_p(AllocatorDefaults::choose(allocator))
, d_log(d_allocator_p)
, d_errorStream_p(errorStream)
, d_warningStream_p(warningStream)
{
    QV_ASSERT_OPT(options);
}

std::string_view Encoder::loggedMessages() const
{
    return d_log.text();
}

int Encoder::logError(std::string_view message, std::string_view tag, int formattingMode,
                      int index)
{
    if (d_severity < e_ERROR) {
        d_severity = e_ERROR;
    }
    MemOutStream& stream = d_log.stream();
    stream << message << ':';
    // The default of -1 leaves the field out, while 0, the first array element, is printed.
    if (index >= 0) {
        stream << " index=" << index;
    }
    stream << " tag=" << tag << " formattingMode=" << formattingMode << '\n';
    return d_severity;
}

void Encoder::beginDocument()
{
    d_severity = e_SUCCESS;
    d_log.clear();
}

void Encoder::endDocument()
{
    if (d_severity == e_SUCCESS) {
        return;
    }
    // Severity 2 sends the whole log to the error stream alone, severity 1 to the warning stream;
    // with a null target the lines remain in the log.
    std::ostream* target = d_severity >= e_ERROR ? d_errorStream_p : d_warningStream_p;
    if (target) {
        const std::string_view text = loggedMessages();
        target->write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

}  // namespace qvlink::foundation
