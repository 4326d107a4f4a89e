#ifndef TESTS_FOUNDATION_LIBRARYLOGGING_SECURELOGJUDGE_H
#define TESTS_FOUNDATION_LIBRARYLOGGING_SECURELOGJUDGE_H

// An independent reader of secure-log files, in Python (base64, struct,
// hashlib.md5, re): it checks the line layout of every encoded record (76
// characters per line, CR LF, a final CR LF), the frame (marker, big-endian
// length, zero padding) and the digest of each record against the given
// integrity value, and prints one line per record:
//     <instance> <id> <severity> <text>
// It exits non-zero, after printing "BAD <reason>", at the first fault.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::foundation::testing {

inline const char* secureLogJudgeScript()
{
    return R"PY(
import base64, hashlib, re, struct, sys

integrity = bytes.fromhex(sys.argv[1])
record_text = re.compile(
    rb"\n[0-9]{2}[A-Z]{3}[0-9]{4}_[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} ([0-9]+) ([0-9]+)\n"
    rb"\[([A-Z]+|\(\* UNKNOWN \*\))\] (.*)\n\Z", re.S)

out = []

def bad(reason):
    out.append("BAD " + reason + "\n")
    sys.stdout.write("".join(out))
    sys.exit(1)

for path in sys.argv[2:]:
    data = open(path, "rb").read()
    if data and not data.endswith(b"\r\n"):
        bad("file does not end with CR LF: " + path)
    lines = data.split(b"\r\n")[:-1] if data else []
    pending = b""
    for line in lines:
        if b"\n" in line or b"\r" in line:
            bad("bare line break")
        if len(line) > 76:
            bad("line longer than 76")
        pending += line
        if len(line) == 76:
            # A full line: the record may go on, or end exactly here.
            try:
                frame = base64.b64decode(pending, validate=True)
            except Exception:
                continue
            if len(frame) >= 8 and struct.unpack(">I", frame[4:8])[0] + 8 != len(frame):
                continue
        frame = base64.b64decode(pending, validate=True)
        pending = b""
        if frame[0:4] != b"\x01\x00\x00\x00":
            bad("marker")
        (size,) = struct.unpack(">I", frame[4:8])
        if size + 8 != len(frame) or (size - 16) % 4 != 0:
            bad("length field")
        body = frame[8:8 + size - 16]
        digest = frame[8 + size - 16:]
        text = body.rstrip(b"\x00")
        if len(body) - len(text) > 3 or len(body) != (len(text) + 3) // 4 * 4:
            bad("padding")
        if hashlib.md5(text + integrity).digest() != digest:
            bad("digest")
        m = record_text.match(text)
        if not m:
            bad("record text " + repr(text))
        out.append(" ".join((m.group(1).decode(), m.group(2).decode(), m.group(3).decode(),
                             m.group(4).decode("latin-1"))) + "\n")
    if pending:
        bad("unfinished record")
sys.stdout.write("".join(out))
)PY";
}

// Runs the judge over `paths` with the integrity value `integrityHex`; true
// when every record is sound. `output` gets what it printed.
inline bool judgeSecureLog(const std::vector<std::string>& paths, const std::string& integrityHex,
                           std::string* output)
{
    char path[] = "/tmp/qv_securelog_judge_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    testing_support::writeWholeFile(path, secureLogJudgeScript());
    std::string command = std::string("/usr/bin/python3 ") + path + " " + integrityHex;
    for (const std::string& p : paths) {
        command += " '" + p + "'";
    }
    int status = -1;
    *output = testing_support::runCommand(command, &status);
    ::unlink(path);
    return status == 0;
}

}  // namespace qvlink::foundation::testing

#endif
