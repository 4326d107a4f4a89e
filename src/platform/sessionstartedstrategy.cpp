/*
 * Turns per-platform outcomes into a single "started" signal. Success reports go through report()
 * to success(), which moves the state and runs completionCheck(); fail() and mergePlatforms() run
 * that check themselves, and notifyStarted() acts on the result once the mutex is released. Two
 * tables carry the state: d_statuses, indexed directly by platform id, and d_sets, whose order is
 * the priority and of which the first d_numUnderConsideration entries count. The private helpers
 * other than report() and notifyStarted() expect the mutex to be held already.
 */
#include "src/platform/sessionstartedstrategy.h"

#include "foundation/logging/logmessage.h"

namespace qvlink {

namespace {

// A call text followed by the "PlatformId" attribute.
struct CallText {
    const char* d_text;
    int d_platformId;
};

std::ostream& operator<<(std::ostream& stream, const CallText& call)
{
    foundation::LogMessage message;
    message << call.d_text << foundation::LogAttribute("PlatformId", call.d_platformId);
    return stream << message;
}

CallText callMessage(const char* text, int platformId)
{
    return CallText{text, platformId};
}

}  // namespace

SessionStartedStrategy::SessionStartedStrategy(const std::vector<int>& platformIds,
                                               const SessionStartedCallback& callback,
                                               int numStartAttempts, int sessionInstance)
: d_callback(callback)
, d_numStartAttempts(numStartAttempts)
, d_logHolder("qvlink.session.sessionstartedstrategy", sessionInstance)
{
    foundation::LockGuard guard(&d_mutex);
    for (int id : platformIds) {
        // Ids serve as vector indexes, so negative ones are dropped here and get neither a status
        // nor a set.
        if (id < 0) {
            continue;
        }
        grow(id);
        d_statuses[id].d_platformId = id;
        d_sets.push_back(Set{id});
    }
    // Consideration starts at 0 sets, and this call raises it to 1, where the first platform,
    // still INITIAL, stops the widening. With no usable ids it stays at 0.
    widen();
}

// Gaps are filled with default entries: ids 2 and 5 give a table of six, in which 0, 1, 3 and 4
// keep id -2 and so count as unknown. Resizing can move the table, so a PlatformStatus pointer
// must not be kept across this call.
void SessionStartedStrategy::grow(int platformId)
{
    if (platformId >= 0 && static_cast<std::size_t>(platformId) >= d_statuses.size()) {
        d_statuses.resize(static_cast<std::size_t>(platformId) + 1);
    }
}

SessionStartedStrategy::PlatformStatus* SessionStartedStrategy::knownStatus(int platformId)
{
    if (platformId >= 0 && static_cast<std::size_t>(platformId) < d_statuses.size() &&
        d_statuses[platformId].d_platformId >= 0) {
        return &d_statuses[platformId];
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << callMessage("Platform is not known ", platformId);
    return nullptr;
}

SessionStartedStrategy::PlatformStatus* SessionStartedStrategy::memberStatus(int platformId)
{
    PlatformStatus* status = knownStatus(platformId);
    if (!status) {
        QV_LOG_SET_HOLDER(d_logHolder);
        QV_LOG_WARN << "Failed ot obtain status for platform id " << platformId;
    }
    return status;
}

int SessionStartedStrategy::setIndexOf(int platformId) const
{
    for (std::size_t i = 0; i < d_sets.size(); ++i) {
        if (d_sets[i].count(platformId) != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Scans in priority order, and the first set that gives a verdict ends the scan. A set whose
// members have all failed gives none, so the next set decides: {0} failed and {1} in
// LEGACY_SUCCESS yields true. Running out of sets yields false.
bool SessionStartedStrategy::completionCheck()
{
    for (int i = 0; i < d_numUnderConsideration; ++i) {
        const Set& set = d_sets[static_cast<std::size_t>(i)];
        // Merging leaves emptied sets in place, and they have no say.
        if (set.empty()) {
            continue;
        }
        bool undecided = false;
        bool succeeded = false;
        for (int member : set) {
            const PlatformStatus* status = memberStatus(member);
            if (!status) {
                continue;
            }
            undecided = undecided || status->d_state == INITIAL;
            succeeded = succeeded || status->d_state == LEGACY_SUCCESS ||
                        status->d_state == ISOLATED_SUCCESS ||
                        status->d_state == CLUSTER_SUCCESS;
        }
        // Tested before success on purpose: a set with one member in CLUSTER_SUCCESS and another
        // still INITIAL is not started yet.
        if (undecided) {
            return false;
        }
        if (succeeded) {
            return true;
        }
        // A lone connected platform blocks later sets only while it has attempts left. With
        // d_numStartAttempts at 3, 2 failures keep the session waiting for it, while 3 let the
        // scan move on to the next set.
        if (set.size() == 1) {
            const PlatformStatus* status = memberStatus(*set.begin());
            if (status && status->d_state == SUBSCRIPTION_MANAGEMENT_CONNECTED &&
                status->d_failures < d_numStartAttempts) {
                return false;
            }
        }
    }
    return false;
}

// Each pass looks for a considered member that has not failed and stops at the first one;
// otherwise it admits one more set and looks again. Several sets can be admitted in one call: if
// {0} and {1} have failed and {2} is INITIAL, the count goes from 1 to 3. It never shrinks, so a
// recovered early set does not push later ones out.
void SessionStartedStrategy::widen()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    for (;;) {
        for (int i = 0; i < d_numUnderConsideration; ++i) {
            for (int member : d_sets[static_cast<std::size_t>(i)]) {
                if (member >= 0 && static_cast<std::size_t>(member) < d_statuses.size() &&
                    d_statuses[member].d_platformId >= 0 &&
                    d_statuses[member].d_state != FAILED) {
                    return;
                }
            }
        }
        QV_LOG_DEBUG << "All sets under consideration are fully attempted.  "
                     << "Adding more connections for consideration, if possible.";
        if (static_cast<std::size_t>(d_numUnderConsideration) >= d_sets.size()) {
            QV_LOG_DEBUG << "All sets under consideration";
            return;
        }
        ++d_numUnderConsideration;
        QV_LOG_DEBUG << "Under consideration: first " << d_numUnderConsideration << " sets of "
                     << d_sets.size();
    }
}

void SessionStartedStrategy::notifyStarted(bool due)
{
    if (!due) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_INFO << "Session started.";
    d_callback();
}

// Applies one success report and returns whether the callback is due. An unknown platform or a
// refused transition changes nothing and returns false without a completion check.
bool SessionStartedStrategy::success(int platformId, const char* callText, int targetState)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << callMessage(callText, platformId);
    PlatformStatus* status = knownStatus(platformId);
    if (!status) {
        return false;
    }
    // A platform can connect or succeed the legacy way from INITIAL or FAILED, while the isolated
    // and cluster confirmations need SUBSCRIPTION_MANAGEMENT_CONNECTED first. A repeated
    // legacySuccess is therefore refused, and only fail() takes a platform out of a success state.
    const bool fromStartable = status->d_state == INITIAL || status->d_state == FAILED;
    const bool allowed = targetState == ISOLATED_SUCCESS || targetState == CLUSTER_SUCCESS
                             ? status->d_state == SUBSCRIPTION_MANAGEMENT_CONNECTED
                             : fromStartable;
    if (!allowed) {
        QV_LOG_ERROR << "Illegal state transition from " << status->d_state << " to "
                     << targetState << " attempted.";
        return false;
    }
    status->d_state = targetState;
    if (targetState == SUBSCRIPTION_MANAGEMENT_CONNECTED) {
        const int index = setIndexOf(platformId);
        if (index < 0) {
            QV_LOG_WARN << "No consideration set contains platform " << platformId;
        }
        else if (d_sets[static_cast<std::size_t>(index)].size() > 1) {
            // In a set of several platforms the connection alone is enough, so the state goes
            // straight to CLUSTER_SUCCESS. A lone platform stays connected and keeps its failure
            // count, which completionCheck() compares with the attempt limit.
            status->d_state = CLUSTER_SUCCESS;
            status->d_failures = 0;
        }
    }
    else {
        status->d_failures = 0;
    }
    return completionCheck();
}

void SessionStartedStrategy::report(int platformId, const char* callText, int targetState)
{
    // The inner block ends the lock before the callback, so the callback may call back into this
    // object without deadlocking.
    bool due;
    {
        foundation::LockGuard guard(&d_mutex);
        due = success(platformId, callText, targetState);
    }
    notifyStarted(due);
}

void SessionStartedStrategy::legacySuccess(int platformId)
{
    report(platformId, "legacySuccess called for ", LEGACY_SUCCESS);
}

void SessionStartedStrategy::subscriptionManagementConnected(int platformId)
{
    report(platformId, "subscriptionManagementConnected called for ", SUBSCRIPTION_MANAGEMENT_CONNECTED);
}

void SessionStartedStrategy::isolatedSuccess(int platformId)
{
    report(platformId, "isolatedSuccess called for ", ISOLATED_SUCCESS);
}

void SessionStartedStrategy::clusterSuccess(int platformId)
{
    report(platformId, "clusterSuccess called for ", CLUSTER_SUCCESS);
}

// Accepted from any state, unlike the successes, and the failure count grows until a success
// resets it.
void SessionStartedStrategy::fail(int platformId)
{
    bool due = false;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logHolder);
        QV_LOG_DEBUG << callMessage("fail called for ", platformId);
        PlatformStatus* status = knownStatus(platformId);
        if (status) {
            status->d_state = FAILED;
            ++status->d_failures;
            // Widening has to come before the check, because a set outside consideration may
            // already have succeeded. With platforms 0 and 1, legacySuccess(1) is not enough while
            // 0 is INITIAL; fail(0) then admits {1} and the check holds in this same call.
            widen();
            due = completionCheck();
        }
    }
    notifyStarted(due);
}

// Puts the associate into the master's set, creating its status if needed. No completion check
// runs here, so the effect on the decision shows at the next reported outcome.
void SessionStartedStrategy::addAssociated(int master, int associate)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "addAssociated called for " << master << " (master) " << associate
                 << " (associate)";
    if (master < 0 || static_cast<std::size_t>(master) >= d_statuses.size() ||
        d_statuses[master].d_platformId < 0) {
        QV_LOG_WARN << "master not known, no platforms added";
        return;
    }
    if (associate < 0) {
        return;
    }
    grow(associate);
    // An associate that was merged away earlier, with id -1, becomes known again here, keeping the
    // state and failure count it had.
    if (d_statuses[associate].d_platformId <= 0) {
        d_statuses[associate].d_platformId = associate;
    }
    mergeConsiderationSets(master, associate);
}

int SessionStartedStrategy::mergeConsiderationSets(int a, int b)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "mergeConsiderationSets(" << a << ", " << b << " )";
    const int indexA = setIndexOf(a);
    const int indexB = setIndexOf(b);
    if (indexA < 0 && indexB < 0) {
        QV_LOG_WARN << "Could not find consideration sets for platforms " << a << " or " << b;
        return -1;
    }
    // When one platform is in no set, it joins the other's set, which is how an associate not
    // given at construction gets in.
    if (indexA < 0 || indexB < 0) {
        const int missing = indexA < 0 ? a : b;
        const int found = indexA < 0 ? indexB : indexA;
        QV_LOG_DEBUG << "mergeConsiderationSets could not find platform " << missing << ".";
        d_sets[static_cast<std::size_t>(found)].insert(missing);
        return found;
    }
    if (indexA == indexB) {
        return indexA;
    }
    // The earlier position wins, so members of the later set gain its priority: merging 2 and 1 in
    // {0},{1},{2} leaves {0},{1,2},{}.
    const int earlier = indexA < indexB ? indexA : indexB;
    const int later = indexA < indexB ? indexB : indexA;
    Set& target = d_sets[static_cast<std::size_t>(earlier)];
    Set& source = d_sets[static_cast<std::size_t>(later)];
    target.insert(source.begin(), source.end());
    // Cleared and not erased, because removing the entry would shift the later sets and make
    // d_numUnderConsideration cover a different group.
    source.clear();
    return earlier;
}

void SessionStartedStrategy::mergePlatforms(int duplicate, int keep)
{
    bool due = false;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logHolder);
        QV_LOG_DEBUG << "mergePlatforms called for " << duplicate << " (duplicate) " << keep
                     << " (to keep)";
        if (duplicate < 0 || static_cast<std::size_t>(duplicate) >= d_statuses.size() ||
            d_statuses[duplicate].d_platformId < 0) {
            return;
        }
        // From here on knownStatus() rejects the duplicate, so late reports for it change nothing.
        // The set lookup that follows goes by membership and still finds it.
        d_statuses[duplicate].d_platformId = -1;
        const int index = mergeConsiderationSets(keep, duplicate);
        if (index < 0) {
            QV_LOG_WARN << "mergePlatforms failed to find consideration set for platforms "
                        << keep << " or " << duplicate;
        }
        else {
            // The merge may have just added the duplicate to this set, so it is taken out
            // afterwards: {0},{1} with 1 as duplicate of 0 becomes {0,1},{} and then {0},{}.
            // Losing an undecided member can complete the set, hence the check.
            d_sets[static_cast<std::size_t>(index)].erase(duplicate);
            due = completionCheck();
        }
    }
    notifyStarted(due);
}

std::vector<std::set<int>> SessionStartedStrategy::considerationSets() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_sets;
}

int SessionStartedStrategy::numUnderConsideration() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_numUnderConsideration;
}

SessionStartedStrategy::PlatformStatus SessionStartedStrategy::status(int platformId) const
{
    foundation::LockGuard guard(&d_mutex);
    if (platformId >= 0 && static_cast<std::size_t>(platformId) < d_statuses.size()) {
        return d_statuses[platformId];
    }
    return PlatformStatus();
}

}  // namespace qvlink
