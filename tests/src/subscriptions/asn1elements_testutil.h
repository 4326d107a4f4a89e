// The BER payloads the platform simulator recorded, read back by an
// independent judge: `openssl asn1parse -inform DER -i` lists their
// elements with depth, tag and content octets.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::asn1ElementsTestUtil {

// One element of `openssl asn1parse -i` output: its depth, its tag text
// ("SEQUENCE", "cont [ 3 ]", "UTF8STRING") and, for a primitive element,
// its content octets taken from the input at the offsets openssl reports.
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

// The elements `openssl asn1parse -inform DER -i` reads in `der`
// (end-of-contents markers left out); a failure when it refuses them.
inline std::vector<Asn1Element> asn1Elements(const std::string& der)
{
    testing_support::TemporaryDirectory folder;
    const std::string path = folder.file("payload.ber");
    testing_support::writeWholeFile(path, der);
    int status = -1;
    const std::string output = testing_support::runCommand(
        "openssl asn1parse -inform DER -i -in '" + path + "' 2>&1", &status);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ(std::string::npos, output.find("rror")) << output;
    std::vector<Asn1Element> elements;
    std::istringstream input(output);
    std::string text;
    while (std::getline(input, text)) {
        unsigned long offset = 0;
        int depth = 0;
        unsigned long header = 0;
        char length[16] = {};
        char kind[8] = {};
        int consumed = 0;
        if (std::sscanf(text.c_str(), " %lu:d=%d hl=%lu l=%15s %7[a-z]: %n", &offset, &depth,
                        &header, length, kind, &consumed) < 5) {
            ADD_FAILURE() << "unexpected line: " << text;
            continue;
        }
        std::string tag = text.substr(static_cast<std::size_t>(consumed));
        tag = tag.substr(0, tag.find(':'));
        tag.erase(tag.find_last_not_of(' ') + 1);
        if (tag == "EOC") {
            continue;
        }
        std::string content;
        if (std::string(kind) == "prim") {
            content = der.substr(offset + header, std::stoul(length));
        }
        elements.push_back({depth, tag, content});
    }
    return elements;
}

// The payloads of the routable requests of `type` the simulator read, as
// bytes.
inline std::vector<std::string> payloadsOf(const std::string& path, int type)
{
    std::istringstream lines(testing_support::fromJsonRecord(
        path, "' '.join(q['payload'] for q in r['requests'] if q['type'] == " +
                  std::to_string(type) + ")"));
    std::vector<std::string> payloads;
    std::string hex;
    // The output is a JSON text: its quotes are dropped.
    while (lines >> hex) {
        hex.erase(std::remove(hex.begin(), hex.end(), '"'), hex.end());
        if (!hex.empty()) {
            payloads.push_back(testing_support::bytesFromHex(hex));
        }
    }
    return payloads;
}

}  // namespace qvlink::asn1ElementsTestUtil
