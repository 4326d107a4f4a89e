/*
 * Checks how a probe strategy moves service codes between connections when a service or a
 * connection goes down. A test harness turns one line of text into one call on the strategy,
 * renders the actions that come back as text, and keeps the echo requests and timers so that later
 * lines can fire their callbacks. Steps on one harness therefore build on each other, and their
 * order is part of the test. A scripted provider decides whether a request waits for a code, which
 * is what separates an echo from an immediate move. Two further tests drive the strategy through a
 * controller, and the last one compares its log records.
 */
#include "testing/standinsubscriptionmanager.h"
#include "src/services/requestprobestrategy.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "foundation/threads/schedulerclock.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/routingdomainmanager.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/adminserviceholder.h"
#include "src/services/servicemanager.h"
#include "src/services/serviceconnectioncontroller.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/recordingeventpublisher.h"
#include "testing/stubplatformproxy.h"
#include "testing/stubrequestprovider.h"
#include "testing/threadfixtures.h"

namespace qvlink::requestProbeStrategyTest {
namespace {

const int k_INSTANCE = 7;
// The number in braces repeats k_INSTANCE, and LogRecords finds the strategy's records by this
// exact name, so the two must change together.
const char k_CATEGORY[] = "qvlink.session.requestprobestrategy.{7}";

using Strings = std::vector<std::string>;

// The connections of the tests, named by letter; they sort A < B < C.
struct Named {
    const char* d_name;
    ConnectionContext d_context;
};
// The expected texts rely on this order: with A and B both free to be tried, A is probed first,
// and codes that lose their connection go to the smallest one left.
const Named k_CONNECTIONS[] = {
    {"A", ConnectionContext(0, 1)},
    {"B", ConnectionContext(0, 2)},
    {"C", ConnectionContext(1, 0)},
};

// A mistyped name in a step fails the test through ADD_FAILURE, but the step still runs, with the
// invalid context in place of a connection.
const ConnectionContext& connectionNamed(const std::string& name)
{
    for (const Named& named : k_CONNECTIONS) {
        if (name == named.d_name) {
            return named.d_context;
        }
    }
    ADD_FAILURE() << "no connection " << name;
    return ConnectionContext::invalidContext();
}

std::string nameOf(const ConnectionContext& context)
{
    for (const Named& named : k_CONNECTIONS) {
        if (named.d_context == context) {
            return named.d_name;
        }
    }
    // A context outside the table is rendered by its own description, so an unexpected connection
    // shows up as a readable mismatch in the compared text.
    return std::string(context.description());
}

// A provider whose waiting requests the test sets per service code; it
// records the codes it is asked to fail over.
class WaitingRequests : public testing_support::StubRequestProvider {
  public:
    // The identity is written only when a request waits. With false the strategy has nobody to
    // send an echo for, and the table expects it to take the next connection at once.
    bool findOutstandingRequestIdentity(Identity* identity, std::uint32_t serviceCode) override
    {
        const auto found = d_waiting.find(serviceCode);
        if (found == d_waiting.end()) {
            return false;
        }
        *identity = found->second;
        return true;
    }

    // Codes are kept in call order with duplicates, so a test can check both the order and the
    // number of failovers.
    void failover(std::uint32_t serviceCode) override { d_failovers.push_back(serviceCode); }

    std::map<std::uint32_t, Identity> d_waiting;
    std::vector<std::uint32_t> d_failovers;
};

// A strategy over a real connection view, with the up connections kept as
// the controller keeps them. `run` performs one step written as text and
// describes the actions it gave, in the record's order, as
// "send <code> <to>", "updated <code>", "timer <seconds>",
// "down <code> <on>" and "up <code> <on>", joined by ", ".
//
// Steps: "up X", "down X" (a connection comes up or goes down),
// "code N" (added while no connection is up), "svcdown X N" and "svcup X N"
// (the platform reports N down or up on X), "view N X" (the view names X
// for N), "wait N" and "nowait N" (a request of N waits, or none),
// "reply N X T" (the last echo request of N handed out is answered from X
// with message type T), "expire N [K]" (the time-out of the last echo
// request of N, or of its K-th from 1, fires), "timer" (the last timer
// handed out fires) and
// "at N" (the view's connection of N, or "none").
class Rig {
  public:
    Rig()
    : d_view(std::make_shared<ServiceConnectionViewImpl>())
    , d_requests(std::make_shared<WaitingRequests>())
    , d_strategy(std::make_unique<RequestProbeStrategy>(d_view, d_requests, k_INSTANCE))
    {
    }

    // Each call starts with an empty action record, so the returned text covers this step alone.
    // Malformed or impossible steps return a text of their own, such as "no timer", which matches
    // no expectation and so fails the comparison.
    std::string run(const std::string& step)
    {
        std::istringstream words(step);
        std::string verb;
        words >> verb;
        ProbeActions state;
        if (verb == "up" || verb == "down") {
            std::string name;
            words >> name;
            const ConnectionContext& context = connectionNamed(name);
            if (verb == "up") {
                // The set is changed before the strategy is told, so the strategy sees the new
                // connection among those that are up. The removal below keeps the same order, so a
                // lost connection can't be picked as a candidate.
                d_up.insert(context);
                d_strategy->addConnection(state, d_up, context);
            }
            else {
                d_up.erase(context);
                d_strategy->removeConnection(state, d_up, context);
            }
        }
        else if (verb == "code") {
            std::uint32_t code = 0;
            words >> code;
            d_strategy->addServiceCode(code);
        }
        else if (verb == "svcdown" || verb == "svcup") {
            std::string name;
            std::uint32_t code = 0;
            words >> name >> code;
            if (verb == "svcdown") {
                d_strategy->removeServiceCodeOnConnection(state, d_up, connectionNamed(name), code);
            }
            else {
                d_strategy->addServiceCodeOnConnection(state, connectionNamed(name), code);
            }
        }
        else if (verb == "view") {
            std::uint32_t code = 0;
            std::string name;
            words >> code >> name;
            // This writes to the view behind the strategy's back, as a way to place a code on a
            // chosen connection. No action results, which is why the step can be used in a set-up.
            d_view->setConnection(connectionNamed(name), code);
        }
        else if (verb == "wait") {
            std::uint32_t code = 0;
            words >> code;
            // All waiting codes share one identity object, which lets the echo test compare
            // pointers to see that the request went out under it.
            d_requests->d_waiting[code] = d_identity;
        }
        else if (verb == "nowait") {
            std::uint32_t code = 0;
            words >> code;
            d_requests->d_waiting.erase(code);
        }
        else if (verb == "reply") {
            std::uint32_t code = 0;
            std::string name;
            int type = 0;
            words >> code >> name >> type;
            // The pointer goes into d_sent. It stays valid through the callback because d_sent
            // grows only in describe, which runs after the callback has returned.
            const ProbeActions::ProbeRequest* echo = lastEchoOf(code);
            if (!echo) {
                return "no echo of " + std::to_string(code);
            }
            const api::MessageProlog response(std::uint16_t(type), code);
            const RequestGuid guid;
            echo->responseCallback(state, response, foundation::Blob(), 17, connectionNamed(name),
                                   &guid);
        }
        else if (verb == "expire") {
            std::uint32_t code = 0;
            words >> code;
            std::size_t number = 0;
            // The count is optional. For "expire 7" the second read fails and the latest echo of 7
            // is taken; for "expire 7 1" it succeeds and the first one is, even if that echo has
            // long been answered.
            const ProbeActions::ProbeRequest* echo =
                words >> number ? echoOf(code, number) : lastEchoOf(code);
            if (!echo) {
                return "no echo of " + std::to_string(code);
            }
            // An echo without a time-out, or with one of another length than the retry interval,
            // gives a text that no expectation contains, so every use of this step also checks the
            // interval.
            if (!echo->timeoutCallback || echo->timeoutSeconds != RequestProbeStrategy::k_RETRY_SECONDS) {
                return "no time-out of the interval";
            }
            echo->timeoutCallback(state);
        }
        else if (verb == "timer") {
            if (d_timers.empty()) {
                return "no timer";
            }
            // The timer is copied and stays in the list, so a second "timer" step fires the same
            // one again. The cases where a late timer finds no probe depend on this.
            const ProbeActions::ProbeTimer timer = d_timers.back();
            timer.callback(state);
        }
        else if (verb == "at") {
            std::uint32_t code = 0;
            words >> code;
            ConnectionContext context = ConnectionContext::invalidContext();
            // The view answers 0 when it has a connection for the code. This step returns
            // directly, since it asks the view and leaves the action record empty.
            return d_view->connectionForServiceCode(&context, code) == 0 ? nameOf(context)
                                                                          : "none";
        }
        else {
            return "unknown step";
        }
        return describe(state);
    }

    // Describes `state` and keeps its echo requests and timers.
    std::string describe(const ProbeActions& state)
    {
        // The parts are grouped by kind in a fixed order: sends, updates, timers, then status
        // changes. The order between kinds in the text thus says nothing about which the strategy
        // recorded first; within a kind the record's own order is kept.
        Strings parts;
        for (const auto& request : state.requestsToSend) {
            parts.push_back("send " + std::to_string(request.prolog->serviceCode()) + " " +
                            nameOf(request.context));
            // The copy keeps the callbacks alive after the step's record is gone, which is what
            // allows a later "reply" or "expire" to reach them.
            d_sent.push_back(request);
        }
        for (const std::uint32_t code : state.updatedServiceCodes) {
            parts.push_back("updated " + std::to_string(code));
        }
        for (const auto& timer : state.timersToSchedule) {
            parts.push_back("timer " + std::to_string(timer.delaySeconds));
            d_timers.push_back(timer);
        }
        for (const auto& change : state.serviceStatusChanges) {
            // Kind 1 is rendered as down and any other value as up.
            parts.push_back(std::string(change.kind == 1 ? "down " : "up ") +
                            std::to_string(change.serviceCode) + " " + nameOf(change.context));
        }
        // No expected text contains this word, so a strategy that starts cancelling requests fails
        // the step in which it does so.
        if (!state.requestsToCancel.empty()) {
            parts.push_back("cancel");
        }
        std::string text;
        for (const std::string& part : parts) {
            text += (text.empty() ? "" : ", ") + part;
        }
        return text;
    }

    // Counts from 1 among the echoes of one code. With echoes of 7, 8 and 7 sent, asking for
    // number 2 of code 7 goes from 2 to 1 on the first, skips the second without counting, and
    // reaches 0 on the third. The code is compared first for that reason. A number beyond the
    // echoes sent, or 0, gives null.
    const ProbeActions::ProbeRequest* echoOf(std::uint32_t code, std::size_t number) const
    {
        for (const auto& request : d_sent) {
            if (request.prolog->serviceCode() == code && --number == 0) {
                return &request;
            }
        }
        return nullptr;
    }

    // Searches from the newest echo backwards, and gives null if none was sent for the code.
    // Answered echoes are found too, so a step can deliver a second answer to the same echo.
    const ProbeActions::ProbeRequest* lastEchoOf(std::uint32_t code) const
    {
        for (auto request = d_sent.rbegin(); request != d_sent.rend(); ++request) {
            if (request->prolog->serviceCode() == code) {
                return &*request;
            }
        }
        return nullptr;
    }

    // The view and the provider must stay declared above the strategy: members are initialised in
    // declaration order, and the strategy is built from both of them.
    std::shared_ptr<ServiceConnectionViewImpl> d_view;
    std::shared_ptr<WaitingRequests> d_requests;
    std::shared_ptr<const UserHandleImpl> d_identity = std::make_shared<UserHandleImpl>();
    // Held by pointer so that a test can destroy the strategy while the view, the echoes and the
    // timers live on.
    std::unique_ptr<RequestProbeStrategy> d_strategy;
    ProbeStrategy::Connections d_up;
    // Nothing is removed from this list or from d_timers during a test; the numbering used by
    // "expire" counts on that.
    std::vector<ProbeActions::ProbeRequest> d_sent;
    std::vector<ProbeActions::ProbeTimer> d_timers;
};

// One step and the exact text it must give; an empty text means that the strategy asked for
// nothing.
struct Step {
    const char* d_action;
    const char* d_expected;
};

// A named scenario. The set-up brings the harness into its starting state, and the steps then run
// in order on that same harness.
struct Case {
    const char* d_name;
    const char* d_setup;  // steps separated by "; ", each giving nothing
    std::vector<Step> d_steps;
};

TEST(RequestProbeStrategyTest, FirstConnectionTakesTheCodesAddedWhileNoneWasUp)
{
    Rig rig;
    // The codes are added out of order on purpose, so that the ascending list expected below shows
    // a sorted result and not the order of adding.
    for (const std::uint32_t code : {90u, 0u, 113u}) {
        rig.d_strategy->addServiceCode(code);
    }
    const ConnectionContext connection(3, 4);
    rig.d_up.insert(connection);
    ProbeActions state;
    rig.d_strategy->addConnection(state, rig.d_up, connection);

    // The codes are taken at once because nothing waits for them. No status change is expected, as
    // none of them had been reported down.
    EXPECT_EQ((std::vector<std::uint32_t>{0, 90, 113}), state.updatedServiceCodes);
    EXPECT_TRUE(state.requestsToSend.empty());
    EXPECT_TRUE(state.timersToSchedule.empty());
    EXPECT_TRUE(state.serviceStatusChanges.empty());
    for (const std::uint32_t code : {90u, 0u, 113u}) {
        ConnectionContext context = ConnectionContext::invalidContext();
        ASSERT_EQ(0, rig.d_view->connectionForServiceCode(&context, code)) << code;
        EXPECT_EQ(connection, context) << code;
    }

    // No probe is left: a second connection changes nothing.
    EXPECT_EQ("", rig.run("up A"));
}

TEST(RequestProbeStrategyTest, EchoRequestIsABarePrologSentUnderTheWaitingIdentity)
{
    Rig rig;
    for (const char* step : {"up A", "up B", "view 90 B", "wait 90"}) {
        rig.run(step);
    }
    ProbeActions state;
    // Calls the strategy directly, because the checks need the fields of the request itself and
    // the harness would reduce it to a short text.
    rig.d_strategy->removeServiceCodeOnConnection(state, rig.d_up, connectionNamed("B"), 90);

    // An assertion that ends the test here, since the next line reads the first element.
    ASSERT_EQ(1u, state.requestsToSend.size());
    const ProbeActions::ProbeRequest& echo = state.requestsToSend[0];
    EXPECT_EQ(connectionNamed("A"), echo.context);
    ASSERT_NE(nullptr, echo.prolog);
    const unsigned char expected[] = {0x01, 0x06, 0x04, 0xDF, 0x00, 0x00, 0x00, 0x18,
                                      0x00, 0x06, 0x01, 0x05, 0x00, 0x00, 0x00, 0x5A,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The whole prolog is compared byte by byte, so a change in any header field of the echo fails
    // here.
    EXPECT_EQ(std::vector<unsigned char>(std::begin(expected), std::end(expected)),
              std::vector<unsigned char>(echo.prolog->data(),
                                         echo.prolog->data() + echo.prolog->numBytes()));
    EXPECT_EQ(0, echo.payload.dataLength());
    // Compares the shared pointers, so the echo has to carry the very identity the provider handed
    // out for the waiting request, not an equal one.
    EXPECT_EQ(rig.d_identity, echo.identity);
    EXPECT_TRUE(static_cast<bool>(echo.responseCallback));
    EXPECT_FALSE(static_cast<bool>(echo.sentCallback));
    // Unanswered for the probe's interval, the echo counts as failed.
    EXPECT_EQ(1u, echo.timeoutSeconds);
    EXPECT_TRUE(static_cast<bool>(echo.timeoutCallback));
}

// Walks the strategy through whole conversations. A pass tries the connections that are up in
// ascending order, leaving out those known down for the code. When none is left, a one-second
// timer starts the next pass.
TEST(RequestProbeStrategyTest, ProbesFollowConnectionsServiceReportsEchoesAndTimers)
{
    // Traced for the unanswered echo with A, B and C up and code 7 on C: a ServiceDown on C sends
    // an echo to A, its time-out sends one to B, and B's time-out leaves no candidate, as C is
    // known down, so a timer of 1 second is asked for. When it fires, the pass begins again at A.
    // In the case with numbered time-outs the echoes of 7 are 1 to A, 2 to B and 3 to A, and only
    // the one in flight still has an effect when it expires.
    const Case cases[] = {
        {"a ServiceDown with a request waiting: echo to the next connection, then ServiceUp",
         "up A; up B; view 7 B; wait 7",
         {{"svcdown B 7", "send 7 A, down 7 B"},
          {"reply 7 A 1248", "updated 7, up 7 A"},
          {"at 7", "A"}}},
        {"a ServiceDown with nothing waiting: the next connection at once, no ServiceDown",
         "up A; up B; view 7 B",
         {{"svcdown B 7", "updated 7"}, {"at 7", "A"}, {"svcup B 7", ""}}},
        {"a ServiceDown on another connection than the code's is only recorded",
         "up A; up B; view 7 A",
         {{"svcdown B 7", ""}, {"at 7", "A"}}},
        {"an ECHO_RESPONSE from another connection than the probed one wins",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"reply 7 B 1248", "updated 7, up 7 B"},
          {"at 7", "B"},
          {"reply 7 A 1248", ""}}},
        {"a non-echo answer: from elsewhere ignored, from the probed connection the timer, "
         "which starts the next pass",
         "up A; up B; view 7 B; wait 7",
         {{"svcdown B 7", "send 7 A, down 7 B"},
          {"reply 7 B 1215", ""},
          {"reply 7 A 1215", "timer 1"},
          {"timer", "send 7 A"},
          {"reply 7 A 1248", "updated 7, up 7 A"}}},
        {"a timer finding nothing waiting takes the connection and reports the code up; a "
         "later timer finds no probe",
         "up A; up B; view 7 B; wait 7",
         {{"svcdown B 7", "send 7 A, down 7 B"},
          {"reply 7 A 956", "timer 1"},
          {"nowait 7", ""},
          {"timer", "updated 7, up 7 A"},
          {"timer", ""}}},
        {"a timer while an echo is in flight does nothing",
         "up A; up B; view 7 B; wait 7",
         {{"svcdown B 7", "send 7 A, down 7 B"},
          {"reply 7 A 956", "timer 1"},
          {"up C", "send 7 C"},
          {"timer", ""}}},
        {"a spurious ServiceDown records the down connection, which the pass then skips",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"svcdown B 7", ""},
          {"reply 7 A 956", "timer 1"}}},
        {"losing the connection of several codes moves them to the smallest one left; a code "
         "known down there is reported and probed",
         "up A; up B; up C; view 7 B; view 8 B",
         {{"svcdown A 8", ""},
          {"wait 8", ""},
          {"down B", "send 8 C, updated 7, updated 8, down 8 A"},
          {"at 7", "A"},
          {"at 8", "A"},
          {"reply 8 C 1248", "updated 8, up 8 C"},
          {"at 8", "C"}}},
        {"losing the last connection leaves waiting probes for its codes",
         "up A; view 7 A; view 8 A",
         {{"down A", ""}, {"up B", "updated 7, updated 8"}, {"at 8", "B"}}},
        {"losing the probed connection moves the probe to the next candidate",
         "up A; up B; up C; view 7 A; wait 7",
         {{"svcdown A 7", "send 7 B, down 7 A"},
          {"down B", "send 7 C"},
          {"reply 7 C 1248", "updated 7, up 7 C"}}},
        {"a ServiceUp without a probe only clears the recorded down connection",
         "up A; up B; view 7 A",
         {{"svcdown B 7", ""}, {"svcup B 7", ""}, {"svcdown A 7", "updated 7"}, {"at 7", "B"}}},
        {"a ServiceUp ends the probe, moving the code only when the view names another "
         "connection",
         "up A; up B; up C; view 7 C; view 8 C; wait 7; wait 8",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"svcdown C 8", "send 8 A, down 8 C"},
          {"svcup C 7", "up 7 C"},
          {"svcup B 8", "updated 8, up 8 B"},
          {"at 8", "B"},
          {"reply 7 A 1248", ""}}},
        {"the only connection known down: the probe waits for another one, which it tries",
         "up A; view 7 A; wait 7",
         {{"svcdown A 7", "down 7 A"},
          {"up B", "send 7 B"},
          {"up C", ""},
          {"reply 7 B 1215", "send 7 C"},
          {"reply 7 C 1248", "updated 7, up 7 C"}}},
        {"a new connection taken without an echo reports the code up on it",
         "up A; view 7 A; wait 7",
         {{"svcdown A 7", "down 7 A"}, {"nowait 7", ""}, {"up B", "updated 7, up 7 B"}}},
        {"a new connection known down for the code, like every other: the retry timer",
         "up A; view 7 A; wait 7",
         {{"svcdown A 7", "down 7 A"},
          {"svcdown B 7", ""},
          {"up B", "timer 1"},
          {"svcup B 7", "updated 7, up 7 B"}}},
        {"two ServiceDowns, then one ServiceUp",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown A 7", ""},
          {"svcdown C 7", "send 7 B, down 7 C"},
          {"down C", "updated 7, down 7 A"},
          {"reply 7 B 1248", "updated 7, up 7 B"},
          {"reply 7 B 1248", ""},
          {"svcup B 7", ""}}},
        {"an echo unanswered within the interval fails its try: the next candidate, then the "
         "retry timer; once answered, a time-out does nothing",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"expire 7", "send 7 B"},
          {"expire 7", "timer 1"},
          {"timer", "send 7 A"},
          {"reply 7 A 1248", "updated 7, up 7 A"},
          {"expire 7", ""},
          {"at 7", "A"}}},
        {"the time-out of an echo answered or followed by another does nothing",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"reply 7 A 1215", "send 7 B"},
          {"expire 7 1", ""},
          {"expire 7 2", "timer 1"},
          {"timer", "send 7 A"},
          {"expire 7 2", ""},
          {"expire 7 3", "send 7 B"}}},
        {"an unanswered echo with nothing waiting any more takes the next candidate at once",
         "up A; up B; up C; view 7 C; wait 7",
         {{"svcdown C 7", "send 7 A, down 7 C"},
          {"nowait 7", ""},
          {"expire 7", "updated 7"},
          {"at 7", "B"}}},
        {"a code added while a probe for it waits keeps that probe",
         "up A; view 7 A; wait 7",
         {{"svcdown A 7", "down 7 A"},
          {"code 7", ""},
          {"up B", "send 7 B"},
          {"reply 7 B 1248", "updated 7, up 7 B"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        // A new harness for each case, so no recorded down connection, probe or timer carries over
        // from the case before.
        Rig rig;
        std::istringstream setup(c.d_setup);
        // Splits the set-up at semicolons and skips the blanks before each piece: "up A; up B"
        // gives "up A" and "up B". The last piece needs no semicolon.
        for (std::string action; std::getline(setup >> std::ws, action, ';');) {
            // A set-up step that gives actions is a failure in itself, as the case would then
            // start from another state than its text suggests.
            EXPECT_EQ("", rig.run(action)) << action;
        }
        for (const Step& step : c.d_steps) {
            // A mismatch doesn't stop the case. Later steps still run, so one wrong action may
            // show up as several failures; the first is the one to look at.
            EXPECT_EQ(step.d_expected, rig.run(step.d_action)) << step.d_action;
        }
    }
}

TEST(RequestProbeStrategyTest, CallbacksHandedOutDoNothingOnceTheStrategyIsGone)
{
    Rig rig;
    // Leaves one answered echo and one timer for code 7. Code 8 has no waiting request, so its
    // ServiceDown moves it to A without an echo, which keeps both counts below at 1.
    for (const char* step : {"up A", "up B", "view 7 B", "view 8 B", "wait 7", "svcdown B 7",
                             "svcdown B 8", "reply 7 A 956"}) {
        rig.run(step);
    }
    ASSERT_EQ(1u, rig.d_sent.size());
    ASSERT_EQ(1u, rig.d_timers.size());
    // The harness still owns copies of the callbacks, which now outlive the strategy. They have to
    // notice that it is gone instead of touching it.
    rig.d_strategy.reset();

    ProbeActions state;
    const api::MessageProlog response(RequestProbeStrategy::k_ECHO_RESPONSE, 7);
    rig.d_sent[0].responseCallback(state, response, foundation::Blob(), 1, connectionNamed("A"),
                                   nullptr);
    rig.d_timers[0].callback(state);
    EXPECT_EQ("", rig.describe(state));
    // An echo response from A is what would move code 7 to A. The view still naming B shows that
    // the late callback changed nothing there either.
    EXPECT_EQ("B", rig.run("at 7"));
}

// A subscription failover that does nothing.
class NoSubscriptionFailover : public ServiceConnectionController_SubscriptionFailover {
  public:
    void serviceDown(int) override {}
    void serviceUp(int) override {}
    void connectionUp() override {}
    void connectionDown(const ConnectionContext&) override {}
};

TEST(RequestProbeStrategyTest, DefaultControllerFactoryMakesControllersThatProbe)
{
    auto view = std::make_shared<ServiceConnectionViewImpl>();
    auto requests = std::make_shared<WaitingRequests>();
    ServiceConnectionControllerArgs args;
    args.d_connectionView = view;
    args.d_requestProvider = requests;
    args.d_subscriptionFailover = std::make_shared<NoSubscriptionFailover>();
    args.d_sessionInstance = k_INSTANCE;
    ServiceConnectionControllerFactory factory;
    const std::shared_ptr<IServiceConnectionController> controller = factory.create(args);
    ASSERT_NE(nullptr, controller);

    const std::uint32_t codes[] = {90, 0, 113};
    // The codes are added before any connection is up, so they wait until the connection below
    // arrives and takes them all.
    controller->addServiceCodes(codes);
    const ConnectionContext connection(0, 4);
    controller->connectionUp(connection);
    // The codes whose connection was updated reach the provider as failovers, in ascending order
    // and once each, although they were added as 90, 0, 113.
    EXPECT_EQ((std::vector<std::uint32_t>{0, 90, 113}), requests->d_failovers);
    for (const std::uint32_t code : codes) {
        ConnectionContext context = ConnectionContext::invalidContext();
        ASSERT_EQ(0, view->connectionForServiceCode(&context, code)) << code;
        EXPECT_EQ(connection, context) << code;
    }

    // Without a view or a provider there is no strategy, so no controller.
    args.d_requestProvider.reset();
    EXPECT_EQ(nullptr, factory.create(args));
}

// One service whose operation uses service code 90: a ServiceDown of 90
// reaches the probe strategy.
class OperationServiceManager : public ServiceManager {
  public:
    // The service object already exists here, since its default initialiser runs before the
    // constructor body.
    OperationServiceManager() { d_service->addOperation("Get", 90); }

    std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) override
    {
        // The service is found by its own code, 5, and by its operation's code, 90. Both lookups
        // must agree on this, or a ServiceDown of 90 could be matched to the service in one place
        // and not in another.
        return serviceCode == 5 || serviceCode == 90 ? d_service : nullptr;
    }

    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) override
    {
        if (serviceCode == 5 || serviceCode == 90) {
            return {d_service};
        }
        return {};
    }

  private:
    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//fake/probed", 5);
};

TEST(RequestProbeStrategyTest, ControllerMovesAProbeOnWhenItsEchoIsNotAnswered)
{
    // The clock stands still until it is advanced, so the one-second interval passes without real
    // waiting. It is declared before the scheduler that keeps a pointer to it, and so is destroyed
    // after it.
    foundation::ManualSchedulerClock clock(foundation::TimeInterval(1000, 0));
    auto scheduler = std::make_shared<ApiTimerEventScheduler>(&clock);
    ASSERT_EQ(0, scheduler->start());
    auto proxy = std::make_shared<testing_support::RequestRecordingPlatformProxy>();
    auto view = std::make_shared<ServiceConnectionViewImpl>();
    auto requests = std::make_shared<WaitingRequests>();
    // With a request waiting for 90 the ServiceDown below has to send an echo. Without it the code
    // would simply move to the next connection and nothing would reach the proxy.
    requests->d_waiting[90] = std::make_shared<UserHandleImpl>();
    ServiceConnectionControllerArgs args;
    args.d_connectionView = view;
    args.d_requestProvider = requests;
    args.d_subscriptionManager = std::make_shared<testing_support::StandInSubscriptionManager>();
    args.d_platformProxy = proxy;
    args.d_timerScheduler = scheduler;
    args.d_serviceManager = std::make_shared<OperationServiceManager>();
    args.d_eventPublisher = std::make_shared<testing_support::RecordingEventPublisher>();
    args.d_adminMessageFactory =
        std::make_shared<AdminMessageFactory>(std::make_shared<AdminServiceHolder>());
    args.d_availabilityMap = std::make_shared<ServiceAvailabilityMapImpl>(
        std::make_shared<AuthorizationLayerImpl>(std::make_shared<RoutingDomainManager>(3, true, 0u),
                                                 k_INSTANCE),
        k_INSTANCE);
    args.d_sessionInstance = k_INSTANCE;
    std::shared_ptr<IServiceConnectionController> controller =
        ServiceConnectionControllerFactory().create(args);
    ASSERT_NE(nullptr, controller);

    for (const char* name : {"A", "B", "C"}) {
        controller->connectionUp(connectionNamed(name));
    }
    // The code is added with all three connections up, so it gets one at once. The ServiceDown
    // below must name that connection, A, because one on any other connection would only be
    // recorded.
    const std::uint32_t codes[] = {90};
    controller->addServiceCodes(codes);
    controller->serviceDown(connectionNamed("A"), 90);
    ASSERT_EQ(1u, proxy->numSent());
    // A is known down, so the pass starts with B. The proxy numbers its requests from 0: B's echo
    // is 0 and C's is 1.
    EXPECT_EQ("B", nameOf(proxy->sentAt(0).d_context));

    // B never answers: once the probe's interval has passed, C is tried.
    clock.advance(foundation::TimeInterval(1, 0));
    // Waited for instead of checked right after the advance, because the time-out may still be in
    // progress when the clock call returns.
    ASSERT_TRUE(testing_support::eventually([&] { return proxy->numSent() == 2; }))
        << "the probe stayed on the silent connection";
    EXPECT_EQ("C", nameOf(proxy->sentAt(1).d_context));
    // Answers the second echo, the one to C. The first stays unanswered, yet the code must end up
    // on C.
    proxy->answer(1, RequestResult::FINAL_RESPONSE,
                  api::MessageProlog(RequestProbeStrategy::k_ECHO_RESPONSE, 90));
    EXPECT_EQ("C", [&] {
        ConnectionContext context = ConnectionContext::invalidContext();
        return view->connectionForServiceCode(&context, 90) == 0 ? nameOf(context) : "none";
    }());

    // The interval of C's answered echo ends with nothing more sent.
    clock.advance(foundation::TimeInterval(5, 0));
    ASSERT_TRUE(testing_support::eventually([&] { return scheduler->numEvents() == 0; }));
    EXPECT_EQ(2u, proxy->numSent());
    controller.reset();
    scheduler->stop();
}

// Compares the complete list of records, texts and levels, in order, so a message added, dropped
// or reworded in the strategy needs the same change here. The body runs in a child process, which
// keeps the capture apart from the other tests.
TEST(RequestProbeStrategyTest, LogRecords)
{
    testing_support::runInChild([] {
        // The capture has to exist before the first harness, or the strategy's early records would
        // be missed.
        testing_support::LogCapture capture;
        {
            Rig rig;
            // The texts returned by the steps are ignored, as only the records matter. The second
            // "timer" fires the same timer again, after B's answer has ended the probe, and the
            // last reply for 7 answers an echo whose probe is over; both produce the records for a
            // missing probe.
            for (const char* step :
                 {"up A", "up B", "up C", "view 7 C", "wait 7", "svcdown C 7", "svcdown B 7",
                  "reply 7 A 1215", "timer", "reply 7 B 1248", "timer", "reply 7 B 1248",
                  "view 9 A", "svcdown A 9"}) {
                rig.run(step);
            }
        }
        {
            Rig rig;
            // B is reported down for 6 before it comes up, so its arrival leads only to a retry
            // timer. C's arrival then sends an echo, and the timer fires while that echo is in
            // flight.
            for (const char* step : {"up A", "view 6 A", "wait 6", "svcdown A 6", "svcdown B 6",
                                     "up B", "up C", "timer", "down C", "svcup A 6"}) {
                rig.run(step);
            }
        }
        const Strings lines = capture.observer().namedMessagesOf(k_CATEGORY);
        Strings texts;
        for (const std::string& line : lines) {
            // Cuts off the attributes, which start at " { " and are checked separately below. A
            // record without them is kept whole, because the search then gives npos and substr
            // takes everything.
            texts.push_back(line.substr(0, line.find(" { ")));
        }
        EXPECT_EQ((Strings{
                      // svcdown C 7: a probe over A and B, echo to A.
                      "INFO Adding a new probe for ServiceCode: 7",
                      // svcdown B 7 with the echo on A.
                      "INFO removeServiceCodeOnConnection for an existing probe. Ctx: [0/2] "
                      "ServiceCode: 7",
                      "INFO Spurious ServiceDown message received, ignore. Received ctx: [0/2] "
                      "Probed ctx: [0/1] ServiceCode: 7",
                      // reply 7 A 1215: B is known down, so the pass is over.
                      "INFO Received non-echo response to an echo request",
                      "INFO  No connections to try. Scheduling a timer. ServiceCode: 7",
                      // timer: A again.
                      "DEBUG In timercb",
                      // reply 7 B 1248: not the probed connection, still wins.
                      "INFO Updating connection for serviceCode: 7 with Ctx: [0/2]",
                      "DEBUG In timercb",
                      "INFO No probe pending ServiceCode: 7",
                      "INFO Received Probe response for non outstanding probe serviceCode: 7",
                      // svcdown A 9 on its own connection, nothing waiting: B at once.
                      "INFO Adding a new probe for ServiceCode: 9",
                      "INFO No outstanding request. ServiceCode: 9. Updating ConnectionView with "
                      "Ctx: [0/2]",
                      "INFO No probe requests found. Marking the current connection good. "
                      "ServiceCode: 9 Ctx: [0/2]",

                      // svcdown A 6 on the only connection.
                      "INFO Adding a new probe for ServiceCode: 6",
                      "INFO  No active connections, will retry when a connection comes up. "
                      "ServiceCode: 6",
                      // svcdown B 6 with nothing in flight.
                      "INFO removeServiceCodeOnConnection for an existing probe. Ctx: [0/2] "
                      "ServiceCode: 6",
                      "INFO Spurious ServiceDown message received, ignore. Received ctx: [0/2] "
                      "Probed ctx: NULL ServiceCode: 6",
                      // up B, known down for 6; up C, tried.
                      "INFO Adding connection for an existing probe. Ctx: [0/2] ServiceCode: 6",
                      "INFO  No connections to try. Scheduling a timer. ServiceCode: 6",
                      "INFO Adding connection for an existing probe. Ctx: [1/0] ServiceCode: 6",
                      "DEBUG In timercb",
                      "INFO timerCb: probe request already in progress ServiceCode: 6",
                      // down C: nothing left to try.
                      "INFO Removing connection for an existing probe. Ctx: [1/0] ServiceCode: 6",
                      "INFO  No connections to try. Scheduling a timer. ServiceCode: 6",
                      "INFO addServiceCodeOnConnection for an existing probe. Ctx: [0/1] "
                      "ServiceCode: 6",
                  }),
                  texts);

        // Records about a response carry its request id; the non-echo one
        // also its message type.
        int withAttributes = 0;
        for (const std::string& line : lines) {
            // Picks the records without attributes: those that neither contain "response" nor
            // begin an update after an answer. The "Updating ConnectionView" record is spelled
            // differently and so counts as one without.
            if (line.find("response") == std::string::npos &&
                line.find("Updating connection for") == std::string::npos) {
                EXPECT_EQ(std::string::npos, line.find(" { ")) << line;
                continue;
            }
            ++withAttributes;
            EXPECT_NE(std::string::npos, line.find("RequestId=")) << line;
            // Compares two truth values, so the message type must be present on the non-echo
            // record and absent from the others that carry attributes.
            EXPECT_EQ(line.find("non-echo") != std::string::npos,
                      line.find("PrologMessageType=1215") != std::string::npos)
                << line;
        }
        // The three are the non-echo response, the update after B's answer, and the answer without
        // a probe. The count guards the loop, which would otherwise pass if no record matched.
        EXPECT_EQ(3, withAttributes);
    });
}

}  // namespace
}  // namespace qvlink::requestProbeStrategyTest
