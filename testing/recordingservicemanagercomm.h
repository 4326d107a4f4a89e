/*
 * Turns each request of the service manager into an entry of a public vector, in the order of the
 * calls, for the test to read directly. A test fills `d_refusals` first if it wants failures, lets
 * the manager register, then passes the index of an entry in `d_registrations` to `answer`. That
 * runs the manager's own callback on the calling thread. There is no lock around the vectors.
 */
#ifndef TESTING_RECORDINGSERVICEMANAGERCOMM_H
#define TESTING_RECORDINGSERVICEMANAGERCOMM_H

// `RecordingComm`: a service manager messenger for tests. It records the
// registrations, withdrawals and sub-service code status messages that the
// manager asks for and sends nothing; the test answers a registration
// later, on any thread of its own, through the recorded callback
// (`answer`). `d_refusals` scripts the results of the next
// `registerService` calls (0 accepts). Not safe for concurrent requests.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/connectioncontext.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagercomm.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace testing_support {

class RecordingComm : public qvlink::ServiceManagerComm {
  public:
    // Holds copies of what the manager passed, along with the callback that `answer` calls later.
    struct Registration {
        std::string service;
        int parts;
        qvlink::ConnectionContext connection;
        RegistrationCallback callback;
        std::string groupId;
        int priority;
    };
    struct Withdrawal {
        std::string service;
        int parts;
        qvlink::ConnectionContext connection;
    };
    struct Status {
        int serviceCode;
        std::vector<qvlink::SubServiceCodeActivation> activated;
        std::vector<qvlink::SubServiceCodeDeactivation> deactivated;
        qvlink::ConnectionContext connection;
    };

    int registerService(const std::shared_ptr<qvlink::ServiceImpl>& service,
                        const std::shared_ptr<const qvlink::UserHandleImpl>&,
                        const qvlink::ServiceRegistrationOptionsImpl& options,
                        const RegistrationCallback& callback,
                        const qvlink::ConnectionContext& connection) override
    {
        // Each call uses up one entry from the front, a 0 included, and an empty list accepts.
        // With {0, 5} the first call is recorded, the second returns 5, and the third is recorded
        // again.
        if (!d_refusals.empty()) {
            const int rc = d_refusals.front();
            d_refusals.erase(d_refusals.begin());
            if (rc != 0) {
                // A refused call leaves no registration and its callback is not kept, so indexes
                // for `answer` count accepted calls only: in that example the third call is at
                // index 1.
                return rc;
            }
        }
        d_registrations.push_back({std::string(service->name().view()),
                                   options.partsToRegister(), connection, callback,
                                   options.groupId(), options.servicePriority()});
        return 0;
    }
    void deregisterService(const std::shared_ptr<qvlink::ServiceImpl>& service, int parts,
                           const qvlink::ConnectionContext& connection) override
    {
        d_withdrawals.push_back({std::string(service->name().view()), parts, connection});
    }
    // Leaves no entry, so `d_withdrawals` shows only what came through `deregisterService`.
    void deregisterAllParts(const std::shared_ptr<qvlink::ServiceImpl>&,
                            const qvlink::ConnectionContext&) override
    {
    }
    void sendSubServiceCodeStatus(
        int serviceCode, const std::vector<qvlink::SubServiceCodeActivation>& activated,
        const std::vector<qvlink::SubServiceCodeDeactivation>& deactivated,
        const std::shared_ptr<const qvlink::UserHandleImpl>&,
        const qvlink::ConnectionContext& connection) override
    {
        d_statuses.push_back({serviceCode, activated, deactivated, connection});
    }

    // Answers registration `index` with `result` for `part`.
    void answer(std::size_t index, ResultTypes result, int part,
                const qvlink::DetailedResult& detail = qvlink::DetailedResult::success())
    {
        // On a bad index this fails the test and returns from `answer` alone; the calling test
        // body carries on.
        ASSERT_LT(index, d_registrations.size());
        // The entry stays after the call, so the same registration can be answered again, for
        // instance once for each part. Unless the test passes a `detail`, it is success even when
        // `result` is a failure.
        d_registrations[index].callback(result, detail, part, qvlink::RequestGuid());
    }

    std::vector<int> d_refusals;
    std::vector<Registration> d_registrations;
    std::vector<Withdrawal> d_withdrawals;
    std::vector<Status> d_statuses;
};

}  // namespace testing_support

#endif  // TESTING_RECORDINGSERVICEMANAGERCOMM_H
