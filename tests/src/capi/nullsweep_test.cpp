// Every exported function that takes a pointer, called with all of its
// pointers null and its other arguments zero, each call in a child process
// of its own: the child must not crash or hang, and the function must
// refuse the call. The calls are written at build time from the public
// header (writenullsweep.py), so a function added to the header is swept
// without being listed here.
//
// A refusal is one of:
// - the invalid-argument code in the thread's last-error record with the
//   text "<function>: null <argument>", where the function is the one
//   called (an export under a second name too reports its own) and the
//   argument is one of its pointer parameters;
// - the code and the words a family used before that form, after the
//   name of the function called and ": " (k_ESTABLISHED);
// each with the refusal's code or 0 as the result of an int function, 0
// for another number, null for a handle or text, an all-zero record.
// Destroy and release functions must ignore the null handle: no result,
// the last error untouched. The functions whose pointers are all optional
// (k_OPTIONAL) are only checked for ending normally.

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "tests/src/capi/nullsweep.h"

namespace qvlink::nullSweepTest {
namespace {

// Functions whose pointers may all be null, and why. Destroy and release
// functions are not listed: they all ignore a null handle (the header's
// rule), and the sweep checks that they do so without a result or a
// last error.
struct Optional {
    const char* name;
    const char* why;
};

const Optional k_OPTIONAL[] = {
    {"qvlink_Logging_registerCallback", "a null callback removes the installed one"},
    {"qvlink_Session_create",
     "null options stand for the default options; the handler, the dispatcher and the user "
     "data are optional"},
    {"qvlink_Name_create", "a null text has no name: null, and no name function touches the "
                           "last error"},
    {"qvlink_Name_findName", "as qvlink_Name_create"},
    {"qvlink_EventFormatter_create", "a null event gives a null formatter and no error"},
    {"qvlink_ProviderSession_create", "as qvlink_Session_create"},
    {"qvlink_ProviderSession_getAbstractSession",
     "a null provider session has no abstract session: null, without a last error"},
};

// Refusals of a null with the code and words a family had before the
// null-argument check existed, kept because callers and their tests rely
// on them; the text is the function's name, ": " and these words. A row
// applies to the functions whose names start with `prefix`.
struct Established {
    const char* prefix;
    const char* text;
};

const Established k_ESTABLISHED[] = {
    {"qvlink_Session_", "Null session"},
    {"qvlink_Session_", "Null Session"},
    {"qvlink_AbstractSession_", "Null Session"},
    {"qvlink_ProviderSession_", "Null ProviderSession"},
    {"qvlink_AbstractSession_generateManualToken", "Null user id"},
    {"qvlink_SessionOptions_setSessionIdentityOptions", "Null Parameters"},
    {"qvlink_EventQueue_tryNextEvent", "Null EventQueue"},
    {"qvlink_AuthOptions_", "Null AuthOptions"},
    {"qvlink_AuthUser_", "Null User"},
    {"qvlink_AuthApplication_", "Null Application"},
    {"qvlink_AuthToken_", "Null Token"},
    {"qvlink_Auth", "Null lhs"},
    {"qvlink_Identity_getSeatType", "Invalid Identity handle"},
    {"qvlink_Service_", "Null service handle"},
    {"qvlink_Operation_requestDefinition", "Null handle"},
    {"qvlink_Operation_responseDefinitionFromName", "Null operation"},
    {"qvlink_Message_", "Invalid Message handle"},
    {"qvlink_ServiceRegistrationOptions_", "Null ServiceRegistrationOptions"},
    {"qvlink_QlxUtil_getOptionsForLeasedLines", "Null SessionOptions"},
    {"qvlink_MessageProperties_", "Null MessageProperties."},
    {"qvlink_MessageProperties_copy", "Null source."},
    {"qvlink_MessageProperties_assign", "Null lhs."},
    {"qvlink_MessageFormatter_", "Null MessageFormatter"},
    {"qvlink_MessageFormatter_", "Null Datetime value"},
    {"qvlink_TestUtil_serializeService", "Null StreamWriter"},
    {"qvlink_TestUtil_deserializeService", "Null Schema"},
    {"qvlink_TestUtil_getAdminMessageDefinition", "Null Message name."},
    {"qvlink_TestUtil_createTopic", "Null Service."},
    {"qvlink_TestUtil_createEvent", "Null Event."},
    {"qvlink_TestUtil_appendMessage", "Null Event."},
    {"qvlink_EventFormatter_", "Null EventFormatter"},
    {"qvlink_MessageFormatter_FormatMessage", "Null formatter."},
};

// Functions that refuse every call, whatever its arguments, with a code and
// text that are not about a null: an element is never a value.
struct AlwaysRefused {
    const char* name;
    int code;
    const char* text;
};

const AlwaysRefused k_ALWAYS_REFUSED[] = {
    {"qvlink_Element_setElementFromField", QVLINK_ERROR_INVALID_CONVERSION,
     "Cannot convert an Element to any existing type."},
    {"qvlink_Element_setValueFromElement", QVLINK_ERROR_INVALID_CONVERSION,
     "Cannot convert an Element to any existing type."},
};

bool isDestroyOrRelease(std::string_view name)
{
    return name.ends_with("_destroy") || name.ends_with("_release");
}

const char* optionalReason(std::string_view name)
{
    for (const Optional& entry : k_OPTIONAL) {
        if (name == entry.name) {
            return entry.why;
        }
    }
    return nullptr;
}

// The exported function of this name, or null.
const ExportedFunction* exported(std::string_view name)
{
    for (std::size_t i = 0; i < k_EXPORTED_FUNCTION_COUNT; ++i) {
        if (name == k_EXPORTED_FUNCTIONS[i].name) {
            return &k_EXPORTED_FUNCTIONS[i];
        }
    }
    return nullptr;
}

bool listed(std::string_view list, std::string_view item)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

// True when `text` names `entry` itself in the form
// "<function><separator><rest>" with `rest` accepted by `accept`.
template <class Accept>
bool namesFunction(const SweepEntry& entry, std::string_view text, std::string_view separator,
                   Accept accept)
{
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos || text.substr(0, at) != entry.name) {
        return false;
    }
    const ExportedFunction* named = exported(text.substr(0, at));
    return named && accept(*named, text.substr(at + separator.size()));
}

// The verdict on one call, made in the child: empty when the call was
// refused as it must be, else what was wrong.
std::string judge(const SweepEntry& entry)
{
    ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "before the call");
    const SweepResult result = entry.call();
    if (optionalReason(entry.name)) {
        return {};
    }
    const ErrorUtil_ErrorInfo* record = ErrorUtil::errorInfo();
    if (!record) {
        return "no last-error record";
    }
    const std::string_view text = record->text;
    const long long value = result.value;
    const bool intResult = entry.result == ResultKind::e_INT;
    if (isDestroyOrRelease(entry.name)) {
        if (value != 0 || record->code != QVLINK_ERROR_UNKNOWN || text != "before the call") {
            return "a null handle was not ignored: result " + std::to_string(value) +
                   ", last error \"" + std::string(text) + "\"";
        }
        return {};
    }
    for (const AlwaysRefused& refused : k_ALWAYS_REFUSED) {
        if (entry.name == std::string_view(refused.name) && record->code == refused.code &&
            text == refused.text) {
            return value == 0 || (intResult && value == refused.code)
                       ? std::string()
                       : "refused, but returned " + std::to_string(value);
        }
    }
    for (const Established& established : k_ESTABLISHED) {
        if (std::string_view(entry.name).starts_with(established.prefix) &&
            record->code == QVLINK_ERROR_ILLEGAL_ARG &&
            namesFunction(entry, text, ": ", [&](const ExportedFunction&, std::string_view rest) {
                return rest == established.text;
            })) {
            return value == 0 || (intResult && value == QVLINK_ERROR_ILLEGAL_ARG)
                       ? std::string()
                       : "refused, but returned " + std::to_string(value);
        }
    }
    if (record->code != QVLINK_ERROR_ILLEGAL_ARG) {
        return "last error " + std::to_string(record->code) + " \"" + std::string(text) +
               "\", result " + std::to_string(value);
    }
    const bool textAccepted =
        namesFunction(entry, text, ": null ", [](const ExportedFunction& named,
                                                 std::string_view argument) {
            return listed(named.pointerParameters, argument);
        });
    if (!textAccepted) {
        return "refused with the text \"" + std::string(text) + "\"";
    }
    if (value != 0 && !(intResult && value == QVLINK_ERROR_ILLEGAL_ARG)) {
        return "refused, but returned " + std::to_string(value);
    }
    return {};
}

constexpr std::chrono::seconds k_CHILD_TIME_LIMIT{30};

}  // namespace

std::string verdictInChild(const std::function<std::string()>& judge)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return std::string("pipe failed: ") + std::strerror(errno);
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string verdict = "done:";
        try {
            verdict += judge();
        }
        catch (const std::exception& exception) {
            verdict += std::string("threw \"") + exception.what() + "\"";
        }
        catch (...) {
            verdict += "threw";
        }
        const ssize_t written = ::write(pipeEnds[1], verdict.data(), verdict.size());
        ::_exit(written == static_cast<ssize_t>(verdict.size()) ? 0 : 3);
    }
    ::close(pipeEnds[1]);

    // The child's end, waited for up to the deadline on its process
    // descriptor.
    const auto deadline = std::chrono::steady_clock::now() + k_CHILD_TIME_LIMIT;
    const int processFd = ::pidfd_open(child, 0);
    bool ended = processFd < 0;  // without a descriptor, waitpid waits below
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd ready{processFd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        ended = polled > 0;
        if (polled < 0 && errno != EINTR) {
            break;
        }
    }
    if (processFd >= 0) {
        ::close(processFd);
    }
    std::string verdict;
    if (!ended) {
        ::kill(child, SIGKILL);
        verdict = "did not end within the time limit";
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    std::string reported;
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        reported.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    if (!verdict.empty()) {
        return verdict;
    }
    if (WIFSIGNALED(status)) {
        return "crashed with signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || reported.rfind("done:", 0) != 0) {
        return "crashed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
    return reported.substr(5);
}

namespace {

TEST(NullSweepTest, EveryFunctionRefusesNullPointersWithoutCrashing)
{
    // The header was read: the sweep holds the families it must.
    ASSERT_GT(k_SWEEP_ENTRY_COUNT, 300u);
    ASSERT_NE(nullptr, exported("qvlink_SessionOptions_setServerHost"));
    for (const Optional& entry : k_OPTIONAL) {
        EXPECT_NE(nullptr, exported(entry.name)) << entry.name << " is no longer exported";
    }
    for (const Established& entry : k_ESTABLISHED) {
        bool used = false;
        for (std::size_t i = 0; i < k_EXPORTED_FUNCTION_COUNT; ++i) {
            used = used || std::string_view(k_EXPORTED_FUNCTIONS[i].name).starts_with(entry.prefix);
        }
        EXPECT_TRUE(used) << entry.prefix << " names no exported function";
    }
    for (const AlwaysRefused& entry : k_ALWAYS_REFUSED) {
        EXPECT_NE(nullptr, exported(entry.name)) << entry.name << " is no longer exported";
    }

    int failures = 0;
    for (std::size_t i = 0; i < k_SWEEP_ENTRY_COUNT; ++i) {
        const SweepEntry& entry = k_SWEEP_ENTRIES[i];
        const std::string verdict = verdictInChild([&entry] { return judge(entry); });
        if (!verdict.empty()) {
            ++failures;
            ADD_FAILURE() << entry.name << " with null " << entry.pointerParameters << ": "
                          << verdict;
        }
    }
    EXPECT_EQ(0, failures) << "of " << k_SWEEP_ENTRY_COUNT << " functions";
}

}  // namespace
}  // namespace qvlink::nullSweepTest
