/*
 * Turns an XML service definition into BER ahead of time, then builds metadata answers from that
 * stored form. `loadDefinition` fills a `ServedDefinition`, which `metadataAnswer` only reads, so
 * the load has to succeed first. A download carries the same bytes the checksum was taken over, so
 * the two answers agree with each other.
 */
#include "bench/realtime/metadataservice.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "groups/api/messages/metadata.h"
#include "groups/api/messages/servicedefinition.h"

namespace qvlink::realtimebench {

bool loadDefinition(const std::string& path, ServedDefinition* served)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string xml = text.str();
    foundation::FixedMemInStreamBuf in(xml.data(), xml.size());
    api::servicedef::ServiceDefinition definition;
    // A missing file is caught here as well: nothing is copied from an unopened stream, so the
    // text stays empty.
    if (xml.empty() ||
        api::MessageUtil::decodePayload(&definition, api::MessageUtil::e_XML, &in) != 0) {
        std::fprintf(stderr, "qv_feeder: cannot read the service definition %s\n", path.c_str());
        return false;
    }
    served->name.assign(definition.name().data(), definition.name().size());
    served->version.assign(definition.version().data(), definition.version().size());
    served->ber = berOf(definition);
    // The checksum the simulator gives: the CRC-32 of the BER, 31 bits.
    served->checksum = static_cast<int>(
        crc32(0, reinterpret_cast<const Bytef*>(served->ber.data()),
              static_cast<uInt>(served->ber.size())) & 0x7FFFFFFF);
    // `berOf` gives an empty string when encoding fails, so a definition that decodes but does not
    // encode also counts as not loaded. Use `*served` only after true.
    return !served->ber.empty();
}

std::string metadataAnswer(const ServedDefinition& definition, const std::string& requestPayload)
{
    api::metadata::Request request;
    foundation::FixedMemInStreamBuf in(requestPayload.data(), requestPayload.size());
    api::metadata::Response response;
    if (api::MessageUtil::decodePayload(&request, api::MessageUtil::e_BER, &in) != 0) {
        api::metadata::ErrorInfo& error = response.makeErrorResponse();
        error.errorCode() = 2;
        error.errorMessage() = "Malformed request";
    }
    else if (request.isResolveRequestValue()) {
        api::metadata::ResolveInformation& information =
            response.makeResolveResponse().resolveInformation().emplace_back();
        information.objectName() = definition.name.c_str();
        information.version() = definition.version.c_str();
        information.checksum() = definition.checksum;
    }
    else {
        // Whatever decodes and is not a resolve is answered as a download. The totals are counts
        // while the numbers start at 0, so the single chunk is number 0 of a total of 1.
        api::metadata::DownloadResponse& download = response.makeDownloadResponse();
        download.objectName() = definition.name.c_str();
        download.version() = definition.version.c_str();
        api::metadata::FileData& file = download.fileData();
        file.fileTotalNumber() = 1;
        file.fileNumber() = 0;
        file.chunkTotalNumber() = 1;
        file.chunkNumber() = 0;
        file.data().assign(definition.ber.begin(), definition.ber.end());
    }
    return berOf(response);
}

}  // namespace qvlink::realtimebench
