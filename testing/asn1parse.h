#ifndef TESTING_ASN1PARSE_H
#define TESTING_ASN1PARSE_H

// `openssl asn1parse -inform DER -i` as an independent reader of BER: it
// runs the tool over a byte string and reads its element lines, such as
//     "    2:d=1  hl=2 l=inf  cons:  cont [ 0 ]"
//     "   21:d=3  hl=2 l=   5 prim:   UTF8STRING        :hello"
// into their offset, depth, header length, length, form and tag.

#include <cstdio>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/judge.h"

namespace testing_support {

// One element line of `openssl asn1parse -i` output.
struct Asn1ParseLine {
    std::uint64_t offset = 0;
    int depth = 0;
    std::uint64_t headerLength = 0;
    // "inf" for the indefinite length, else the content length in decimal.
    std::string length;
    bool primitive = false;
    // The tag as printed ("SEQUENCE", "cont [ 3 ]", "UTF8STRING", "EOC"),
    // without the value that follows a colon.
    std::string tag;
};

// Reads one line of the output; false for a line that is not an element
// line.
inline bool parseAsn1ParseLine(const std::string& text, Asn1ParseLine* line)
{
    unsigned long offset = 0;
    int depth = 0;
    unsigned long header = 0;
    char length[16] = {};
    char form[8] = {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), " %lu:d=%d hl=%lu l=%15s %7[a-z]: %n", &offset, &depth, &header,
                    length, form, &consumed) < 5 ||
        consumed == 0) {
        return false;
    }
    const std::string kind(form);
    if (kind != "prim" && kind != "cons") {
        return false;
    }
    std::string tag = text.substr(static_cast<std::size_t>(consumed));
    tag = tag.substr(0, tag.find(':'));
    tag.erase(tag.find_last_not_of(' ') + 1);
    line->offset = offset;
    line->depth = depth;
    line->headerLength = header;
    line->length = length;
    line->primitive = kind == "prim";
    line->tag = tag;
    return true;
}

// The element lines of `output` in order. A line that is not an element
// line is passed over, or, when `strict`, also reported as a test failure.
inline std::vector<Asn1ParseLine> asn1ParseLines(const std::string& output, bool strict)
{
    std::vector<Asn1ParseLine> lines;
    std::istringstream input(output);
    std::string text;
    while (std::getline(input, text)) {
        Asn1ParseLine line;
        if (parseAsn1ParseLine(text, &line)) {
            lines.push_back(line);
        }
        else if (strict) {
            ADD_FAILURE() << "unexpected line: " << text;
        }
    }
    return lines;
}

// What `openssl asn1parse -inform DER -i` prints of `der`, its standard
// error included; `*status` receives its exit status.
inline std::string opensslAsn1Parse(const std::string& der, int* status)
{
    TemporaryDirectory folder;
    const std::string path = folder.file("payload.ber");
    writeWholeFile(path, der);
    return runCommand("openssl asn1parse -inform DER -i -in '" + path + "' 2>&1", status);
}

// One element of `der` as openssl reads it: its depth, its tag and, for a
// primitive element, its content octets taken from `der` at the offsets
// openssl reports.
struct Asn1Element {
    int d_depth;
    std::string d_tag;
    std::string d_content;

    bool operator==(const Asn1Element&) const = default;
};

inline std::ostream& operator<<(std::ostream& stream, const Asn1Element& element)
{
    return stream << element.d_depth << " " << element.d_tag << " '"
                  << ::testing::PrintToString(element.d_content) << "'";
}

// The elements openssl reads in `der`, end-of-contents markers left out; a
// test failure when it refuses them or prints a line that is not an
// element.
inline std::vector<Asn1Element> asn1Elements(const std::string& der)
{
    int status = -1;
    const std::string output = opensslAsn1Parse(der, &status);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ(std::string::npos, output.find("rror")) << output;
    std::vector<Asn1Element> elements;
    for (const Asn1ParseLine& line : asn1ParseLines(output, true)) {
        if (line.tag == "EOC") {
            continue;
        }
        std::string content;
        if (line.primitive) {
            content = der.substr(line.offset + line.headerLength, std::stoul(line.length));
        }
        elements.push_back({line.depth, line.tag, content});
    }
    return elements;
}

}  // namespace testing_support

#endif
