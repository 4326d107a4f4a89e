#ifndef TESTS_GROUPS_API_PAYLOADTESTUTIL_H
#define TESTS_GROUPS_API_PAYLOADTESTUTIL_H

// Helpers of the payload tests:
//
//  - `encodePayload` and `decodePayload`: a value written and read through
//    the payload layer (`MessageUtil`) by encoding id;
//  - `oneLine`: a value's print on one line;
//  - `errorLines`: the "ERROR: " lines of a decoder's log;
//  - `runOnFile`, `asn1parse` and `xmllint`: an independent tool run over
//    octets or a document written to a temporary file;
//  - `expectRequestOctets`: a request's BER octets, checked against the
//    expected ones and read back by openssl.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/wire/messageutil.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace api_test {

// What the payload layer writes for `value` in `encoding`; `*rc` is its
// result.
template <class T>
std::string encodePayload(int encoding, const T& value, int* rc)
{
    std::stringbuf out;
    *rc = qvlink::api::MessageUtil::encodePayload(&out, encoding, value);
    return out.str();
}

// The same, expecting the payload layer to succeed.
template <class T>
std::string encodePayload(int encoding, const T& value)
{
    int rc = -2;
    const std::string bytes = encodePayload(encoding, value, &rc);
    EXPECT_EQ(0, rc);
    return bytes;
}

// The payload layer's result of reading `bytes` in `encoding` into `*value`.
template <class T>
int decodePayload(T* value, int encoding, const std::string& bytes)
{
    std::stringbuf in(bytes);
    return qvlink::api::MessageUtil::decodePayload(value, encoding, &in);
}

template <class T>
std::string oneLine(const T& value)
{
    std::ostringstream print;
    value.print(print, 0, -1);
    return print.str();
}

// The "ERROR: " lines of a decoder's log, in order, without the prefix.
inline std::vector<std::string> errorLines(const std::string& log)
{
    std::vector<std::string> result;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ERROR: ", 0) == 0) {
            result.push_back(line.substr(7));
        }
    }
    return result;
}

// Writes `contents` to a temporary file, runs `command` followed by the
// file's path through the shell and returns what it printed on both
// outputs; `*status` is its exit status (-1 when the file could not be
// made).
inline std::string runOnFile(const std::string& command, const std::string& contents,
                             int* status)
{
    char path[] = "/tmp/qv_api_judge_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file for: " << command;
        *status = -1;
        return "";
    }
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    const std::string output =
        testing_support::runCommand(command + " " + path + " 2>&1", status);
    ::unlink(path);
    return output;
}

// What `openssl asn1parse -inform DER -i` prints for the octets, with its
// exit status.
inline std::string asn1parse(const std::string& bytes, int* status)
{
    return runOnFile("openssl asn1parse -inform DER -i -in", bytes, status);
}

// xmllint's verdict on `document` against the schema at `schemaPath`: its
// output, and `*valid` true when the document is well formed and valid.
inline std::string xmllint(const std::string& document, const std::string& schemaPath,
                           bool* valid)
{
    int status = -1;
    const std::string output =
        runOnFile("xmllint --noout --schema " + schemaPath, document, &status);
    *valid = status == 0;
    return output;
}

// Expects the payload layer to write `hex` for `request` in BER, and openssl
// to read the octets as an indefinite-length SEQUENCE that opens with an
// indefinite-length [0].
template <class T>
void expectRequestOctets(const T& request, const std::string& hex)
{
    const std::string ber = encodePayload(qvlink::api::MessageUtil::e_BER, request);
    EXPECT_EQ(testing_support::toHex(testing_support::bytesFromHex(hex)),
              testing_support::toHex(ber));
    int status = -1;
    const std::string parsed = asn1parse(ber, &status);
    EXPECT_EQ(0, status) << parsed;
    EXPECT_THAT(parsed, ::testing::HasSubstr("0:d=0  hl=2 l=inf  cons: SEQUENCE"));
    EXPECT_THAT(parsed, ::testing::HasSubstr("2:d=1  hl=2 l=inf  cons:  cont [ 0 ]"));
}

}  // namespace api_test

#endif
