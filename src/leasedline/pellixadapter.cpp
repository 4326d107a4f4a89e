/*
 * Encodes the platform-configuration request and reduces the answer to a list of hosts and ports.
 * An answer passes a chain of checks, each of which can return early: result type, payload
 * decoding, selection, first file, XML decoding and, last, host selection. That last step alone
 * writes to the host list, so a failure before it leaves the list as it was. Nothing is kept
 * between calls.
 */
#include "src/leasedline/pellixadapter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "foundation/logging/log.h"
#include "include/qvlink/qvlink.h"
#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/payloadblob.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/platform/platformconnection.h"

namespace qvlink {

namespace {

constexpr int k_INTERNAL_ERROR = 6;           // QVLINK_ERROR_INTERNAL_ERROR
constexpr std::uint16_t k_CLIENTREQUEST = 950;
constexpr std::uint32_t k_CONFIG_SERVICE_CODE = 126;
constexpr int k_BER = 2;

const char k_NO_CONFIG_FILE_LOG[] = "Pellix response does not provide a config file";
const char k_NO_CONFIG_FILE[] = "Failed to get configuration file.";

// "<major>.<minor>.<patch>.<build>" of the library.
std::string libraryVersion()
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
    qvlink_getVersionInfo(&major, &minor, &patch, &build);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
           "." + std::to_string(build);
}

}  // namespace

// Unknown values give an empty text and not null, because callers append the result to a
// std::string, where a null pointer would be undefined behaviour.
const char* CallbackStatus::toString(int status)
{
    switch (status) {
      case success:
        return "success";
      case recoverableFailure:
        return "recoverableFailure";
      case unrecoverableFailure:
        return "unrecoverableFailure";
      default:
        return "";
    }
}

std::ostream& operator<<(std::ostream& stream, CallbackStatus::Value status)
{
    return stream << CallbackStatus::toString(status);
}

PellixAdapter::~PellixAdapter() = default;

// Sets the header fields first and encodes last, since the encoding step is handed the prolog too.
// A failure there leaves the prolog already changed, so neither output is meant for use unless the
// result is 0.
int PellixAdapterImpl::makeDownloadRequestPayload(api::MessageProlog* prolog,
                                                  foundation::Blob* payload,
                                                  std::string_view clientKind)
{
    QV_LOG_SET_CATEGORY("PellixAdapter.makeDownloadRequestPayload");

    prolog->setMessageType(k_CLIENTREQUEST);
    prolog->setServiceCode(k_CONFIG_SERVICE_CODE);
    // Bits 4-7 of the encoding byte keep their value.
    prolog->setPayloadEncoding(k_BER);
    const std::uint32_t noTrace = 0;
    prolog->addOption(api::OptionType::PROTOCOL_OPTION_ADD_TRACE, &noTrace, 1);

    api::pellix::Request request;
    // This is a reference into the request, so the assignments below fill the message that gets
    // encoded.
    api::pellix::PlatformConfigRequest& config = request.makeGetPlatformConfig();
    config.taskname().assign(clientKind.data(), clientKind.size());
    config.hostinfo() = "swtype = 8\nprofile = areaa";
    config.platfver() = libraryVersion();

    if (api::encodePayloadToBlob(payload, prolog, request) != 0) {
        QV_LOG_ERROR << "Failed to create download request";
        ErrorUtil::setError(k_INTERNAL_ERROR, "Failed to create download request");
        return k_INTERNAL_ERROR;
    }
    return 0;
}

// The order of the checks matters, as each one prepares the next access. A timeout sets no last
// error, because the requester may try again and records one itself when it gives up. The host
// list is expected to be empty on entry: the chosen hosts are appended, and the final check looks
// at the whole list.
int PellixAdapterImpl::handlePellixResponse(
    HostAndPortList* hostsAndPorts, int resultType, const api::MessageProlog& prolog,
    const foundation::Blob& payload, const foundation::NullableValue<RequestGuid>& requestId)
{
    QV_LOG_SET_CATEGORY("PellixAdapter.handlePellixResponse");

    if (resultType == RequestResult::TIMEOUT) {
        return CallbackStatus::recoverableFailure;
    }
    if (resultType != RequestResult::FINAL_RESPONSE) {
        QV_LOG_ERROR << composeLogText(std::string("Unexpected response type: ") +
                                           RequestResult::toString(resultType),
                                       requestIdAttribute(requestId));
        ErrorUtil::setErrorFormat(k_INTERNAL_ERROR, "Unexpected response type: %d", resultType);
        return CallbackStatus::unrecoverableFailure;
    }

    api::pellix::Response response;
    {
        foundation::InBlobStreamBuf streamBuf(&payload);
        // The encoding is taken from the answer's own prolog, not from the constant that the
        // request uses.
        if (api::MessageUtil::decodePayload(&response, prolog.payloadEncoding(), &streamBuf) !=
            0) {
            QV_LOG_ERROR << composeLogText("Failed to decode config response",
                                           requestIdAttribute(requestId));
            ErrorUtil::setError(k_INTERNAL_ERROR, "Failed to decode config response");
            return CallbackStatus::unrecoverableFailure;
        }
    }

    if (response.selectionId() == api::pellix::Response::SELECTION_ID_ERROR) {
        std::ostringstream text;
        text << "Error response to config request: ";
        response.error().print(text, 0, -1);
        QV_LOG_ERROR << text.str();
        ErrorUtil::setError(k_INTERNAL_ERROR, text.str().c_str());
        return CallbackStatus::unrecoverableFailure;
    }

    QV_LOG_INFO << "Successfully downloaded configuration";

    if (response.selectionId() != api::pellix::Response::SELECTION_ID_PLATFORM_CONFIG) {
        QV_LOG_ERROR << k_NO_CONFIG_FILE_LOG;
        ErrorUtil::setError(k_INTERNAL_ERROR, k_NO_CONFIG_FILE);
        return CallbackStatus::unrecoverableFailure;
    }
    const api::pellix::PlatformConfigResponse& platformConfig = response.platformConfig();
    QV_LOG_DEBUG << api::message_util_detail::OneLine<api::pellix::PlatformConfigResponse>{
        platformConfig};
    // The call to front() below needs at least one element, so an empty file list has to stop
    // here.
    if (platformConfig.files().empty()) {
        QV_LOG_ERROR << k_NO_CONFIG_FILE_LOG;
        ErrorUtil::setError(k_INTERNAL_ERROR, k_NO_CONFIG_FILE);
        return CallbackStatus::unrecoverableFailure;
    }

    // Only the first file's body is read: further files, the file's name
    // and conf are not used.
    const api::String& playlistText = platformConfig.files().front().body();
    api::playlist::Configuration configuration;
    {
        // The decoder's defaults: maximum depth 32, elements that no field
        // matches are skipped.
        const foundation::DecoderOptions options;
        foundation::MiniReader reader;
        foundation::XmlErrorInfo errorInfo;
        foundation::Decoder decoder(&options, &reader, &errorInfo);
        const int rc = decoder.decode(playlistText.data(), playlistText.size(), &configuration);
        decoder.close();
        // Both tests count: a zero return code is still refused when the recorded severity reaches
        // e_ERROR, while anything milder passes. The log receives the whole XML, the last error
        // just a short fixed text.
        if (rc != 0 || errorInfo.severity() >= foundation::XmlErrorInfo::e_ERROR) {
            std::ostringstream text;
            text << "Failed to decode the playlist response XML. " << "[ Error: \"" << errorInfo
                 << "\", XML: \"" << std::string_view(playlistText.data(), playlistText.size())
                 << "\" ]";
            QV_LOG_ERROR << text.str();
            ErrorUtil::setError(k_INTERNAL_ERROR,
                                "Failed to decode the playlist response contents.");
            return CallbackStatus::unrecoverableFailure;
        }
    }

    QV_LOG_INFO << "Playlist [ Id: "
                << std::string_view(configuration.playlistId().data(),
                                    configuration.playlistId().size())
                << ", Source: "
                << std::string_view(configuration.source().data(), configuration.source().size())
                << " ]";

    orderHostGroups(hostsAndPorts, configuration);

    // An answer can decode well and still yield nothing, for instance with no host groups, with
    // empty groups or with limits of 0. Success thus promises the requester at least one host.
    if (hostsAndPorts->empty()) {
        const char text[] = "Failed to get QLX options. Error: No usable QLX options found";
        QV_LOG_ERROR << text;
        ErrorUtil::setError(k_INTERNAL_ERROR, text);
        return CallbackStatus::unrecoverableFailure;
    }
    return CallbackStatus::success;
}

// Sorts pointers, so the const configuration keeps its own order. Priorities are compared within
// one group; a later group's hosts follow those of an earlier one whatever their priority. For
// example, a group with hosts a, b, c of priorities 2, 1, 1 and a limit of 2 appends b, then c,
// which stay in document order because the sort is stable.
void PellixAdapterImpl::orderHostGroups(HostAndPortList* hostsAndPorts,
                                        const api::playlist::Configuration& configuration)
{
    for (const api::playlist::HostGroup& group : configuration.playlist()) {
        std::vector<const api::playlist::Host*> hosts;
        hosts.reserve(group.host().size());
        for (const api::playlist::Host& host : group.host()) {
            hosts.push_back(&host);
        }
        std::stable_sort(hosts.begin(), hosts.end(),
                         [](const api::playlist::Host* lhs, const api::playlist::Host* rhs) {
                             return lhs->priority() < rhs->priority();
                         });
        // With a limit of -1 and 3 hosts the count is min(3, INT_MAX) = 3. A limit of 0 takes no
        // host, and one above the group's size takes the whole group.
        const int limit = group.maxNumConnections() < 0 ? INT_MAX : group.maxNumConnections();
        const std::size_t count = std::min(hosts.size(), static_cast<std::size_t>(limit));
        for (std::size_t i = 0; i < count; ++i) {
            // The name is copied into a std::string, so the list does not depend on the
            // configuration, which is local to handlePellixResponse and gone when that returns.
            hostsAndPorts->emplace_back(
                std::string(hosts[i]->hostname().data(), hosts[i]->hostname().size()),
                hosts[i]->port());
        }
    }
}

}  // namespace qvlink
