// The library's start-up constants: every name is interned before the
// program's entry, the field-decoding switch is read from the environment
// once, and the success result.

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/common/detailedresult.h"
#include "src/common/nameconstants.h"
#include "testing/childprocess.h"

namespace qvlink::nameConstantsTest {
namespace {

// Every name of the catalogue of start-up constants, each text once.
const char* const k_STARTUP_NAMES[] = {
        "AdminEvents", "AuthorizationEvents", "AuthorizationFailure", "AuthorizationRevoked",
        "AuthorizationSuccess", "ClusterInfo", "ClusterUpdate", "DataLoss", "PermissionRequest",
        "PermissionRequestOperation", "PermissionResponse", "RequestFailure", "RequestStatusEvents",
        "RequestTemplateAvailable", "RequestTemplatePending", "RequestTemplateTerminated",
        "ResolutionFailure", "ResolutionStatusEvents", "ResolutionSuccess", "ServiceAvailabilityInfo",
        "ServiceDeregisterFailure", "ServiceDeregistered", "ServiceDown", "ServiceFailoverError",
        "ServiceOpenFailure", "ServiceOpened", "ServiceRegisterFailure", "ServiceRegistered",
        "ServiceStatusEvents", "ServiceUp", "SessionClusterInfo", "SessionClusterUpdate",
        "SessionConnectionDown", "SessionConnectionUp", "SessionStarted", "SessionStartupFailure",
        "SessionStatusEvents", "SessionTerminated", "SlowConsumerWarning", "SlowConsumerWarningCleared",
        "SubscriptionFailure", "SubscriptionStarted", "SubscriptionStatusEvents",
        "SubscriptionStreamsActivated", "SubscriptionStreamsDeactivated", "SubscriptionTerminated",
        "TokenGenerationFailure", "TokenGenerationSuccess", "TokenStatusEvents", "TopicActivated",
        "TopicCreateFailure", "TopicCreated", "TopicDeactivated", "TopicDeleted", "TopicFailoverError",
        "TopicRecap", "TopicResubscribed", "TopicStatusEvents", "TopicSubscribed", "TopicUnsubscribed",
        "address", "appName", "authId", "category", "code", "description", "endpoints", "endpointsAdded",
        "endpointsRemoved", "errorCode", "fieldId", "id", "instances", "instancesAdded", "instancesRemoved",
        "ipAddress", "ipaddress", "kadexId", "message", "name", "port", "reason", "requireAsidEquivalence",
        "resubscriptionId", "source", "subcategory", "token", "uuid",};

TEST(NameConstants, EveryNameIsInternedAtStartUp)
{
    // A fresh process: nothing but start-up has interned anything.
    testing_support::runInChild([] {
        // Looks the texts up with findName, which does not insert. Using create here would intern
        // a missing name and hide the failure.
        for (const char* text : k_STARTUP_NAMES) {
            EXPECT_NE(qvlink_Name_findName(text), nullptr) << text;
        }
        // One letter more than a real name. It must be unknown, which shows that the lookups above
        // succeed by exact text.
        EXPECT_EQ(qvlink_Name_findName("SessionStartedX"), nullptr);
    });
    // Pins the size of the list, so that an entry dropped or added by accident is noticed. Whoever
    // changes the catalogue has to change this number too.
    EXPECT_EQ(std::size(k_STARTUP_NAMES), 88u);
}

TEST(NameConstants, OneTextOfTwoOwnersIsOneRecord)
{
    // Two owners declare a constant for the same text. Because names are compared by identity, the
    // constants are interchangeable only if both hold the one interned record.
    EXPECT_EQ(SessionNames::k_AUTHORIZATION_FAILURE, AuthorizationNames::k_AUTHORIZATION_FAILURE);
    EXPECT_EQ(SessionNames::k_AUTHORIZATION_FAILURE.handle(),
              qvlink_Name_findName("AuthorizationFailure"));
    // A second pair of owners with a shared text, so the rule is not tested for a single name
    // alone.
    EXPECT_EQ(AdminNames::k_SUBSCRIPTION_FAILURE, ClusterNames::k_SUBSCRIPTION_FAILURE);
    EXPECT_STREQ(AdminNames::k_SESSION_STARTED.string(), "SessionStarted");
}

// The variable is set in the parent before the child starts, since the child takes its value at
// start-up. The loop leaves it changed, so it is unset at the end for the tests that follow.
TEST(NameConstants, FieldDecodingSwitchIsOnOnlyForExactlyOne)
{
    struct Case {
        const char* value;  // null: unset
        bool expected;
    };
    // The value is compared as text and not read as a number: "10" begins with the right character
    // and " 1" would parse as 1, yet both leave the switch off, as do an empty and an unset
    // variable.
    const Case cases[] = {{"1", true},   {"10", false}, {"0", false},
                          {" 1", false}, {"", false},   {nullptr, false}};
    for (const Case& c : cases) {
        if (c.value) {
            ::setenv("QVLINK_FORCE_FIELDIMPL", c.value, 1);
        } else {
            ::unsetenv("QVLINK_FORCE_FIELDIMPL");
        }
        // A child per case, because a process reads the switch once and could not show a second
        // value.
        testing_support::runInChild([&c] {
            // Read at start-up: a later change is not seen.
            ::setenv("QVLINK_FORCE_FIELDIMPL", c.expected ? "0" : "1", 1);
            // The variable now says the opposite of what is expected. For the row "1" it was just
            // changed to "0", so a read made this late would return false and fail.
            EXPECT_EQ(StartupValues::forceFieldImpl(), c.expected)
                << (c.value ? c.value : "(unset)");
        });
    }
    ::unsetenv("QVLINK_FORCE_FIELDIMPL");
}

// Goes through the stream operator, whose short form for success differs from the form for
// failures.
std::string printed(const DetailedResult& result)
{
    std::ostringstream stream;
    stream << result;
    return stream.str();
}

TEST(DetailedResult, SuccessAndFailures)
{
    const DetailedResult& success = DetailedResult::success();
    // Code 0 stands for success; the other fields still have readable defaults, and the
    // subcategory alone is empty.
    EXPECT_EQ(success.errorCode(), 0);
    EXPECT_EQ(success.description(), "Success");
    EXPECT_EQ(success.source(), "local");
    EXPECT_EQ(success.category(), "UNCLASSIFIED");
    EXPECT_EQ(success.subcategory(), "");
    // Success prints as a single word, without its code, description or source.
    EXPECT_EQ(printed(success), "OK");
    // A result built without arguments is a success, so code that returns one unchanged reports no
    // failure.
    EXPECT_EQ(DetailedResult(), success);

    // With three arguments the category falls back to the same default as in the success result.
    // The printed form is the code, the description in brackets and the source; the category does
    // not appear in it.
    const DetailedResult failure(1, "text", "ServiceManager");
    EXPECT_EQ(failure.category(), "UNCLASSIFIED");
    EXPECT_EQ(printed(failure), "1 (text), source ServiceManager");

    // The full form, where category and subcategory are given and must be kept as they are.
    const DetailedResult refused(6, "Bad service name", "ServiceManager", "BAD_ARGS", "N/A");
    EXPECT_EQ(refused.category(), "BAD_ARGS");
    EXPECT_EQ(refused.subcategory(), "N/A");
    EXPECT_FALSE(refused == failure);
}

}  // namespace
}  // namespace qvlink::nameConstantsTest
