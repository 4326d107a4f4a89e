#ifndef SRC_LEASEDLINE_PELLIXADAPTER_H
#define SRC_LEASEDLINE_PELLIXADAPTER_H

// `PellixAdapter`: what the leased-line options need of the platform's
// configuration service. It builds the one request they send (the platform
// configuration of a client kind) and turns that request's result into an
// ordered list of hosts, or into a failure whose status tells the requester
// whether another attempt makes sense. The adapter does no input or output:
// the requester sends the request and hands the result over.
//
// `handlePellixResponse` reads a FINAL_RESPONSE as a `Response` in the
// prolog's payload encoding; its `PlatformConfig` selection carries
// configuration files, and the body of the first one is an XML playlist
// (`Configuration`). Each host group's hosts are sorted by ascending
// Priority (stable) and at most the group's MaxNumConnections of them are
// taken (a negative or absent limit takes all).
//
// Every failure but a TIMEOUT result returns `unrecoverableFailure` and
// stores code 6 and a text in the calling thread's last-error record.
//
// Log categories: "PellixAdapter.makeDownloadRequestPayload",
// "PellixAdapter.handlePellixResponse".
//
// The adapter keeps no state; both operations run on the requester's thread.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/codec/nullablevalue.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/requestguid.h"

namespace qvlink {

namespace api::playlist {
class Configuration;
}

// The status of a configuration-service result. `Value` has a fixed
// underlying type, so any int converts to it (and prints as nothing).
struct CallbackStatus {
    enum Value : int {
        success = 0,               // the host list holds at least one pair
        recoverableFailure = -1,   // timed out: another attempt may succeed
        unrecoverableFailure = 6   // unusable; the last error is set
    };

    // The name, or an empty text for any other value.
    static const char* toString(int status);
};

// Writes the name (nothing for other values).
std::ostream& operator<<(std::ostream& stream, CallbackStatus::Value status);

// The requester's list of chosen hosts: (host, port) in order.
using HostAndPortList = std::vector<std::pair<std::string, std::uint16_t>>;

class PellixAdapter {
  public:
    virtual ~PellixAdapter();

    // Fills `prolog` and `payload` (which must be empty) with the request
    // for the platform configuration of `clientKind`; 0, or 6 on failure.
    virtual int makeDownloadRequestPayload(api::MessageProlog* prolog,
                                           foundation::Blob* payload,
                                           std::string_view clientKind) = 0;

    // Appends the hosts that the result names to `hostsAndPorts`; a
    // `CallbackStatus` value.
    virtual int handlePellixResponse(HostAndPortList* hostsAndPorts, int resultType,
                                     const api::MessageProlog& prolog,
                                     const foundation::Blob& payload,
                                     const foundation::NullableValue<RequestGuid>& requestId) = 0;
};

class PellixAdapterImpl : public PellixAdapter {
  public:
    int makeDownloadRequestPayload(api::MessageProlog* prolog, foundation::Blob* payload,
                                   std::string_view clientKind) override;

    int handlePellixResponse(HostAndPortList* hostsAndPorts, int resultType,
                             const api::MessageProlog& prolog, const foundation::Blob& payload,
                             const foundation::NullableValue<RequestGuid>& requestId) override;

    // Appends the chosen hosts of each of `configuration`'s groups, in
    // document order, to `hostsAndPorts`.
    static void orderHostGroups(HostAndPortList* hostsAndPorts,
                                const api::playlist::Configuration& configuration);
};

}  // namespace qvlink

#endif
