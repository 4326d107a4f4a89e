// The BER payloads the platform simulator recorded, read back by an
// independent judge: `openssl asn1parse -inform DER -i` lists their
// elements with depth, tag and content octets.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/asn1parse.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::asn1ElementsTestUtil {

using testing_support::Asn1Element;
using testing_support::asn1Elements;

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
