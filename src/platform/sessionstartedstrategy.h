#ifndef SRC_PLATFORM_SESSIONSTARTEDSTRATEGY_H
#define SRC_PLATFORM_SESSIONSTARTEDSTRATEGY_H

// Decides when a session with several platforms counts as started.
//
// The platforms are grouped into ordered consideration sets, one set per
// platform at construction, in platform order; only the first sets "under
// consideration" take part in the decision. Every outcome reported for a
// platform (a connection came up, a confirmation arrived, an attempt
// failed, a platform turned out to be an associate or a duplicate of
// another) moves that platform's state; after each qualifying outcome the
// completion check scans the sets under consideration in order: a set with
// an undecided platform stops the scan (not started), a set with a
// successful platform stops it (started), a lone platform that is up and
// waiting for its confirmation stops it (not started). When the check
// holds, the strategy logs "Session started." and calls the session-started
// callback, every time it holds. A failure widens the consideration while
// every platform under consideration has failed.
//
// Calls may come from several threads: a mutex serialises them, and it is
// never held while the session-started callback runs.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class SessionStartedStrategy {
  public:
    // Per-platform states.
    enum State {
        INITIAL = 0,
        FAILED = 1,
        SUBSCRIPTION_MANAGEMENT_CONNECTED = 2,
        LEGACY_SUCCESS = 3,
        ISOLATED_SUCCESS = 4,
        CLUSTER_SUCCESS = 5
    };

    using SessionStartedCallback = std::function<void()>;

    struct PlatformStatus {
        int d_platformId = -2;  // -2 never announced, -1 merged away
        int d_failures = 0;
        int d_state = INITIAL;
    };

    SessionStartedStrategy(const std::vector<int>& platformIds,
                           const SessionStartedCallback& callback, int numStartAttempts,
                           int sessionInstance);

    SessionStartedStrategy(const SessionStartedStrategy&) = delete;
    SessionStartedStrategy& operator=(const SessionStartedStrategy&) = delete;

    void legacySuccess(int platformId);
    void subscriptionManagementConnected(int platformId);
    void isolatedSuccess(int platformId);
    void clusterSuccess(int platformId);
    void fail(int platformId);
    void addAssociated(int master, int associate);
    void mergePlatforms(int duplicate, int keep);

    // For tests and diagnostics: copies of the sets, the number under
    // consideration and one platform's status (platform id -2 when the id
    // is outside the table).
    std::vector<std::set<int>> considerationSets() const;
    int numUnderConsideration() const;
    PlatformStatus status(int platformId) const;

  private:
    using Set = std::set<int>;

    // Applies a success under the mutex, then calls back when due.
    void report(int platformId, const char* callText, int targetState);

    // Each returns, with the mutex held, whether the callback is due.
    bool success(int platformId, const char* callText, int targetState);
    bool completionCheck();
    void widen();

    // The status of a known platform, or null (logging "Platform is not
    // known " with the id).
    PlatformStatus* knownStatus(int platformId);
    // The same, logging the WARN of a set member without status.
    PlatformStatus* memberStatus(int platformId);
    void grow(int platformId);
    // The index of the merged set, or -1.
    int mergeConsiderationSets(int a, int b);
    int setIndexOf(int platformId) const;

    void notifyStarted(bool due);

    mutable foundation::Mutex d_mutex;
    std::vector<Set> d_sets;
    int d_numUnderConsideration = 0;
    std::vector<PlatformStatus> d_statuses;
    SessionStartedCallback d_callback;
    int d_numStartAttempts;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
