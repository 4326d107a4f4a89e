// The session's subscription operations over the session harness and a
// recording subscription manager: subscribe's refusals in their order with
// their log lines, the registration of the correlation ids and their
// rollback, the identity chosen, resubscribe and unsubscribe, and the
// service-status subscription.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"
#include "testing/standinsubscriptionmanager.h"

namespace qvlink::sessionImplSubscriptionsTest {

using testing_support::SessionHarness;
using testing_support::SessionHarnessOptions;

// Describes each subscribe and resubscribe it is asked for, answers with a
// scripted result (taking the ids' registrations over when it accepts), and
// records the ids that reach its cancel callback.
class RecordingManager : public testing_support::StandInSubscriptionManager {
  public:
    // The callback captures this and appends to d_cancelled under the lock, so it must not be
    // called once the manager is gone. Ids are kept in the order they arrive, which lets a row
    // check the order of cancellation too.
    RecordingManager()
    : d_cancel(std::make_shared<CancelFunction>([this](const std::vector<CorrelationId>& ids) {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const CorrelationId& id : ids) {
            d_cancelled.push_back(id.asInteger());
        }
    }))
    {
    }

    // Writes the call down as one line of text and lets answer() decide it. The registrations
    // arrive by value: accepting hands them over, so the ids stay registered after the return. On
    // a refusal they are left as they are and end with the parameter, which is what the row on the
    // manager's refusal relies on to find 1, 2 and 3 free again.
    int subscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                  const std::shared_ptr<const UserHandleImpl>& identity,
                  const std::string& requestLabel, const ConnectionContext& context,
                  CorrelationRegistrations registrations) override
    {
        std::ostringstream call;
        call << "subscribe" << entriesOf(list) << " identity=" << identityName(identity.get())
             << " label=" << requestLabel
             << (context == ConnectionContext::defaultContext() ? " default" : " other")
             << (openedServices && openedServices->empty() ? " opened=empty" : " opened=?");
        const int rc = answer(call.str(), "subscribe");
        if (rc == 0) {
            registrations.handOver();
        }
        return rc;
    }

    // Takes no registrations, unlike subscribe, so there is nothing to hand over here. A null
    // resubscriptionId is written as "id=none", which keeps a missing id apart from any number.
    int resubscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                    const std::string& requestLabel, const int* resubscriptionId) override
    {
        std::ostringstream call;
        call << "resubscribe" << entriesOf(list) << " label=" << requestLabel << " id="
             << (resubscriptionId ? std::to_string(*resubscriptionId) : std::string("none"))
             << (openedServices && openedServices->empty() ? " opened=empty" : " opened=?");
        return answer(call.str(), "resubscribe");
    }

    CancelCallback cancelCallback() const override { return d_cancel; }

    // Returns a copy made under the lock, so the caller can compare it while other calls are still
    // being recorded.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    std::vector<std::uint64_t> cancelled()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

    // The scripted answer to both operations: 0 accepts, anything else is the error code to refuse
    // with.
    int d_result = 0;
    // The two identities are known by address only and are not owned. Context keeps the handles
    // alive and sets both pointers before the session is made.
    const UserHandleImpl* d_given = nullptr;
    const UserHandleImpl* d_sessionIdentity = nullptr;

  private:
    static std::string entriesOf(const SubscriptionListImpl& list)
    {
        std::ostringstream text;
        for (const SubscriptionListImpl::Entry& entry : list.entries()) {
            text << ' ' << entry.d_correlationId.asInteger();
            if (entry.d_subscriptionString) {
                text << ':' << *entry.d_subscriptionString;
            }
        }
        return text.str();
    }

    // Compares pointers, not contents, so a row proves that the very handle was passed on. Null is
    // tested first, so an unset d_given or d_sessionIdentity cannot match a missing identity.
    std::string identityName(const UserHandleImpl* identity) const
    {
        return !identity                       ? "none"
               : identity == d_given           ? "given"
               : identity == d_sessionIdentity ? "session"
                                               : "other";
    }

    // Records the call before deciding on it, so refused calls show up in calls() as well. The
    // lock covers only the recording and is dropped before the error is set. A refusal leaves
    // "subscribe refused" or "resubscribe refused" as the last-error text.
    int answer(const std::string& call, const char* operation)
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_calls.push_back(call);
        }
        return d_result == 0 ? 0
                             : ErrorUtil::setErrorFormat(d_result, "%s refused", operation);
    }

    std::mutex d_mutex;
    std::vector<std::string> d_calls;
    std::vector<std::uint64_t> d_cancelled;
    CancelCallback d_cancel;
};

// A session over the harness with a recording manager; started unless told
// otherwise, under a session identity when asked.
struct Setup {
    // Rows fill these members by position, so their order matters: {false} is a session not
    // started, {true, true} one started under a session identity, and {} takes all the defaults.
    bool d_started = true;
    bool d_sessionIdentity = false;
    int d_managerResult = 0;
};

// Members are destroyed in reverse order, so the harness with its session goes before the manager
// and the identities it may still use. Keep d_harness declared after them.
struct Context {
    std::shared_ptr<RecordingManager> d_manager = std::make_shared<RecordingManager>();
    std::shared_ptr<UserHandleImpl> d_given = std::make_shared<UserHandleImpl>();
    std::shared_ptr<UserHandleImpl> d_sessionIdentity = std::make_shared<UserHandleImpl>();
    std::unique_ptr<SessionHarness> d_harness;
    testing_support::LogCapture* d_capture = nullptr;

    // Builds the session and brings it to the state the row asks for. The checks are EXPECT and
    // not ASSERT because the fatal kind returns from the function, which a constructor does not
    // allow.
    explicit Context(const Setup& setup, testing_support::LogCapture* capture)
    : d_capture(capture)
    {
        d_manager->d_given = d_given.get();
        d_manager->d_sessionIdentity = d_sessionIdentity.get();
        SessionHarnessOptions options;
        options.d_subscriptionManager = d_manager;
        options.d_sessionIdentity = setup.d_sessionIdentity;
        d_harness = std::make_unique<SessionHarness>(options);
        // The identity is stored before the start and in every context, even one without a session
        // identity; the option above alone makes the difference. Id 77 lies outside the ids the
        // rows use and probe.
        d_harness->authorizationManager().addIdentity(CorrelationId(77), d_sessionIdentity);
        if (setup.d_started) {
            EXPECT_EQ(0, d_harness->startConnected());
            if (setup.d_sessionIdentity) {
                // Completes the authorization with result 0. This has to come before the state
                // check below, which expects the session to be started by then.
                EXPECT_TRUE(d_harness->authorizer().completeNext(0));
            }
            EXPECT_EQ(SessionImpl::STARTED, session().state());
        }
        // Set last, so that the start runs against an accepting manager and only the row's own
        // operation meets the scripted refusal.
        d_manager->d_result = setup.d_managerResult;
    }

    SessionImpl& session() { return d_harness->session(); }

    // Forgets the log lines so far (a row's preparation).
    void clearLogs() { d_capture->observer().clear(); }

    // Builds the list from the ids alone: id 9 gets the topic "//s/x/t9". Repeated ids such as {1,
    // 2, 1} must be accepted by the list itself, so that the duplicate is left for the session to
    // refuse.
    int subscribe(std::initializer_list<std::uint64_t> ids, const char* label = "l",
                  bool withIdentity = false)
    {
        SubscriptionListImpl list;
        for (std::uint64_t id : ids) {
            EXPECT_EQ(0, list.add(("//s/x/t" + std::to_string(id)).c_str(),
                                  CorrelationId(id), false));
        }
        return session().subscribe(list, withIdentity ? d_given : nullptr, label);
    }

    // Whether `id` is registered in the session's correlation registry:
    // a second add of it is refused (the probe's own add undone).
    bool registered(std::uint64_t id)
    {
        const std::shared_ptr<CorrelationRegistry>& registry = session().correlationRegistry();
        std::uint64_t generation = 0;
        // Any failure of add counts as registered. On success the generation it filled in is
        // passed to release below, so the probe takes back its own registration.
        if (registry->add(CorrelationId(id), CancelCallback(), &generation) != 0) {
            return true;
        }
        registry->release(CorrelationId(id), generation);
        return false;
    }
};

// An array and not a pointer, because the test uses sizeof to cut the prefix off. Every row makes
// a new session, yet each is expected to log under this same name.
const char k_PREFIX[] = "qvlink.session.{1}|";

// One case of the table: how to set the session up, what to run, and all that must be seen
// afterwards. The rows are filled by position, so a new member belongs at the end or in every row.
struct Row {
    const char* d_name;
    Setup d_setup;
    // Does any preparation as well as the operation under test, and returns the result of the
    // operation only.
    std::function<int(Context&)> d_run;
    int d_rc;
    std::string d_error;                  // the last-error text when d_rc is not 0
    std::vector<std::string> d_logs;      // the session's DEBUG and WARN lines of the run
    std::vector<std::uint64_t> d_registered;  // of the ids 1, 2, 3, 5, 9
    std::vector<std::string> d_calls;     // of the manager, the preparation's included
    std::vector<std::uint64_t> d_cancelled;
};

// Formats the id with its own stream operator, so the expected error text follows that operator.
// The log lines in the table are spelled out instead.
std::string duplicateText(std::uint64_t id)
{
    std::ostringstream text;
    text << "Duplicate correlation id: " << CorrelationId(id);
    return text.str();
}

// Runs each row against a fresh session and compares the result, last error, log lines, registered
// ids, manager calls and cancelled ids. All rows share one log capture, so it is cleared for each
// of them.
TEST(SessionSubscriptions, OperationsTable)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string withSessionIdentity =
            "subscribe 1://s/x/t1 2://s/x/t2 identity=session label=l default opened=empty";
        // The subscribe rows come in the order of the checks. An empty list before the start fails
        // for the state and not for the emptiness, and the "Subscribe for" line is logged even
        // when the call is refused.
        const std::vector<Row> rows = {
            {"subscribe before start: the state is tested after the first line",
             {false},
             [](Context& c) { return c.subscribe({1, 2}); },
             QVLINK_ERROR_ILLEGAL_STATE,
             "Session Not Started",
             {"160|Subscribe for 2 subscriptions."},
             {},
             {},
             {}},
            {"an empty list before start is refused for the state",
             {false},
             [](Context& c) { return c.subscribe({}); },
             QVLINK_ERROR_ILLEGAL_STATE,
             "Session Not Started",
             {"160|Subscribe for 0 subscriptions."},
             {},
             {},
             {}},
            {"an empty list",
             {},
             [](Context& c) { return c.subscribe({}); },
             QVLINK_ERROR_ILLEGAL_ARG,
             "No subscriptions specified",
             {"160|Subscribe for 0 subscriptions.", "96|No subscriptions specified "},
             {},
             {},
             {}},
            {"entry 3 repeats an id registered by an earlier call",
             {},
             [](Context& c) {
                 EXPECT_EQ(0, c.subscribe({9}));
                 // Drops the log lines of the first subscribe only. The manager's record is kept,
                 // which is why that call is still listed in the row.
                 c.clearLogs();
                 // Ids 1 and 2 must not stay behind when 9 is refused, while 9 keeps the
                 // registration of the earlier call. The manager is not asked a second time.
                 return c.subscribe({1, 2, 9});
             },
             QVLINK_ERROR_DUPLICATE_CORRELATIONID,
             duplicateText(9),
             {"160|Subscribe for 3 subscriptions.",
              "96|Duplicate correlation id { CorrelationId=[ valueType=INT classId=0 value=9 ] } "},
             {9},
             {"subscribe 9://s/x/t9 identity=none label=l default opened=empty"},
             {}},
            {"entry 3 repeats entry 1",
             {},
             [](Context& c) { return c.subscribe({1, 2, 1}); },
             QVLINK_ERROR_DUPLICATE_CORRELATIONID,
             duplicateText(1),
             {"160|Subscribe for 3 subscriptions.",
              "96|Duplicate correlation id { CorrelationId=[ valueType=INT classId=0 value=1 ] } "},
             {},
             {},
             {}},
            {"a given identity, passed with the label on no particular connection",
             {},
             [](Context& c) { return c.subscribe({1, 2}, "label", true); },
             0,
             "",
             {"160|Subscribe for 2 subscriptions.",
              "160|Identity is provided for these subscriptions."},
             {1, 2},
             {"subscribe 1://s/x/t1 2://s/x/t2 identity=given label=label default opened=empty"},
             {}},
            {"no identity and no session identity",
             {},
             [](Context& c) { return c.subscribe({1, 2}); },
             0,
             "",
             {"160|Subscribe for 2 subscriptions.",
              "160|Identity is not provided for these subscriptions.",
              "160|Using server mode (no identity)."},
             {1, 2},
             {"subscribe 1://s/x/t1 2://s/x/t2 identity=none label=l default opened=empty"},
             {}},
            {"no identity under a session identity",
             {true, true},
             [](Context& c) { return c.subscribe({1, 2}); },
             0,
             "",
             {"160|Subscribe for 2 subscriptions.",
              "160|Identity is not provided for these subscriptions.",
              "160|Using default identity."},
             {1, 2},
             {withSessionIdentity},
             {}},
            {"the manager's refusal releases every id of the list",
             {true, false, QVLINK_ERROR_UNSUPPORTED_OPERATION},
             [](Context& c) { return c.subscribe({1, 2, 3}); },
             QVLINK_ERROR_UNSUPPORTED_OPERATION,
             "subscribe refused",
             {"160|Subscribe for 3 subscriptions.",
              "160|Identity is not provided for these subscriptions.",
              "160|Using server mode (no identity)."},
             {},
             {"subscribe 1://s/x/t1 2://s/x/t2 3://s/x/t3 identity=none label=l default "
              "opened=empty"},
             {}},
            {"resubscribe before start",
             {false},
             [](Context& c) {
                 SubscriptionListImpl list;
                 EXPECT_EQ(0, list.add("//s/x/t1", CorrelationId(1), false));
                 // Refused for the state like subscribe, but no log line is expected here.
                 return c.session().resubscribe(list, "l", 4);
             },
             QVLINK_ERROR_ILLEGAL_STATE,
             "Session Not Started",
             {},
             {},
             {},
             {}},
            {"resubscribe with an id registers nothing and returns the manager's answer",
             {true, false, QVLINK_ERROR_UNSUPPORTED_OPERATION},
             [](Context& c) {
                 SubscriptionListImpl list;
                 EXPECT_EQ(0, list.add("//s/x/t1", CorrelationId(1), false));
                 // The manager refuses in this row, and its code and text must come back
                 // unchanged. Id 1 is still free afterwards, since resubscribe leaves the registry
                 // alone.
                 return c.session().resubscribe(list, "l", 4);
             },
             QVLINK_ERROR_UNSUPPORTED_OPERATION,
             "resubscribe refused",
             {},
             {},
             {"resubscribe 1://s/x/t1 label=l id=4 opened=empty"},
             {}},
            {"resubscribe without an id",
             {},
             [](Context& c) {
                 SubscriptionListImpl list;
                 EXPECT_EQ(0, list.add("//s/x/t1", CorrelationId(1), false));
                 // The missing optional must reach the manager as a null pointer, seen as
                 // "id=none".
                 return c.session().resubscribe(list, "", std::nullopt);
             },
             0,
             "",
             {},
             {},
             {"resubscribe 1://s/x/t1 label= id=none opened=empty"},
             {}},
            {"unsubscribe before start",
             {false},
             [](Context& c) { return c.session().unsubscribe(SubscriptionListImpl()); },
             QVLINK_ERROR_ILLEGAL_STATE,
             "Session Not Started",
             {},
             {},
             {},
             {}},
            {"unsubscribe of an empty list cancels nothing",
             {},
             [](Context& c) {
                 EXPECT_EQ(0, c.subscribe({1}));
                 c.clearLogs();
                 // Id 1 must survive and no log line appears, not even one for a count of 0.
                 return c.session().unsubscribe(SubscriptionListImpl());
             },
             0,
             "",
             {},
             {1},
             {"subscribe 1://s/x/t1 identity=none label=l default opened=empty"},
             {}},
            {"unsubscribe cancels the listed ids through the manager's callback",
             {},
             [](Context& c) {
                 EXPECT_EQ(0, c.subscribe({1, 2, 3}));
                 c.clearLogs();
                 // Listed as 3, 1, 5 to show that cancelling follows the list and not the order of
                 // subscribing. Id 5 was never subscribed: it is counted and logged, but does not
                 // reach the callback, and the result is still 0. Id 2 is not listed and stays
                 // registered.
                 SubscriptionListImpl list;
                 EXPECT_EQ(0, list.add("", CorrelationId(3), false));
                 EXPECT_EQ(0, list.add("", CorrelationId(1), false));
                 EXPECT_EQ(0, list.add("", CorrelationId(5), false));
                 return c.session().unsubscribe(list);
             },
             0,
             "",
             {"160|Cancel 3 correlation IDs", "160|Cancelling [ valueType=INT classId=0 value=3 ]",
              "160|Cancelling [ valueType=INT classId=0 value=1 ]",
              "160|Cancelling [ valueType=INT classId=0 value=5 ]"},
             {2},
             {"subscribe 1://s/x/t1 2://s/x/t2 3://s/x/t3 identity=none label=l default "
              "opened=empty"},
             {3, 1}},
            {"the status topic of a service under the caller's id",
             {},
             [](Context& c) {
                 const ServiceImpl service("//kvr/refdata", 1);
                 // The topic is the service name followed by "/__SERVICE_STATUS__". The request
                 // takes the same path as subscribe, as its log lines and the registration of id 5
                 // show.
                 return c.session().setStatusCorrelationId(service, c.d_given, CorrelationId(5));
             },
             0,
             "",
             {"160|Subscribe for 1 subscriptions.",
              "160|Identity is provided for these subscriptions."},
             {5},
             {"subscribe 5://kvr/refdata/__SERVICE_STATUS__ identity=given label= default "
              "opened=empty"},
             {}},
            {"a status topic the list refuses ends in the empty-list refusal",
             {},
             [](Context& c) {
                 // No valid status topic can be made from this name, so nothing enters the list.
                 // The caller sees subscribe's refusal of an empty list, not an error about the
                 // topic.
                 const ServiceImpl service("/", 1);
                 return c.session().setStatusCorrelationId(service, nullptr, CorrelationId(5));
             },
             QVLINK_ERROR_ILLEGAL_ARG,
             "No subscriptions specified",
             {"160|Subscribe for 0 subscriptions.", "96|No subscriptions specified "},
             {},
             {},
             {}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            Context c(row.d_setup, &capture);
            c.clearLogs();
            // Resets the last error, so that one left by an earlier row or by the start cannot
            // pass for this row's.
            ErrorUtil::setError(0, "");
            EXPECT_EQ(row.d_rc, row.d_run(c));
            // Read before the probes below, which make failing calls of their own. After a success
            // the last error is not looked at.
            if (row.d_rc != 0) {
                EXPECT_EQ(row.d_rc, ErrorUtil::errorInfo()->code);
                EXPECT_EQ(row.d_error, ErrorUtil::errorInfo()->text);
            }
            std::vector<std::string> logs;
            // Keeps this session's lines of the levels 160 and 96 and cuts the prefix:
            // "qvlink.session.{1}|160|Cancel 3 correlation IDs" becomes "160|Cancel 3 correlation
            // IDs". The bar that ends the prefix also opens "|160|". Lines of other loggers or
            // levels are passed over, so they cannot break a row.
            for (const std::string& line : capture.observer().lines()) {
                if (line.rfind(k_PREFIX, 0) == 0 &&
                    (line.find("|160|") != std::string::npos ||
                     line.find("|96|") != std::string::npos)) {
                    logs.push_back(line.substr(sizeof(k_PREFIX) - 1));
                }
            }
            EXPECT_EQ(row.d_logs, logs);
            std::vector<std::uint64_t> registered;
            // Covers every id the rows use, so an id left behind by a failed call is found as
            // well. The order here is the order d_registered must have.
            for (std::uint64_t id : {1, 2, 3, 5, 9}) {
                if (c.registered(id)) {
                    registered.push_back(id);
                }
            }
            EXPECT_EQ(row.d_registered, registered);
            EXPECT_EQ(row.d_calls, c.d_manager->calls());
            EXPECT_EQ(row.d_cancelled, c.d_manager->cancelled());
            // Comes last because the probes need a living session, and so that nothing the
            // teardown cancels or releases can enter the comparisons.
            c.d_harness->destroySession();
        }
    });
}

}  // namespace qvlink::sessionImplSubscriptionsTest
