#ifndef TESTS_GROUPS_API_TICKS_TICKFIXTURES_H
#define TESTS_GROUPS_API_TICKS_TICKFIXTURES_H

// Helpers of the tick-data tests: payload blobs cut into buffers at chosen
// places, and byte fixtures written by Python's struct module.

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace tick_fixtures {

// A blob whose data buffers hold `bytes` cut at the ascending `cuts`
// (offsets); each buffer is exactly as long as its piece.
inline qvlink::foundation::Blob blobOf(const std::string& bytes, const std::vector<int>& cuts = {})
{
    qvlink::foundation::Blob blob;
    int start = 0;
    std::vector<int> ends = cuts;
    ends.push_back(static_cast<int>(bytes.size()));
    for (int end : ends) {
        if (end <= start) {
            continue;
        }
        const int size = end - start;
        std::shared_ptr<char> buffer(new char[size], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + start, std::size_t(size));
        blob.appendDataBuffer(qvlink::foundation::BlobBuffer(buffer, size));
        start = end;
    }
    return blob;
}

// Runs `script` (which prints lines "NAME HEX") after the helpers below
// and returns the bytes by name:
//   ev(sid, time, flags, words, eid, rest=b'')  an event header (the long
//       form's words when flags bit 0 is set) followed by `rest`;
//   payload(count, *events, word0=0);  rec(type, fid, data)  a short record;
//   lrec(type, fid, data, null=False)  a long record.
inline std::map<std::string, std::string> pythonFixtures(const std::string& script)
{
    static const char k_HELPERS[] = R"(import struct
def ev(sid, t, flags, words, eid, rest=b''):
    h = struct.pack('>QIBBH', sid, t, flags, words & 0xFF, eid & 0xFFFF)
    if flags & 1:
        h += struct.pack('>HH', words >> 8, eid >> 16)
    return h + rest
def payload(count, *events, word0=0):
    return struct.pack('>II', word0, count) + b''.join(events)
def rec(t, fid, data):
    return struct.pack('>HH', (t << 11) | (len(data) + 4), fid) + data
def lrec(t, fid, data, null=False):
    n = len(data) + 8
    return struct.pack('>HHI', (t << 11) | 0x200 | (n & 0x1FF), fid, (n >> 9) | (0x800000 if null else 0)) + data
def out(name, data):
    print(name, data.hex() or '-')
)";
    const std::string output = testing_support::runPython(std::string(k_HELPERS) + script);
    std::map<std::string, std::string> result;
    std::istringstream lines(output);
    std::string name, hex;
    while (lines >> name >> hex) {
        result[name] = hex == "-" ? std::string() : testing_support::bytesFromHex(hex);
    }
    return result;
}

}  // namespace tick_fixtures

#endif
