/*
 * Stores one error report and decides whether a newer one may replace it. Severity numbers rise
 * with seriousness, so a plain integer comparison settles the choice, and severity 0 marks an
 * empty record that prints nothing.
 */
#include "foundation/codec/xml/xmlerrorinfo.h"

namespace qvlink::foundation {

XmlErrorInfo::XmlErrorInfo(Allocator* allocator)
: d_source(AllocatorDefaults::choose(allocator))
, d_message(AllocatorDefaults::choose(allocator))
{
}

XmlErrorInfo::XmlErrorInfo(const XmlErrorInfo& other, Allocator* allocator)
: d_severity(other.d_severity)
, d_lineNumber(other.d_lineNumber)
, d_columnNumber(other.d_columnNumber)
, d_source(other.d_source, AllocatorDefaults::choose(allocator))
, d_message(other.d_message, AllocatorDefaults::choose(allocator))
{
}

void XmlErrorInfo::reset()
{
    d_severity = e_NO_ERROR;
    d_lineNumber = 0;
    d_columnNumber = 0;
    d_source.clear();
    d_message.clear();
}

void XmlErrorInfo::keepMostSevere(int severity, int lineNumber, int columnNumber,
                                  std::string_view source, std::string_view message)
{
    // A tie keeps the earlier report: with an error (2) stored, a second error is dropped and a
    // fatal error (3) replaces it. A report of severity 0 cannot enter a freshly reset record.
    if (severity <= d_severity) {
        return;
    }
    d_severity = severity;
    d_lineNumber = lineNumber;
    d_columnNumber = columnNumber;
    setSource(source);
    setMessage(message);
}

void XmlErrorInfo::keepMostSevere(const XmlErrorInfo& other)
{
    // Passing the record itself is harmless, as equal severities do not assign.
    if (other.d_severity > d_severity) {
        *this = other;
    }
}

const char* XmlErrorInfo::severityText(int severity)
{
    switch (severity) {
    case e_WARNING:
        return "Warning";
    case e_ERROR:
        return "Error";
    case e_FATAL_ERROR:
        return "Fatal Error";
    default:
        return "Unknown Error";
    }
}

std::ostream& XmlErrorInfo::print(std::ostream& stream) const
{
    // Returning here also skips the flush.
    if (d_severity == e_NO_ERROR) {
        return stream;
    }
    stream << d_source << ':' << d_lineNumber << '.' << d_columnNumber << ": "
           << severityText(d_severity) << ": " << d_message;
    stream.flush();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const XmlErrorInfo& info)
{
    return info.print(stream);
}

}  // namespace qvlink::foundation
