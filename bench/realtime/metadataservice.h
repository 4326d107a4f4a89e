#ifndef BENCH_REALTIME_METADATASERVICE_H
#define BENCH_REALTIME_METADATASERVICE_H

// The feeder's metadata service, shared by its modes: the service
// definition it serves, read from an XML file, and the answer to a
// metadata REQUEST (service code 90) as the platform simulator gives it
// (testing/platformsim/psim/metadata.py): a resolve gets the definition's
// name, version and checksum (the CRC-32 of its BER, 31 bits), a download
// the whole BER in one chunk, a request that does not read an error
// (code 2, "Malformed request").

#include <cstdint>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "groups/api/wire/messageutil.h"

namespace qvlink::realtimebench {

constexpr std::uint32_t k_METADATA_SERVICE_CODE = 90;

// Encodes `object` as BER; empty when it cannot be encoded.
template <class T>
std::string berOf(const T& object)
{
    foundation::MemOutStreamBuf out;
    if (api::MessageUtil::encodePayload(&out, api::MessageUtil::e_BER, object) != 0) {
        return std::string();
    }
    return std::string(out.data(), out.length());
}

// The service definition the metadata service serves: its name, version
// and BER encoding.
struct ServedDefinition {
    std::string name;
    std::string version;
    std::string ber;
    int checksum = 0;
};

// Reads the XML service definition at `path`; false (with a line on
// stderr) when it does not read.
bool loadDefinition(const std::string& path, ServedDefinition* served);

// The BER payload of the RESPONSE to a metadata request's payload.
std::string metadataAnswer(const ServedDefinition& definition, const std::string& requestPayload);

}  // namespace qvlink::realtimebench

#endif
