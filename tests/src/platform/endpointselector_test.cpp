/*
 * Drives an endpoint selector against a routing layer whose answers each test writes beforehand. A
 * test creates handles for a service code, strikes out connections or whole domains, and compares
 * what is selected, how often the layer was asked for its domains, and which handles were woken.
 * Selection returns 1 with a connection, 0 for an unknown handle, and 2 or 3 when nothing is left,
 * 2 meaning that layers below had removed endpoints. A selection that finds nothing makes its
 * handle wait for a wake-up. The layer must be scripted before the first selection, since the
 * selector keeps the list it obtained.
 */
#include "src/platform/endpointselector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::endpointSelectorTest {
namespace {

constexpr const char* k_CATEGORY = "qvlink.endpointselector";
// Two distinct codes, so that a change to one can be shown to leave handles of the other alone.
constexpr int k_CODE = 7;
constexpr int k_OTHER_CODE = 8;

// The top routing layer as the selector sees it: per service code a
// scripted domain list and endpointsRemoved answer; every getDomains call
// is recorded.
class ScriptedLayer : public ServiceAvailabilityMap {
  public:
    // The identity is kept as a bare address for comparison only; recording it does not keep the
    // object alive.
    struct Call {
        int d_serviceCode;
        const UserHandleImpl* d_identity;
    };

    // Scripting a code a second time replaces its earlier answer. The removed flag is what
    // getDomains returns, not a sign of success.
    void script(int serviceCode, HostLayer::DomainList domains, bool endpointsRemoved = false)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_answers[serviceCode] = {std::move(domains), endpointsRemoved};
    }

    // Returns a copy taken under the lock, so a test can index it while other threads still call
    // getDomains.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    std::size_t numCalls() const { return calls().size(); }

    // The selector's tests turn on getDomains alone, so the other overrides do nothing, and no
    // route is ever reported as down.
    void availableConnections(std::vector<ConnectionContext>*, const std::vector<int>&) override {}
    void removeConnection(const ConnectionContext&) override {}
    void setRouteUp(const ConnectionContext&, std::uint32_t) override {}
    void setRouteDown(const ConnectionContext&, std::uint32_t) override {}
    bool isRouteDown(const ConnectionContext&, std::uint32_t) override { return false; }

    bool getDomains(HostLayer::DomainList* list, std::uint32_t serviceCode,
                    const std::shared_ptr<const UserHandleImpl>& identity) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Recorded before the lookup, so a request for a code without a script counts as well.
        d_calls.push_back({static_cast<int>(serviceCode), identity.get()});
        const auto found = d_answers.find(static_cast<int>(serviceCode));
        // A code without a script yields an empty list and nothing removed below, which is a
        // different state from a scripted list whose endpoints were all eliminated.
        if (found == d_answers.end()) {
            list->clear();
            return false;
        }
        *list = found->second.first;
        return found->second.second;
    }

  private:
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex d_mutex;
    std::map<int, std::pair<HostLayer::DomainList, bool>> d_answers;
    std::vector<Call> d_calls;
};

// Records the wake-up callback's calls.
struct WakeRecorder {
    std::mutex d_mutex;
    // One entry per callback call, so one call with two handles differs from two calls with one
    // handle each.
    std::vector<std::vector<int>> d_calls;

    // The callback holds a pointer to this recorder, so the recorder must stay in place and
    // outlive the selector that was given it.
    EndpointSelectorImpl::WakeupCallback callback()
    {
        return [this](const std::vector<int>& handles) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_calls.push_back(handles);
        };
    }

    std::vector<std::vector<int>> calls()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }
};

// The second part of the context is fixed at 1, so the platform number alone tells endpoints
// apart: endpoint("a2", 1) has the context (1, 1), which is k_A2.
RoutingEndpoint endpoint(const std::string& id, int platformId)
{
    RoutingEndpoint result;
    result.d_pointOfPresenceId = id;
    result.d_connection = ConnectionContext(platformId, 1);
    return result;
}

HostLayer::Domain domain(const std::string& name, const std::vector<RoutingEndpoint>& endpoints)
{
    HostLayer::Domain result;
    result.d_routable = true;
    result.d_name = name;
    result.d_endpoints.assign(endpoints.begin(), endpoints.end());
    return result;
}

// Domains A (a1, a2) and B (b1), on platforms 0, 1 and 2.
const ConnectionContext k_A1(0, 1);
const ConnectionContext k_A2(1, 1);
const ConnectionContext k_B1(2, 1);

// The order matters: the first endpoint left is selected, so expectations run a1, then a2, then
// b1. The platform numbers must stay in step with the three contexts above.
HostLayer::DomainList twoDomains()
{
    return {domain("A", {endpoint("a1", 0), endpoint("a2", 1)}), domain("B", {endpoint("b1", 2)})};
}

std::vector<std::string> idsOf(const std::vector<PointOfPresenceId>& ids)
{
    std::vector<std::string> result;
    for (const PointOfPresenceId& id : ids) {
        result.push_back(id.d_id);
    }
    return result;
}

// A selector over a scripted layer with its wake-up recorder.
struct Fixture {
    std::shared_ptr<ScriptedLayer> d_layer = std::make_shared<ScriptedLayer>();
    WakeRecorder d_woken;
    // Declared last because its initializer uses both members above. It is therefore also
    // destroyed first, before the recorder its callback points to.
    EndpointSelectorImpl d_selector{d_woken.callback(), d_layer};

    // The selected context, or the invalid context with the result when
    // nothing was selected.
    std::pair<int, ConnectionContext> select(int handle)
    {
        // Starting from the invalid context lets one comparison of the pair check both the result
        // and that a failed selection delivered no connection.
        ConnectionContext out = ConnectionContext::invalidContext();
        const int rc = d_selector.selectConnection(&out, handle);
        return {rc, out};
    }
};

using Selected = std::pair<int, ConnectionContext>;

// Follows one copy through A and into B while the source keeps selecting a1, which shows that the
// two share no eliminations.
TEST(EndpointSelectorTest, EliminationsApplyToTheCopyOnly)
{
    Fixture f;
    f.d_layer->script(k_CODE, twoDomains());
    const int source = f.d_selector.createHandle(nullptr, k_CODE);
    EXPECT_EQ(Selected(1, k_A1), f.select(source));

    const int copy = f.d_selector.copyHandle(source);
    EXPECT_NE(source, copy);
    EXPECT_TRUE(f.d_selector.isValidHandle(copy));
    EXPECT_EQ(0, f.d_selector.eliminateConnection(copy, k_A1));
    EXPECT_EQ(Selected(1, k_A2), f.select(copy));
    EXPECT_EQ(Selected(1, k_A1), f.select(source));

    // A domain is named by any connection in it. a1 is already gone from the copy, and striking
    // out A through a2 takes the rest, leaving b1.
    EXPECT_EQ(0, f.d_selector.eliminateDomain(copy, k_A2));
    EXPECT_EQ(Selected(1, k_B1), f.select(copy));
    EXPECT_EQ(Selected(1, k_A1), f.select(source));

    // The list was obtained once, for the service code, and travelled
    // with the copy.
    ASSERT_EQ(1u, f.d_layer->numCalls());
    EXPECT_EQ(k_CODE, f.d_layer->calls()[0].d_serviceCode);

    // Eliminating a connection no endpoint uses changes nothing.
    EXPECT_EQ(0, f.d_selector.eliminateConnection(copy, ConnectionContext(9, 9)));
    // No match still returns 0; -1 is kept for unknown handles.
    EXPECT_EQ(0, f.d_selector.eliminateDomain(copy, ConnectionContext(9, 9)));
    EXPECT_EQ(Selected(1, k_B1), f.select(copy));
    EXPECT_TRUE(f.d_woken.calls().empty());
}

TEST(EndpointSelectorTest, EndpointInTwoDomainsIsEliminatedInBoth)
{
    Fixture f;
    // "s" is reached through platform 5 from both domains.
    f.d_layer->script(k_CODE, {domain("A", {endpoint("s", 5), endpoint("a", 0)}),
                               domain("B", {endpoint("s", 5), endpoint("b", 2)})});
    const int handle = f.d_selector.createHandle(nullptr, k_CODE);
    std::vector<PointOfPresenceId> ids;
    // The connectivity lists endpoints domain by domain and keeps duplicates, so "s" appears
    // twice.
    EXPECT_EQ(1, f.d_selector.fillConnectivity(&ids, handle));
    EXPECT_EQ(std::vector<std::string>({"s", "a", "s", "b"}), idsOf(ids));

    EXPECT_EQ(0, f.d_selector.eliminateConnection(handle, ConnectionContext(5, 1)));
    EXPECT_EQ(Selected(1, ConnectionContext(0, 1)), f.select(handle));
    // The vector still holds the four ids from before; getting exactly two back shows that filling
    // replaces the contents.
    EXPECT_EQ(1, f.d_selector.fillConnectivity(&ids, handle));
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), idsOf(ids));

    // The domain struck out through "s" is the first one holding it.
    EXPECT_EQ(0, f.d_selector.eliminateDomain(handle, ConnectionContext(5, 1)));
    // Both "s" endpoints were already eliminated, yet A was still found through platform 5, so the
    // search for the domain also covers eliminated endpoints. Only A goes: {"a", "b"} becomes
    // {"b"}.
    EXPECT_EQ(1, f.d_selector.fillConnectivity(&ids, handle));
    EXPECT_EQ(std::vector<std::string>({"b"}), idsOf(ids));
    EXPECT_EQ(0, f.d_selector.eliminateDomain(handle, ConnectionContext(2, 1)));
    EXPECT_EQ(3, f.select(handle).first);
}

// Runs the same sequence with and without endpoints removed below, since the flag changes both the
// result and the logged text.
TEST(EndpointSelectorTest, NothingLeftWaitsUntilAConnectionComesUp)
{
    struct Row {
        bool d_removedBelow;
        int d_result;
        const char* d_text;
    };
    const Row rows[] = {
        {false, 3,
         "INFO Unable to select a connection - no available endpoints, or all have been "
         "eliminated. No endpoints removed in layers below."},
        {true, 2,
         "INFO Unable to select a connection - no available endpoints, or all have been "
         "eliminated. Endpoints removed in layers below."},
    };
    testing_support::runInChild([&rows] {
        testing_support::LogCapture capture;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_result);
            Fixture f;
            f.d_layer->script(k_CODE, twoDomains(), row.d_removedBelow);
            const int handle = f.d_selector.createHandle(nullptr, k_CODE);
            // This handle always has something to select, so it never waits and must be absent
            // from the wake-up below.
            const int bystander = f.d_selector.createHandle(nullptr, k_CODE);
            EXPECT_EQ(Selected(1, k_A1), f.select(bystander));
            f.d_selector.eliminateConnection(handle, k_A1);
            f.d_selector.eliminateConnection(handle, k_A2);
            f.d_selector.eliminateConnection(handle, k_B1);
            // Eliminating the last endpoint logs nothing by itself; the message comes from the
            // selection that then fails.
            EXPECT_TRUE(capture.observer().namedMessagesOf(k_CATEGORY).empty());

            EXPECT_EQ(Selected(row.d_result, ConnectionContext::invalidContext()),
                      f.select(handle));
            EXPECT_EQ(std::vector<std::string>({row.d_text}),
                      capture.observer().namedMessagesOf(k_CATEGORY));
            capture.observer().clear();

            // A connection going down keeps the eliminations (the list is
            // asked for again).
            const std::size_t calls = f.d_layer->numCalls();
            f.d_selector.connectionDown(k_A1);
            EXPECT_EQ(row.d_result, f.select(handle).first);
            // Only the handle that selects again adds a call. The bystander selects no more, so
            // the count goes to calls + 1 after the connection went down and calls + 2 after one
            // came up.
            EXPECT_EQ(calls + 1, f.d_layer->numCalls());
            EXPECT_TRUE(f.d_woken.calls().empty());

            // A connection coming up drops them and wakes the waiting
            // handle, once.
            f.d_selector.connectionUp();
            EXPECT_EQ(std::vector<std::vector<int>>({{handle}}), f.d_woken.calls());
            EXPECT_EQ(Selected(1, k_A1), f.select(handle));
            EXPECT_EQ(calls + 2, f.d_layer->numCalls());
            // The handle has selected successfully since its wake-up and no longer waits, so a
            // second connection coming up has nobody to call.
            f.d_selector.connectionUp();
            EXPECT_EQ(1u, f.d_woken.calls().size());
            // The next row begins by expecting no messages, so whatever this row logged since the
            // last clear must go.
            capture.observer().clear();
        }
    });
}

TEST(EndpointSelectorTest, ServiceStateChangesReachTheirServiceCodeOnly)
{
    Fixture f;
    f.d_layer->script(k_CODE, twoDomains());
    f.d_layer->script(k_OTHER_CODE, twoDomains());
    const int handle = f.d_selector.createHandle(nullptr, k_CODE);
    const int other = f.d_selector.createHandle(nullptr, k_OTHER_CODE);
    for (int h : {handle, other}) {
        // Striking out A through a1 removes a2 as well, so two calls exhaust all three endpoints.
        f.d_selector.eliminateDomain(h, k_A1);
        f.d_selector.eliminateDomain(h, k_B1);
        EXPECT_EQ(3, f.select(h).first);
    }
    // The baseline for the counts below; everything up to here has already fetched its list.
    const std::size_t calls = f.d_layer->numCalls();

    // The other code's changes leave the handle's list, eliminations and
    // waiting alone.
    f.d_selector.serviceStateChanged(k_A1, k_OTHER_CODE, false);
    f.d_selector.serviceStateChanged(k_A1, k_OTHER_CODE, true);
    // One entry after a down and an up: going down wakes nobody, and coming up wakes only the
    // waiting handle of that code.
    EXPECT_EQ(std::vector<std::vector<int>>({{other}}), f.d_woken.calls());
    EXPECT_EQ(3, f.select(handle).first);
    EXPECT_EQ(calls, f.d_layer->numCalls());

    // Its own code going down: the list is asked for again, eliminations
    // and waiting stay.
    f.d_selector.serviceStateChanged(k_B1, k_CODE, false);
    EXPECT_EQ(3, f.select(handle).first);
    EXPECT_EQ(calls + 1, f.d_layer->numCalls());
    EXPECT_EQ(k_CODE, f.d_layer->calls().back().d_serviceCode);

    // Coming up: reset and woken.
    f.d_selector.serviceStateChanged(k_B1, k_CODE, true);
    // The recorder accumulates, so the earlier wake-up of the other handle stays in front.
    EXPECT_EQ(std::vector<std::vector<int>>({{other}, {handle}}), f.d_woken.calls());
    EXPECT_EQ(Selected(1, k_A1), f.select(handle));

    // A code no handle uses does nothing.
    f.d_selector.serviceStateChanged(k_B1, 99, true);
    EXPECT_EQ(2u, f.d_woken.calls().size());
}

// Filling the connectivity reports 2 or 3 just as selecting does, but a failure does not make the
// handle wait, so a later connection wakes nobody.
TEST(EndpointSelectorTest, EmptyConnectivityDoesNotWait)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        for (bool removedBelow : {false, true}) {
            SCOPED_TRACE(removedBelow);
            Fixture f;
            f.d_layer->script(k_CODE, {}, removedBelow);
            const int handle = f.d_selector.createHandle(nullptr, k_CODE);
            // The stale entry shows that a known handle's vector is emptied even when there is
            // nothing to fill it with.
            std::vector<PointOfPresenceId> ids{PointOfPresenceId("stale")};
            EXPECT_EQ(removedBelow ? 2 : 3, f.d_selector.fillConnectivity(&ids, handle));
            EXPECT_TRUE(ids.empty());
            EXPECT_EQ(std::vector<std::string>(
                          {std::string("INFO Unable to fill the connectivity - no available "
                                       "endpoints, or all have been eliminated. ") +
                           (removedBelow ? "E" : "No e") + "ndpoints removed in layers below."}),
                      capture.observer().namedMessagesOf(k_CATEGORY));
            capture.observer().clear();
            f.d_selector.connectionUp();
            EXPECT_TRUE(f.d_woken.calls().empty());
        }
    });
}

TEST(EndpointSelectorTest, UnknownAndReleasedHandles)
{
    Fixture f;
    f.d_layer->script(k_CODE, twoDomains());
    const int released = f.d_selector.createHandle(nullptr, k_CODE);
    const int kept = f.d_selector.createHandle(nullptr, k_CODE);
    // A released handle that was waiting is woken no more.
    f.d_selector.eliminateDomain(released, k_A1);
    // With both domains struck out, the selection that follows puts the handle into the waiting
    // state, which its release must end.
    f.d_selector.eliminateDomain(released, k_B1);
    EXPECT_EQ(3, f.select(released).first);
    f.d_selector.releaseHandle(released);
    // Releasing twice has no effect the second time.
    f.d_selector.releaseHandle(released);
    f.d_selector.connectionUp();
    f.d_selector.serviceStateChanged(k_A1, k_CODE, true);
    EXPECT_TRUE(f.d_woken.calls().empty());
    // Covers a number once valid, the two non-positive numbers next to the range, and one that was
    // never handed out.
    for (int unknown : {released, 0, -1, kept + 1000}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(f.d_selector.isValidHandle(unknown));
        EXPECT_EQ(Selected(0, ConnectionContext::invalidContext()), f.select(unknown));
        std::vector<PointOfPresenceId> ids{PointOfPresenceId("untouched")};
        EXPECT_EQ(0, f.d_selector.fillConnectivity(&ids, unknown));
        // An unknown handle leaves the vector as it was, unlike a known handle without endpoints,
        // which empties it.
        EXPECT_EQ(std::vector<std::string>({"untouched"}), idsOf(ids));
        EXPECT_EQ(-1, f.d_selector.eliminateConnection(unknown, k_A1));
        EXPECT_EQ(-1, f.d_selector.eliminateDomain(unknown, k_A1));
        // Copying an unknown handle returns the same number. The check after it makes sure that
        // this did not register the number as a handle.
        EXPECT_EQ(unknown, f.d_selector.copyHandle(unknown));
        EXPECT_FALSE(f.d_selector.isValidHandle(unknown));
        f.d_selector.releaseHandle(unknown);
    }
    EXPECT_TRUE(f.d_selector.isValidHandle(kept));
    EXPECT_EQ(Selected(1, k_A1), f.select(kept));
}

TEST(EndpointSelectorTest, HandleNumbersAreProcessWide)
{
    // The counter is process-wide: the first handle of a process is 1.
    testing_support::runInChild([] {
        // Two selectors draw from one counter but each knows only its own handles.
        Fixture first;
        Fixture second;
        first.d_layer->script(k_CODE, twoDomains());
        EXPECT_EQ(1, first.d_selector.createHandle(nullptr, k_CODE));
        EXPECT_EQ(2, second.d_selector.createHandle(nullptr, k_CODE));
        EXPECT_EQ(3, first.d_selector.copyHandle(1));
        // Unknown to this selector: nothing made, no number taken.
        EXPECT_EQ(2, first.d_selector.copyHandle(2));
        // Getting 4 here proves that the failed copy above used up no number.
        EXPECT_EQ(4, second.d_selector.copyHandle(2));
        EXPECT_FALSE(second.d_selector.isValidHandle(1));
    });
}

// After the largest int the numbers start again at 1, passing over every
// number the selector still holds, so that a new handle never takes over
// the state of one in use (nor is 0 or negative).
TEST(EndpointSelectorTest, HandleNumbersWrapPastThoseInUse)
{
    testing_support::runInChild([] {
        constexpr int k_MAX = std::numeric_limits<int>::max();
        Fixture f;
        f.d_layer->script(k_CODE, twoDomains());
        const int first = f.d_selector.createHandle(nullptr, k_CODE);
        // This handle only occupies number 2 and never selects, so its code needs no script.
        const int second = f.d_selector.createHandle(nullptr, k_OTHER_CODE);
        ASSERT_EQ(1, first);
        ASSERT_EQ(2, second);
        // The inner selection yields a1, which is then struck out. That leaves a mark on handle 1
        // by which its state can be recognized after the wrap.
        ASSERT_EQ(0, f.d_selector.eliminateConnection(first, f.select(first).second));

        // The next number is the maximum. After it the count restarts: 1 and 2 are held, so the
        // new handle gets 3 and the copy 4.
        EndpointSelectorImpl::setLastHandleForTesting(k_MAX - 1);
        EXPECT_EQ(k_MAX, f.d_selector.createHandle(nullptr, k_CODE));
        EXPECT_EQ(3, f.d_selector.createHandle(nullptr, k_CODE));
        EXPECT_EQ(4, f.d_selector.copyHandle(k_MAX));

        // A released number is free again.
        f.d_selector.releaseHandle(second);
        EndpointSelectorImpl::setLastHandleForTesting(k_MAX);
        // 1 is still held and passed over, while 2 was released and is given out again.
        EXPECT_EQ(2, f.d_selector.createHandle(nullptr, k_CODE));

        // The first handle kept its own state: its elimination holds.
        EXPECT_EQ(Selected(1, k_A2), f.select(first));
        // Handle 3 was made after the wrap and has no eliminations, so it still starts with a1.
        EXPECT_EQ(Selected(1, k_A1), f.select(3));
    });
}

// A copy carries the identity, the service code, the filled list, both
// flags and the eliminations.
TEST(EndpointSelectorTest, CopyCarriesTheWholeState)
{
    // The overrides only make the class concrete; the test compares the object's address and
    // nothing else.
    class Identity : public UserHandleImpl {
      public:
        int setAuthorizationOptions(api::MessageProlog*, const ConnectionContext&) const override
        {
            return 1;
        }
        bool isAuthorized() const override { return true; }
        bool isAuthorizedOn(const ConnectionContext&) const override { return true; }
    };
    Fixture f;
    f.d_layer->script(k_OTHER_CODE, twoDomains(), true);
    const auto identity = std::make_shared<Identity>();
    const int source = f.d_selector.createHandle(identity, k_OTHER_CODE);
    f.d_selector.eliminateDomain(source, k_A1);
    // A was struck out as a domain and b1 as a connection, so the copy has to carry both kinds of
    // elimination to find nothing left.
    f.d_selector.eliminateConnection(source, k_B1);
    EXPECT_EQ(2, f.select(source).first);
    const int copy = f.d_selector.copyHandle(source);
    // The result 2 needs the removed flag as well, and the single layer call checked next shows
    // that the list was copied, not fetched again.
    EXPECT_EQ(2, f.select(copy).first);
    ASSERT_EQ(1u, f.d_layer->numCalls());
    EXPECT_EQ(identity.get(), f.d_layer->calls()[0].d_identity);

    // Both wait, and both belong to the service code.
    f.d_selector.serviceStateChanged(k_A1, k_OTHER_CODE, false);
    EXPECT_EQ(2, f.select(copy).first);
    // The copy now has to fetch for itself, so this second call reveals the identity and code it
    // carries.
    EXPECT_EQ(2u, f.d_layer->numCalls());
    EXPECT_EQ(identity.get(), f.d_layer->calls()[1].d_identity);
    EXPECT_EQ(k_OTHER_CODE, f.d_layer->calls()[1].d_serviceCode);
    f.d_selector.serviceStateChanged(k_A1, k_OTHER_CODE, true);
    ASSERT_EQ(1u, f.d_woken.calls().size());
    std::vector<int> woken = f.d_woken.calls()[0];
    // The order of handles within one wake-up is not part of the expectation. After sorting, the
    // source comes first because its number was given out earlier.
    std::sort(woken.begin(), woken.end());
    EXPECT_EQ(std::vector<int>({source, copy}), woken);
}

// The wake-up callback runs without the selector's mutex: a woken caller
// may select on another thread while the callback waits for it.
TEST(EndpointSelectorTest, WakeupCallbackMayWaitForOtherThreadsUsingTheSelector)
{
    auto layer = std::make_shared<ScriptedLayer>();
    layer->script(k_CODE, twoDomains());
    // Guards the variables below while both threads run. It is separate from the selector's own
    // mutex, which is the one being tested.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> woken;
    int selected = 0;
    bool answered = false;
    bool answeredDuringCallback = false;
    EndpointSelectorImpl selector(
        [&](const std::vector<int>& handles) {
            std::unique_lock<std::mutex> lock(mutex);
            woken = handles;
            changed.notify_all();
            // Bounded: a selector holding its mutex here leaves the other
            // thread blocked and the wait times out.
            answeredDuringCallback =
                changed.wait_for(lock, std::chrono::seconds(5), [&] { return answered; });
        },
        layer);
    const int handle = selector.createHandle(nullptr, k_CODE);
    selector.eliminateDomain(handle, k_A1);
    selector.eliminateDomain(handle, k_B1);
    ConnectionContext out = ConnectionContext::invalidContext();
    // Without this failed selection the handle would not be waiting, and connectionUp would not
    // call back at all.
    EXPECT_EQ(3, selector.selectConnection(&out, handle));

    std::thread caller([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // If the callback has already run, the condition is true at once and no notification is
        // missed. The time limit keeps the thread from hanging when no wake-up comes.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return !woken.empty(); });
        const std::vector<int> handles = woken;
        // Unlocked before selecting: if selectConnection blocked with this mutex held, the
        // callback could not take it back after its timeout, and the test would hang instead of
        // failing.
        lock.unlock();
        ConnectionContext chosen = ConnectionContext::invalidContext();
        const int rc = handles.empty() ? 0 : selector.selectConnection(&chosen, handles[0]);
        lock.lock();
        selected = rc;
        answered = true;
        changed.notify_all();
    });
    // The callback runs inside this call, so answeredDuringCallback is settled once it returns.
    // The join that follows does the same for what the other thread wrote.
    selector.connectionUp();
    caller.join();
    EXPECT_EQ(std::vector<int>({handle}), woken);
    EXPECT_TRUE(answeredDuringCallback);
    EXPECT_EQ(1, selected);
}

// Handles made, copied, used and released on several threads while
// connections and services come and go; TSan watches the shared state.
TEST(EndpointSelectorTest, ConcurrentUse)
{
    auto layer = std::make_shared<ScriptedLayer>();
    layer->script(k_CODE, twoDomains());
    layer->script(k_OTHER_CODE, twoDomains(), true);
    std::atomic<int> wakeups{0};
    EndpointSelectorImpl selector(
        [&](const std::vector<int>& handles) {
            // Called without the selector's mutex: it may call back in.
            for (int handle : handles) {
                selector.isValidHandle(handle);
            }
            wakeups += static_cast<int>(handles.size());
        },
        layer);
    constexpr int k_ROUNDS = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 use the first code and thread 1 the other, so handles of one code
            // are contended while those of the other exist beside them.
            const int code = t % 2 == 0 ? k_CODE : k_OTHER_CODE;
            for (int i = 0; i < k_ROUNDS; ++i) {
                const int handle = selector.createHandle(nullptr, code);
                ConnectionContext out = ConnectionContext::invalidContext();
                // This holds under every interleaving: the new handle has no eliminations, and the
                // scripted layer always offers a1.
                if (selector.selectConnection(&out, handle) != 1) {
                    ++failures;
                }
                const int copy = selector.copyHandle(handle);
                selector.eliminateDomain(copy, k_A1);
                selector.eliminateConnection(copy, k_B1);
                std::vector<PointOfPresenceId> ids;
                selector.fillConnectivity(&ids, copy);
                // Usually nothing is left and the copy waits, but a connection coming up in
                // between may drop the eliminations. The outcome depends on timing and is not
                // checked.
                selector.selectConnection(&out, copy);
                selector.releaseHandle(handle);
                // Copies from odd rounds are kept, 150 per thread, so that waiting handles are
                // there for the event thread to wake.
                if (i % 2 == 0) {
                    selector.releaseHandle(copy);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < k_ROUNDS; ++i) {
            // Mixes events that wake handles with events that only drop lists; over 300 rounds
            // each of the four kinds occurs 75 times.
            switch (i % 4) {
              case 0: selector.connectionUp(); break;
              case 1: selector.connectionDown(k_A1); break;
              case 2: selector.serviceStateChanged(k_A1, k_CODE, true); break;
              default: selector.serviceStateChanged(k_A1, k_OTHER_CODE, false); break;
            }
        }
    });
    // All threads must finish before the selector and the counters they refer to go out of scope.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A fresh handle always finds a1 first, whatever happened around it.
    EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace qvlink::endpointSelectorTest
