#ifndef SRC_SERVICES_SERVICEMANAGERCOMM_H
#define SRC_SERVICES_SERVICEMANAGERCOMM_H

// `ServiceManagerComm`: the service manager's messenger for provider
// service registration, and `ServiceManagerCommV3`, its implementation over
// the session's platform proxy.
//
// A registration has up to four parts, registered one after the other on
// one connection, each only after the previous one succeeded, in the order
// publishing (REGISTER_SUBSCRIPTION_SERVICE_REQUEST 1274), subscriber
// resolution and publisher resolution (REGISTER_RESOLVE_SERVICE_REQUEST
// 1276), operations (REGISTER_REQUEST_SERVICE_REQUEST 1278). Each part
// succeeded but the last is reported PARTIAL_SUCCESS; the registration ends
// with exactly one final report. When a part fails, the parts already
// registered on that connection are withdrawn (DEREGISTER_SERVICE 1264)
// before the failure is reported. Withdrawals and sub-service code status
// messages (SUB_SERVICE_CODE_STATUS 1273) are one-way.
//
// The messenger keeps no state between calls: a registration in progress
// lives only in the response handler outstanding at the proxy. Handlers
// and reports run on the proxy's threads.
//
// Logging: "qvlink.session.servicemanagercommv3.{<session>}".

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/logging/log.h"
#include "src/common/connectioncontext.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink::foundation {
class Allocator;
class BlobBufferFactory;
}  // namespace qvlink::foundation

namespace qvlink {

class PlatformProxy;
class ServiceImpl;
class UserHandleImpl;

class ServiceManagerComm {
  public:
    enum ResultTypes {
        SUCCESS = 0,              // the last requested part is registered
        FAILED_TO_SEND = 1,       // not answered, or a later part not handed over
        REGISTRATION_FAILED = 2,  // the platform answered with a non-zero result
        INVALID_RESPONSE = 3,     // the answer had another message type
        DECODING_FAILED = 4,      // the answer's payload did not decode
        PARTIAL_SUCCESS = 5       // this part is registered; more reports follow
    };

    // The manager's report: the result, its detail, the part (its bit) and
    // the request id of the platform's answer (null when the report comes
    // from no answer).
    using RegistrationCallback =
        std::function<void(ResultTypes result, const DetailedResult& detail, int part,
                           const std::optional<RequestGuid>& requestId)>;

    virtual ~ServiceManagerComm();

    // Starts registering the parts of `options` on `connection`: 0 when the
    // first part was handed to the proxy (reports follow through
    // `callback`); -1 when no part is to be registered; 1 when the first
    // payload could not be encoded; else the proxy's refusal code. On a
    // non-zero result `callback` is never called.
    virtual int registerService(const std::shared_ptr<ServiceImpl>& service,
                                const std::shared_ptr<const UserHandleImpl>& identity,
                                const ServiceRegistrationOptionsImpl& options,
                                const RegistrationCallback& callback,
                                const ConnectionContext& connection) = 0;

    // Withdraws the `parts` of `service` on `connection` with one
    // DEREGISTER_SERVICE; nothing when the parts name no code.
    virtual void deregisterService(const std::shared_ptr<ServiceImpl>& service, int parts,
                                   const ConnectionContext& connection) = 0;

    // `deregisterService` with the parts of the options `service` holds
    // (nothing when it holds none).
    virtual void deregisterAllParts(const std::shared_ptr<ServiceImpl>& service,
                                    const ConnectionContext& connection) = 0;

    // Sends one SUB_SERVICE_CODE_STATUS for `serviceCode`.
    // `registeredIdentity` goes into no message.
    virtual void sendSubServiceCodeStatus(
        int serviceCode, const std::vector<SubServiceCodeActivation>& activated,
        const std::vector<SubServiceCodeDeactivation>& deactivated,
        const std::shared_ptr<const UserHandleImpl>& registeredIdentity,
        const ConnectionContext& connection) = 0;
};

class ServiceManagerCommV3 : public ServiceManagerComm {
  public:
    // Message types of the registration protocol.
    static constexpr int k_DEREGISTER_SERVICE = 1264;
    static constexpr int k_SUB_SERVICE_CODE_STATUS = 1273;
    static constexpr int k_REGISTER_SUBSCRIPTION_SERVICE_REQUEST = 1274;
    static constexpr int k_REGISTER_SUBSCRIPTION_SERVICE_RESPONSE = 1275;
    static constexpr int k_REGISTER_RESOLVE_SERVICE_REQUEST = 1276;
    static constexpr int k_REGISTER_RESOLVE_SERVICE_RESPONSE = 1277;
    static constexpr int k_REGISTER_REQUEST_SERVICE_REQUEST = 1278;
    static constexpr int k_REGISTER_REQUEST_SERVICE_RESPONSE = 1279;

    // A null allocator means the process default.
    ServiceManagerCommV3(const std::shared_ptr<PlatformProxy>& platformProxy,
                         const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                         int sessionInstance, foundation::Allocator* allocator = nullptr);
    ~ServiceManagerCommV3() override;

    int registerService(const std::shared_ptr<ServiceImpl>& service,
                        const std::shared_ptr<const UserHandleImpl>& identity,
                        const ServiceRegistrationOptionsImpl& options,
                        const RegistrationCallback& callback,
                        const ConnectionContext& connection) override;

    void deregisterService(const std::shared_ptr<ServiceImpl>& service, int parts,
                           const ConnectionContext& connection) override;

    void deregisterAllParts(const std::shared_ptr<ServiceImpl>& service,
                            const ConnectionContext& connection) override;

    void sendSubServiceCodeStatus(int serviceCode,
                                  const std::vector<SubServiceCodeActivation>& activated,
                                  const std::vector<SubServiceCodeDeactivation>& deactivated,
                                  const std::shared_ptr<const UserHandleImpl>& registeredIdentity,
                                  const ConnectionContext& connection) override;

  private:
    // The messenger's state, shared with the response handlers outstanding
    // at the proxy, so an answer arriving after the messenger is gone
    // still finds what it needs.
    struct Impl;
    std::shared_ptr<Impl> d_impl;
};

}  // namespace qvlink

#endif
