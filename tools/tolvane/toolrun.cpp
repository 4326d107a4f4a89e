/*
 * Drives one download from the command line to the exit status. `runProgram` wraps `run` and turns
 * its result, or a wrapper exception, into 0 or 1. `run` works in a fixed order: parse, build the
 * options, start the session, authorize if authentication options are set, open the service, and
 * only then create the output file. `authorize` first obtains a token through a queue of its own
 * and then waits for the authorization answer on the session's events.
 */
#include "tools/tolvane/toolrun.h"

#include <ctime>
#include <fstream>
#include <optional>

#include "tools/tolvane/exception.h"
#include "tools/tolvane/wrappers.h"

namespace qvlink::tolvane {
namespace {

constexpr const char k_AUTHORIZATION_SERVICE[] = "//kvr/apiauth";

// Event types of the C interface.
constexpr int k_REQUEST_STATUS = QVLINK_EVENTTYPE_REQUEST_STATUS;
constexpr int k_RESPONSE = QVLINK_EVENTTYPE_RESPONSE;
constexpr int k_PARTIAL_RESPONSE = QVLINK_EVENTTYPE_PARTIAL_RESPONSE;
constexpr int k_TOKEN_STATUS = QVLINK_EVENTTYPE_TOKEN_STATUS;

// Whole seconds after which the authorization wait gives up.
constexpr std::time_t k_AUTHORIZATION_WAIT_SECONDS = 10;
// This limits one wait for an event, while the limit above is checked only between events. A wait
// begun when 10 seconds have passed can therefore stretch the whole to about 20.
constexpr int k_AUTHORIZATION_EVENT_TIMEOUT_MSECS = 10000;

// The names message types are compared with, made once before the run.
const Name g_tokenSuccess("TokenGenerationSuccess");
const Name g_tokenFailure("TokenGenerationFailure");
const Name g_authorizationSuccess("AuthorizationSuccess");
const Name g_token("token");

}  // namespace

// Needs a started session and the authorization service already opened on it. A false result is
// not always explained here, so `run` prints its own line as well.
bool authorize(ToolApplication& application, const Service& authorizationService,
               const Identity& identity, Session& session)
{
    std::ostream& out = application.out();
    // The token request is sent with this queue, which keeps its answer apart from the session's
    // other events.
    EventQueue tokenQueue;
    if (application.d_manualMode) {
        session.generateManualToken(application.d_manualUser.c_str(),
                                    application.d_manualIpAddress.c_str(), CorrelationId(),
                                    &tokenQueue);
    } else {
        session.generateToken(CorrelationId(), &tokenQueue);
    }

    std::string token;
    // Zero waits without limit, and just this one event is examined for a token.
    const Event tokenEvent = tokenQueue.nextEvent(0);
    if (tokenEvent.eventType() == k_TOKEN_STATUS || tokenEvent.eventType() == k_REQUEST_STATUS) {
        MessageIterator messages(tokenEvent);
        while (messages.next()) {
            const Message message = messages.message();
            message.print(out, 0, 4);
            if (message.messageType() == g_tokenSuccess.handle()) {
                // `token` is filled only here, so it stays empty when the event is of another
                // type, holds no success message or reports a failure first. The single test after
                // the loop covers all these cases.
                token = message.elements().getElement(g_token).getValueAsString();
            } else if (message.messageType() == g_tokenFailure.handle()) {
                break;
            }
        }
    }
    if (token.empty()) {
        application.err() << "Failed to get token\n";
        return false;
    }

    Request request = authorizationService.createAuthorizationRequest();
    request.elements().setElement(g_token, token.c_str());
    // No queue is passed this time, so the answer is awaited through `session.nextEvent`.
    session.sendAuthorizationRequest(request, identity);
    const std::time_t start = std::time(nullptr);
    for (;;) {
        const Event event = session.nextEvent(k_AUTHORIZATION_EVENT_TIMEOUT_MSECS);
        const int type = event.eventType();
        // Events of other types are dropped, and an answer without messages decides nothing; both
        // go on to the time check.
        if (type == k_RESPONSE || type == k_REQUEST_STATUS || type == k_PARTIAL_RESPONSE) {
            MessageIterator messages(event);
            if (messages.next()) {
                // Only the first message decides.
                const Message message = messages.message();
                message.print(out, 0, 4);
                if (message.messageType() == g_authorizationSuccess.handle()) {
                    return true;
                }
                application.err() << "Authorization failed\n";
                return false;
            }
        }
        // Whole seconds are compared with "greater than", so a difference of 10 still allows
        // another round and 11 ends the wait. Nothing is printed on this path.
        if (std::time(nullptr) - start > k_AUTHORIZATION_WAIT_SECONDS) {
            return false;
        }
    }
}

bool run(ToolApplication& application, int argc, const char* const argv[])
{
    if (!application.parseCommandLine(argc, argv)) {
        return false;
    }
    std::ostream& out = application.out();
    std::ostream& err = application.err();

    // Destroyed last, after the session.
    SessionOptions options;
    const bool ready = application.d_leasedLineMode
                           ? application.setupLeasedLineSessionOptions(options.handle())
                           : application.setupSessionOptions(options.handle());
    if (!ready) {
        return false;
    }

    Session session(options.handle());
    if (!session.start()) {
        err << "Failed to start session.\n";
        return false;
    }

    // Released after the output file is closed, before the session ends.
    std::optional<Identity> identity;
    // The options start as the operating-system logon text, so this block is passed over only
    // after "-auth none".
    if (!application.d_authOptions.empty()) {
        identity.emplace(session.createIdentity());
        bool authorized = false;
        // A service that does not open and a refused authorization both leave `authorized` false
        // and share one message. `getService` is called only after the opening succeeded.
        if (session.openService(k_AUTHORIZATION_SERVICE)) {
            const Service authorizationService = session.getService(k_AUTHORIZATION_SERVICE);
            authorized = authorize(application, authorizationService, *identity, session);
        }
        if (!authorized) {
            err << "No authorization\n";
            return false;
        }
    }

    const std::string& serviceName = application.d_service;
    if (!session.openService(serviceName.c_str())) {
        err << "Failed to open service " << serviceName << '\n';
        return false;
    }
    out << "Service schema for " << serviceName
        << " has been successfully downloaded. Saving to file ...\n";

    // Opened only after the service, so an earlier failure leaves an existing file untouched. From
    // here on its old content is gone, even if writing fails.
    std::ofstream file(application.d_outputFile, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        err << "Failed to open the file: " << application.d_outputFile << '\n';
        return false;
    }
    {
        // The inner block releases the service handle before the file is closed and checked.
        const Service service = session.getService(serviceName.c_str());
        TestUtil::serializeService(file, service);
    }
    // The library does not look at the writer's result: the stream tells
    // whether every byte reached the file.
    const bool written = static_cast<bool>(file);
    // Closing writes out what is still buffered and can fail by itself, so the stream is tested
    // before and after it.
    file.close();
    if (!written || file.fail()) {
        err << "Failed to write the file: " << application.d_outputFile << '\n';
        return false;
    }
    out << "Service schema for " << serviceName << " has been successfully saved to file."
        << application.d_outputFile << '\n';
    return true;
}

int runProgram(int argc, const char* const argv[], std::ostream& out, std::ostream& err)
{
    ToolApplication application(out, err);
    // Stays false when `run` throws, so an exception leads to exit status 1.
    bool succeeded = false;
    try {
        succeeded = run(application, argc, argv);
    } catch (const Exception& exception) {
        err << "Tolvane Exception!!! " << exception.what() << '\n';
    }
    // Flushed before the status is chosen, so that output that fails only when it leaves the
    // buffer still shows in the state of `out`.
    out.flush();
    err.flush();
    // Success only once its line has been written.
    return succeeded && out ? 0 : 1;
}

}  // namespace qvlink::tolvane
