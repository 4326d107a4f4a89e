#ifndef FOUNDATION_CODEC_XML_XMLERRORINFO_H
#define FOUNDATION_CODEC_XML_XMLERRORINFO_H

// `XmlErrorInfo`: one report of the XML reader or decoder: its severity,
// the line and column where it was made, the document name and the
// message. A record that collects several reports keeps the most severe
// one (`keepMostSevere`).
//
// Printed form (nothing for severity 0):
//     <source>:<line>.<column>: <severity text>: <message>
// for example "STREAM.xml:3.17: Error: Unable to end element.".

#include <ostream>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class XmlErrorInfo {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    enum Severity { e_NO_ERROR = 0, e_WARNING = 1, e_ERROR = 2, e_FATAL_ERROR = 3 };

    explicit XmlErrorInfo(Allocator* allocator = nullptr);
    XmlErrorInfo(const XmlErrorInfo& other, Allocator* allocator = nullptr);
    XmlErrorInfo& operator=(const XmlErrorInfo& rhs) = default;

    // Severity, line and column 0; both texts empty.
    void reset();

    // Replaces every field when `severity` is greater than the stored one;
    // otherwise does nothing.
    void keepMostSevere(int severity, int lineNumber, int columnNumber, std::string_view source,
                        std::string_view message);
    void keepMostSevere(const XmlErrorInfo& other);

    void setSeverity(int value) { d_severity = value; }
    void setLineNumber(int value) { d_lineNumber = value; }
    void setColumnNumber(int value) { d_columnNumber = value; }
    void setSource(std::string_view value) { d_source.assign(value.data(), value.size()); }
    void setMessage(std::string_view value) { d_message.assign(value.data(), value.size()); }

    int severity() const { return d_severity; }
    int lineNumber() const { return d_lineNumber; }
    int columnNumber() const { return d_columnNumber; }
    const String& source() const { return d_source; }
    const String& message() const { return d_message; }
    bool isNoError() const { return d_severity == e_NO_ERROR; }

    // "Warning", "Error", "Fatal Error" for 1 to 3; "Unknown Error" for any
    // other number but 0.
    static const char* severityText(int severity);

    // The printed form above, then a flush; nothing for severity 0.
    std::ostream& print(std::ostream& stream) const;

  private:
    int d_severity = e_NO_ERROR;
    int d_lineNumber = 0;
    int d_columnNumber = 0;
    String d_source;
    String d_message;
};

std::ostream& operator<<(std::ostream& stream, const XmlErrorInfo& info);

}  // namespace qvlink::foundation

#endif
