// Feeds arbitrary bytes to the XML mini reader: no crash, no leak and no
// read outside the input (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer). Every accessor of every node is touched,
// and the same input handed out one byte per read must give the same
// nodes and the same result.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <string>

#include "foundation/codec/xml/xmlminireader.h"
#include "testing/onebytestreambuf.h"

namespace {

void append(std::string* out, const char* text)
{
    out->append(text ? text : "(null)");
    out->push_back('|');
}

// Reads every node; returns a description of all of them and the result.
std::string readAll(qvlink::foundation::MiniReader& reader)
{
    std::string out;
    for (int i = 0; i < 100000; ++i) {
        const int rc = reader.advanceToNextNode();
        if (rc != 0) {
            out += "rc=" + std::to_string(rc) + ":" + reader.errorInfo().message().c_str();
            break;
        }
        out += std::to_string(reader.nodeType()) + "," + std::to_string(reader.nodeDepth()) +
               "," + std::to_string(reader.nodeNamespaceId()) + ",";
        append(&out, reader.nodeName());
        append(&out, reader.nodeLocalName());
        append(&out, reader.nodePrefix());
        append(&out, reader.nodeNamespaceUri());
        append(&out, reader.nodeValue());
        for (int a = 0; a < reader.numAttributes(); ++a) {
            qvlink::foundation::ElementAttribute attribute;
            reader.lookupAttribute(&attribute, a);
            append(&out, attribute.qualifiedName());
            append(&out, attribute.value());
            append(&out, attribute.localName());
            append(&out, attribute.prefix());
            append(&out, attribute.namespaceUri());
            out += std::to_string(attribute.namespaceId()) + "," +
                   std::to_string(attribute.flags()) + ";";
        }
        out += reader.isEmptyElement() ? "E\n" : "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    qvlink::foundation::MiniReader whole;
    if (whole.open(text, size, "fuzz.xml", nullptr) != 0) {
        return 0;
    }
    const std::string expected = readAll(whole);

    testing_support::OneByteStreamBuf bytes(text, size);
    qvlink::foundation::MiniReader trickle;
    if (trickle.open(&bytes, "fuzz.xml", nullptr) != 0 || readAll(trickle) != expected) {
        __builtin_trap();
    }

    // The skipping operations from the first element on.
    qvlink::foundation::MiniReader skipping;
    if (skipping.open(text, size, "fuzz.xml", nullptr) == 0) {
        for (int i = 0; i < 1000 && skipping.advanceToNextNode() == 0; ++i) {
            if (skipping.nodeType() == qvlink::foundation::NodeType::e_ELEMENT) {
                (size & 1) ? skipping.scanToEndElement() : skipping.skipToEndElement();
            }
        }
    }
    return 0;
}
