// The session's snapshot request templates over the session harness and a
// recording subscription manager: creation's refusals in their order with
// their log lines, the admin schema check repeated until it passes once,
// the status id's registration and its release after a refusal, the
// identity chosen; requests sent through a template by the answer of its
// context (recap, queued, terminated, duplicate), and a cancel of a
// waiting request; and what releasing the template's last handle cancels,
// also after its session is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/messageimpl.h"
#include "src/requests/requesttemplateimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/snapshotcontext.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"
#include "testing/standinsubscriptionmanager.h"

namespace qvlink::sessionImplTemplatesTest {

using testing_support::SessionHarness;
using testing_support::SessionHarnessOptions;

// Records the snapshot subscriptions and recaps it is asked for and the ids
// that reach its cancel callback; refuses the snapshot subscription as a
// manager without subscription management endpoints does, when told to, and
// otherwise takes the id's registration over.
class TemplateManager : public testing_support::StandInSubscriptionManager {
  public:
    // The callback captures `this`, so it may run only while the manager lives; Context holds the
    // manager by shared pointer for the whole test. Ids arrive in batches, and each id becomes its
    // own entry: cancelling ids 5 and 6 gives "cancel 5", "cancel 6".
    TemplateManager()
    : d_cancel(std::make_shared<CancelFunction>([this](const std::vector<CorrelationId>& ids) {
        // One lock for the whole batch keeps its entries together and guards the list that
        // record() and take() also use.
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const CorrelationId& id : ids) {
            d_calls.push_back("cancel " + std::to_string(id.asInteger()));
        }
    }))
    {
    }

    // Flattens the arguments into one text line, so a table row can check them with a single
    // string, then refuses or accepts by `d_refuse`. The identity is compared by address, so a
    // copy of the right identity shows up as "other".
    int startSnapshotSubscription(const std::string& subscriptionString,
                                  const CorrelationId& statusCorrelationId,
                                  const std::shared_ptr<const UserHandleImpl>& identity,
                                  const std::shared_ptr<SnapshotContext>& context,
                                  CorrelationRegistrations registration) override
    {
        std::ostringstream call;
        // The null identity is tested first: while `d_given` is unset it is null too, and a
        // missing identity would then read as "given". The context counts as "pending" only if it
        // exists, carries this same status id and is still in its pending state; a failure of any
        // of the three prints "wrong".
        call << "snapshot " << subscriptionString << " " << statusCorrelationId.asInteger()
             << " identity="
             << (!identity                       ? "none"
                 : identity.get() == d_given     ? "given"
                 : identity.get() == d_session   ? "session"
                                                 : "other")
             << " context="
             << (context && context->statusCorrelationId() == statusCorrelationId &&
                         context->state() == SnapshotContext::e_PENDING
                     ? "pending"
                     : "wrong");
        // Recorded before the refusal, so a refused call also leaves its line; the refusal row of
        // CreationTable expects it.
        record(call.str());
        if (d_refuse) {
            // Returns without handing the registration over, so the status id can be free again
            // after the failed creation, which the table checks.
            return ErrorUtil::setError(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                       "No subscription management endpoints for snapshot");
        }
        // From here on the id stays registered after the `registration` argument is gone. Without
        // this a successful creation would not leave id 5 registered as the tests expect.
        registration.handOver();
        return 0;
    }

    int requestRecap(const CorrelationId& correlationId) override
    {
        record("recap " + std::to_string(correlationId.asInteger()));
        return -1;  // ignored by the session
    }

    CancelCallback cancelCallback() const override { return d_cancel; }

    // Empties the list while returning it, so each check sees just the calls made since the
    // previous take().
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return std::exchange(d_calls, {});
    }

    // Not owned and never dereferenced, only compared with the identity passed in. Context sets
    // both before the harness is built.
    const UserHandleImpl* d_given = nullptr;
    const UserHandleImpl* d_session = nullptr;
    std::atomic<bool> d_refuse{false};

  private:
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back(call);
    }

    std::mutex d_mutex;
    std::vector<std::string> d_calls;
    CancelCallback d_cancel;
};

// The embedded admin service, except that RequestTemplateTerminated (41)
// comes out without a body while `d_broken` is set; counts the template
// messages made.
class ScriptedAdminHolder : public AdminServiceHolder {
  public:
    using AdminServiceHolder::createMessage;

    // Counts before it looks at `d_broken`, so the message that fails is counted as well: a check
    // that stops at 41 still adds three. Numbers outside 39 to 41 go straight to the real holder.
    void createMessage(std::shared_ptr<MessageImpl>* result, int number,
                       const CorrelationId& correlationId) const override
    {
        if (number >= 39 && number <= 41) {
            ++d_templateMessages;
        }
        if (number == 41 && d_broken) {
            *result = std::make_shared<MessageImpl>();
            // Leaves the caller with a non-null message that has no body, so the schema check has
            // to notice the missing content and not a null pointer.
            return;
        }
        AdminServiceHolder::createMessage(result, number, correlationId);
    }

    std::atomic<bool> d_broken{false};
    // Mutable because createMessage() is const in the base class and still has to count.
    mutable std::atomic<int> d_templateMessages{0};
};

// Filled by position in the tables: {} is a started session without an identity, {false} one not
// yet started, {true, true} a started one with a session identity.
struct TemplateSetup {
    bool d_started = true;
    bool d_sessionIdentity = false;
};

// Everything one test case needs, wired together. Members are destroyed in reverse order, so the
// harness goes before the manager and the admin holder it was given. `d_kept` goes before the
// harness, so its templates outlive the session only because the tests call destroySession()
// first.
struct Context {
    std::shared_ptr<TemplateManager> d_manager = std::make_shared<TemplateManager>();
    std::shared_ptr<ScriptedAdminHolder> d_admin = std::make_shared<ScriptedAdminHolder>();
    std::shared_ptr<UserHandleImpl> d_given = std::make_shared<UserHandleImpl>();
    std::shared_ptr<UserHandleImpl> d_sessionIdentity = std::make_shared<UserHandleImpl>();
    std::unique_ptr<SessionHarness> d_harness;
    // Templates the test keeps until the end (released after the session).
    std::vector<std::shared_ptr<RequestTemplateImpl>> d_kept;

    explicit Context(const TemplateSetup& setup = TemplateSetup())
    {
        // Set before the harness exists, so the manager can name both identities from the first
        // call on.
        d_manager->d_given = d_given.get();
        d_manager->d_session = d_sessionIdentity.get();
        SessionHarnessOptions options;
        options.d_subscriptionManager = d_manager;
        options.d_adminServiceHolder = d_admin;
        options.d_sessionIdentity = setup.d_sessionIdentity;
        d_harness = std::make_unique<SessionHarness>(options);
        // Done for every setup, even without a session identity. The row expecting "none" thus
        // also shows that an identity known to the authorization manager is not used as a default
        // by itself.
        d_harness->authorizationManager().addIdentity(CorrelationId(77), d_sessionIdentity);
        if (setup.d_started) {
            // With a session identity the start waits for an authorization, which has to be
            // completed with 0 before the session can be expected in the STARTED state.
            EXPECT_EQ(0, d_harness->startConnected());
            if (setup.d_sessionIdentity) {
                EXPECT_TRUE(d_harness->authorizer().completeNext(0));
            }
            EXPECT_EQ(SessionImpl::STARTED, session().state());
        }
    }

    SessionImpl& session() { return d_harness->session(); }

    // The id is the template's status correlation id, not a request's. Without `withIdentity` a
    // null identity is passed and the session has to choose one.
    int create(std::shared_ptr<RequestTemplateImpl>* made, const char* topic, std::uint64_t id,
               bool withIdentity = false)
    {
        return session().createSnapshotRequestTemplate(made, topic, CorrelationId(id),
                                                       withIdentity ? d_given : nullptr);
    }

    // A template of "IBM" under `id`, made without fault.
    std::shared_ptr<RequestTemplateImpl> made(std::uint64_t id)
    {
        // A failed expectation here does not stop the test, so the result can be null for the
        // caller.
        std::shared_ptr<RequestTemplateImpl> result;
        EXPECT_EQ(0, create(&result, "IBM", id));
        EXPECT_NE(nullptr, result);
        // Drops the "snapshot ..." line of this creation, so that the caller's next take() shows
        // just what its own step caused. Calls recorded earlier and not yet taken are lost with
        // it.
        d_manager->take();
        return result;
    }

    int send(const std::shared_ptr<RequestTemplateImpl>& requestTemplate, std::uint64_t id)
    {
        return session().sendRequestTemplate(requestTemplate, CorrelationId(id));
    }

    // Whether `id` is registered: a second add of it is refused (the
    // probe's own add undone).
    bool registered(std::uint64_t id)
    {
        const std::shared_ptr<CorrelationRegistry>& registry = session().correlationRegistry();
        std::uint64_t generation = 0;
        // Any non-zero result of add() is read as "already registered". The empty callback is
        // enough, as the probe's registration is released at once.
        if (registry->add(CorrelationId(id), CancelCallback(), &generation) != 0) {
            return true;
        }
        // The generation that add() filled in names the probe's own registration, so the registry
        // is left as it was found and the same id can be probed again.
        registry->release(CorrelationId(id), generation);
        return false;
    }
};

// Copies the code and the text into a pair, so the result can be compared with a row in one
// expectation and does not change with later errors.
std::pair<int, std::string> lastError()
{
    return {ErrorUtil::errorInfo()->code, ErrorUtil::errorInfo()->text};
}

const char k_PREFIX[] = "qvlink.session.{1}|";

// The session's log lines since the last clear, without the category.
std::vector<std::string> sessionLines(testing_support::LogCapture& capture)
{
    // Keeps lines that start with the prefix and cuts it off: "qvlink.session.{1}|160|Using
    // default identity." becomes "160|Using default identity.". The sizeof counts the closing null
    // character, hence the minus one.
    std::vector<std::string> lines;
    for (const std::string& line : capture.observer().lines()) {
        if (line.rfind(k_PREFIX, 0) == 0) {
            lines.push_back(line.substr(sizeof k_PREFIX - 1));
        }
    }
    return lines;
}

// The expected text has to match to the blank, including the two blanks after "id:" and the one
// after the last brace. For "IBM" and 5 it ends in "value=5 ] } ".
std::string createLine(const char* topic, std::uint64_t id)
{
    return std::string("160|Create snapshot request template for subscription string: '") +
           topic + "' with status correlation id:  { CorrelationId=[ valueType=INT classId=0 value=" +
           std::to_string(id) + " ] } ";
}

// Each row gets a new Context, so no registration or manager call carries over from one row to the
// next. The log lines show how far a creation got: each refusal ends the list at its own message,
// and an empty call list proves that the manager was not reached.
TEST(SessionTemplates, CreationTable)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        struct Row {
            const char* d_name;
            TemplateSetup d_setup;
            std::function<int(Context&, std::shared_ptr<RequestTemplateImpl>*)> d_run;
            int d_rc;
            std::string d_error;
            std::vector<std::string> d_logs;
            std::vector<std::string> d_calls;
            bool d_registered;  // the status id 5 afterwards
        };
        const std::string notProvided = "160|Identity is not provided for this snapshot.";
        const std::vector<Row> rows = {
            {"no identity, no session identity",
             {},
             [](Context& c, auto* made) { return c.create(made, "IBM", 5); },
             0,
             "",
             {createLine("IBM", 5), notProvided, "160|Using server mode (no identity)."},
             {"snapshot IBM 5 identity=none context=pending"},
             true},
            {"a given identity",
             {},
             [](Context& c, auto* made) { return c.create(made, "IBM", 5, true); },
             0,
             "",
             {createLine("IBM", 5), "160|Identity is provided for this snapshot."},
             {"snapshot IBM 5 identity=given context=pending"},
             true},
            {"no identity under a session identity",
             {true, true},
             [](Context& c, auto* made) { return c.create(made, "IBM", 5); },
             0,
             "",
             {createLine("IBM", 5), notProvided, "160|Using default identity."},
             {"snapshot IBM 5 identity=session context=pending"},
             true},
            {"an empty subscription string",
             {},
             [](Context& c, auto* made) { return c.create(made, "", 5); },
             QVLINK_ERROR_ILLEGAL_ARG,
             "No subscription string specified",
             {createLine("", 5),
              "96|No subscription string provided to the createSnapshotRequestTemplate call."},
             {},
             false},
            {"an empty subscription string before start: the string is checked first",
             {false},
             [](Context& c, auto* made) { return c.create(made, "", 5); },
             QVLINK_ERROR_ILLEGAL_ARG,
             "No subscription string specified",
             {createLine("", 5),
              "96|No subscription string provided to the createSnapshotRequestTemplate call."},
             {},
             false},
            {"before start",
             {false},
             [](Context& c, auto* made) { return c.create(made, "IBM", 5); },
             QVLINK_ERROR_ILLEGAL_STATE,
             "Session Not Started",
             {createLine("IBM", 5),
              "96|Attempt to create snapshot request template while session is not "
              "established."},
             {},
             false},
            {"a status id registered by an earlier template",
             {},
             [](Context& c, auto* made) {
                 // Kept alive so that id 5 is still taken when the second creation runs. made()
                 // also clears the manager's list, so the row's empty call list shows that the
                 // duplicate was refused before the manager was asked.
                 c.d_kept.push_back(c.made(5));
                 return c.create(made, "MSFT", 5);
             },
             QVLINK_ERROR_DUPLICATE_CORRELATIONID,
             "Duplicate correlation id: [ valueType=INT classId=0 value=5 ]",
             {},  // checked below: the earlier template's lines come first
             {},
             true},
            {"the manager refuses the snapshot subscription",
             {},
             [](Context& c, auto* made) {
                 // Switched on just before the creation; each row has its own manager, so other
                 // rows are not affected.
                 c.d_manager->d_refuse = true;
                 return c.create(made, "IBM", 5);
             },
             QVLINK_ERROR_UNSUPPORTED_OPERATION,
             "No subscription management endpoints for snapshot",
             {createLine("IBM", 5), notProvided, "160|Using server mode (no identity).",
              "160|SubscriptionManager::startSnapshotSubscription has returned an error during "
              "creation of a snapshot request template."},
             {"snapshot IBM 5 identity=none context=pending"},
             false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            Context c(row.d_setup);
            // Cleared after the Context is built, or the lines logged while the session starts
            // would be compared as well.
            capture.observer().clear();
            std::shared_ptr<RequestTemplateImpl> made;
            EXPECT_EQ(row.d_run(c, &made), row.d_rc);
            std::vector<std::string> lines = sessionLines(capture);
            if (row.d_rc == QVLINK_ERROR_DUPLICATE_CORRELATIONID) {
                // Guards the index below: with fewer than two lines, size() - 2 would wrap around
                // to a huge unsigned value.
                ASSERT_GE(lines.size(), 2u);
                EXPECT_EQ(lines[lines.size() - 2], createLine("MSFT", 5));
                EXPECT_EQ(lines.back(), "96|Duplicate correlation id { CorrelationId=[ "
                                        "valueType=INT classId=0 value=5 ] } ");
            }
            else {
                EXPECT_EQ(lines, row.d_logs);
            }
            if (row.d_rc != 0) {
                EXPECT_EQ(lastError(), std::make_pair(row.d_rc, row.d_error));
                EXPECT_EQ(nullptr, made);
            }
            else {
                // ASSERT and not EXPECT, since the next lines dereference the template and its
                // context.
                ASSERT_NE(nullptr, made);
                ASSERT_NE(nullptr, made->snapshotContext());
                EXPECT_EQ(CorrelationId(5), made->snapshotContext()->statusCorrelationId());
                EXPECT_EQ(SnapshotContext::e_PENDING, made->snapshotContext()->state());
            }
            EXPECT_EQ(c.d_manager->take(), row.d_calls);
            // Probed while `made` is still held, so a successful row shows the id as the living
            // template keeps it.
            EXPECT_EQ(c.registered(5), row.d_registered);
            // The template goes before its session here; the release after the session is covered
            // by ReleasingTheLastHandle.
            made.reset();
            c.d_harness->destroySession();
        }
    });
}

// Follows the count of messages made to see when a check runs: 6 after two failures, 9 after the
// first success, still 9 after the next creation.
TEST(SessionTemplates, TheAdminSchemaIsCheckedUntilOneCheckPasses)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Context c;
        c.d_admin->d_broken = true;
        // Two attempts show that a failure is not remembered: the second one makes its three
        // messages again and logs the same error line.
        for (int attempt = 0; attempt < 2; ++attempt) {
            capture.observer().clear();
            std::shared_ptr<RequestTemplateImpl> made;
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, c.create(&made, "IBM", 5));
            EXPECT_EQ(lastError(),
                      std::make_pair(QVLINK_ERROR_ILLEGAL_ARG, std::string("Wrong admin schema")));
            EXPECT_EQ(sessionLines(capture),
                      (std::vector<std::string>{createLine("IBM", 5),
                                                "64|Admin schema does not contain messages "
                                                "required  for snapshot request templates."}));
            EXPECT_EQ(nullptr, made);
            EXPECT_FALSE(c.registered(5));
        }
        // A failed check ends the creation before the manager is asked, so not even a refused
        // subscription is recorded.
        EXPECT_TRUE(c.d_manager->take().empty());
        // 39 and 40 pass, 41 fails: three messages a check.
        EXPECT_EQ(6, c.d_admin->d_templateMessages.load());

        c.d_admin->d_broken = false;
        std::shared_ptr<RequestTemplateImpl> first = c.made(5);
        // One more full check, 6 + 3, this time with a body for 41.
        EXPECT_EQ(9, c.d_admin->d_templateMessages.load());

        // Once passed, never checked again.
        c.d_admin->d_broken = true;
        // Succeeds although message 41 is broken again, which could not happen if the check were
        // repeated.
        std::shared_ptr<RequestTemplateImpl> second = c.made(6);
        EXPECT_EQ(9, c.d_admin->d_templateMessages.load());
        first.reset();
        second.reset();
        c.d_harness->destroySession();
    });
}

// The rows share one session and three templates and build on each other, so their order matters:
// 12 is queued because 11 has already asked for the recap, and the duplicate row needs 11 to be
// registered by then.
TEST(SessionTemplates, SendsByTheAnswerOfTheContext)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Context c;
        const std::shared_ptr<RequestTemplateImpl> pending = c.made(5);
        const std::shared_ptr<RequestTemplateImpl> available = c.made(6);
        const std::shared_ptr<RequestTemplateImpl> terminated = c.made(7);
        // The states are set directly on the contexts, so no event from the manager is needed to
        // reach them.
        available->snapshotContext()->markAvailable();
        terminated->snapshotContext()->terminate();
        const auto sendLine = [](std::uint64_t id) {
            return "160|Send snapshot request template. Request correlation id  { "
                   "CorrelationId=[ valueType=INT classId=0 value=" +
                   std::to_string(id) + " ] } ";
        };
        struct Row {
            const char* d_name;
            const std::shared_ptr<RequestTemplateImpl>* d_template;
            std::uint64_t d_id;
            int d_rc;
            std::string d_error;
            std::vector<std::string> d_logs;
            std::vector<std::string> d_calls;
            bool d_registered;
        };
        const std::vector<Row> rows = {
            {"pending: queued", &pending, 10, 0, "",
             {sendLine(10), "192|addWaitingRequest has returned: 0"}, {}, true},
            {"available, the first request: a recap of the template's stream", &available, 11,
             0, "", {sendLine(11), "192|addWaitingRequest has returned: 1"}, {"recap 6"}, true},
            {"available, a second request before the recap: queued", &available, 12, 0, "",
             {sendLine(12), "192|addWaitingRequest has returned: 0"}, {}, true},
            {"a registered id", &pending, 11, QVLINK_ERROR_DUPLICATE_CORRELATIONID,
             "Duplicate correlation id: [ valueType=INT classId=0 value=11 ]",
             {sendLine(11),
              "96|Duplicate correlation id { CorrelationId=[ valueType=INT classId=0 value=11 ] "
              "} "},
             {}, true},
            {"terminated: refused, the id free again", &terminated, 13, QVLINK_ERROR_ILLEGAL_ARG,
             "Request template is in 'Terminated' state",
             {sendLine(13), "192|addWaitingRequest has returned: 2"}, {}, false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            // Cleared for each row, as the capture otherwise still holds the lines of the rows
            // before.
            capture.observer().clear();
            EXPECT_EQ(c.send(*row.d_template, row.d_id), row.d_rc);
            if (row.d_rc != 0) {
                EXPECT_EQ(lastError(), std::make_pair(row.d_rc, row.d_error));
            }
            EXPECT_EQ(sessionLines(capture), row.d_logs);
            EXPECT_EQ(c.d_manager->take(), row.d_calls);
            // True for the duplicate row as well: the refused send must not release the
            // registration that the first request with id 11 holds.
            EXPECT_EQ(c.registered(row.d_id), row.d_registered);
        }
        // Request 11 is in the list too, although it was the one that triggered the recap, and the
        // ids come in the order they were sent.
        EXPECT_EQ(available->snapshotContext()->startServing(),
                  (SnapshotContext::Ids{CorrelationId(11), CorrelationId(12)}));

        // The id of a refused send is usable again.
        EXPECT_EQ(0, c.send(pending, 13));

        // Cancelling waiting requests through the session takes them out of
        // the template; the template's status id is not touched.
        EXPECT_EQ(0, c.session().cancel(CorrelationId(10)));
        // The template held 10 from the first row and 13 from the send above; the refused
        // duplicate 11 never got into it. With 10 cancelled, 13 is left.
        EXPECT_EQ(pending->snapshotContext()->startServing(),
                  (SnapshotContext::Ids{CorrelationId(13)}));
        EXPECT_FALSE(c.registered(10));
        // The cancel was settled inside the template, so no "cancel" line reached the manager.
        EXPECT_TRUE(c.d_manager->take().empty());

        // No state check: a stopped session still queues the request.
        EXPECT_EQ(0, c.session().stop(false));
        EXPECT_EQ(0, c.send(pending, 14));
        // Id 13 is returned a second time because nothing has removed it since the previous
        // startServing(): the call reports all requests still held and does not empty the list.
        EXPECT_EQ(pending->snapshotContext()->startServing(),
                  (SnapshotContext::Ids{CorrelationId(13), CorrelationId(14)}));
        c.d_harness->destroySession();
    });
}

// Runs without a child process or log capture, as it compares manager calls and states but no log
// lines. Each row prepares the context, drops the last handle and then looks at what was
// cancelled.
TEST(SessionTemplates, ReleasingTheLastHandle)
{
    struct Row {
        const char* d_name;
        // Brings the template's context into the row's state.
        std::function<void(Context&, const std::shared_ptr<RequestTemplateImpl>&)> d_prepare;
        std::vector<std::string> d_calls;
        // False for the idle row because the cancel frees the id. The value of the last row is not
        // read, as there is no session left to ask.
        bool d_statusRegistered;  // unless the session is gone
        bool d_marked;            // the context was marked released
    };
    const std::vector<Row> rows = {
        {"idle: its status id cancelled once through the session",
         [](Context&, const auto&) {}, {"cancel 5"}, false, true},
        {"a send waiting: nothing cancelled",
         [](Context& c, const auto& t) { EXPECT_EQ(0, c.send(t, 10)); }, {}, true, true},
        {"a send being served: nothing cancelled",
         [](Context& c, const auto& t) {
             // The request has to be waiting before startServing() can move it on to being served.
             EXPECT_EQ(0, c.send(t, 10));
             t->snapshotContext()->startServing();
         },
         {}, true, true},
        {"terminated: nothing",
         [](Context&, const auto& t) { t->snapshotContext()->terminate(); }, {}, true, false},
        {"after its session is gone: nothing",
         [](Context& c, const auto&) { c.d_harness->destroySession(); }, {}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        Context c;
        std::shared_ptr<RequestTemplateImpl> made = c.made(5);
        // A reference of its own keeps the context alive after the template is gone, so it can
        // still be examined below.
        const std::shared_ptr<SnapshotContext> context = made->snapshotContext();
        row.d_prepare(c, made);
        // The application's handle is the last one.
        SharedHandle* handle = SharedHandle::share(made, true);
        // Leaves the handle as the sole owner. With `made` still set, the next line would not
        // release the template and nothing would be cancelled.
        made.reset();
        handle->releaseReference();
        // Compares the whole list, so a second cancel of id 5 would fail the idle row just as a
        // missing one would.
        EXPECT_EQ(c.d_manager->take(), row.d_calls);
        // registered() goes through the session, which the last row has already destroyed.
        if (c.d_harness->hasSession()) {
            EXPECT_EQ(c.registered(5), row.d_statusRegistered);
        }
        // A marked context with no requests left is cancelled and idle.
        context->removeRequests({CorrelationId(10)});
        // Together with the removal above this clears whatever the row left waiting or being
        // served, so the result below depends on the mark alone. In the waiting row, for example,
        // request 10 held the cancel back; once it is removed the context counts as cancelled and
        // idle.
        context->finishServing();
        EXPECT_EQ(context->isCancelledAndIdle(), row.d_marked);
        c.d_harness->destroySession();
    }
}

}  // namespace qvlink::sessionImplTemplatesTest
