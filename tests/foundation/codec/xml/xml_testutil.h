#ifndef TESTS_FOUNDATION_CODEC_XML_XML_TESTUTIL_H
#define TESTS_FOUNDATION_CODEC_XML_XML_TESTUTIL_H

// Helpers of the XML tests: encoding into a string, decoding from one, and
// the independent judges (xmllint, Python's ElementTree and expat) run on
// a document written to a temporary file.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "testing/judge.h"

namespace xml_test {

struct Encoded {
    int rc;
    std::string text;
    std::string log;
};

template <class T>
Encoded encodeXml(const T& value, const qvlink::foundation::EncoderOptions& options = qvlink::foundation::EncoderOptions())
{
    qvlink::foundation::MemOutStreamBuf buffer;
    qvlink::foundation::Encoder encoder(&options);
    const int rc = encoder.encode(&buffer, value);
    return {rc, std::string(buffer.data(), buffer.length()), std::string(encoder.loggedMessages())};
}

struct Decoded {
    int errors;
    std::string log;
    int skipped;
};

template <class T>
Decoded decodeXml(const std::string& text, T* value,
                  const qvlink::foundation::DecoderOptions& options = {})
{
    qvlink::foundation::MiniReader reader;
    qvlink::foundation::Decoder decoder(&options, &reader);
    const int errors = decoder.decode(text.data(), text.size(), value);
    return {errors, std::string(decoder.loggedMessages()), decoder.skippedElementCount()};
}

// A temporary file holding `text`, removed on destruction.
class TempFile {
  public:
    explicit TempFile(const std::string& text)
    {
        char path[] = "/tmp/qv_xml_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
            d_path = path;
            std::ofstream(d_path, std::ios::binary) << text;
        }
    }
    ~TempFile()
    {
        if (!d_path.empty()) {
            ::unlink(d_path.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return d_path; }

  private:
    std::string d_path;
};

// True when `xmllint --noout` accepts the document.
inline bool xmllintAccepts(const std::string& text)
{
    TempFile file(text);
    int status = -1;
    testing_support::runCommand("xmllint --noout " + file.path() + " 2>/dev/null", &status);
    return status == 0;
}

}  // namespace xml_test

#endif
