// Token requests: the authentication options text parsed into options
// records (with every refusal text), the user, application and address
// parts of a token request over stand-in system queries, the address rule
// judged by the system's inet_aton (through Python), and the real system's
// answers judged by `id -un`, `ip -4 -o addr show up` and `getent
// ahostsv4`.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/ipv4address.h"
#include "src/auth/authoptionsimpl.h"
#include "src/auth/tokenutil.h"
#include "src/common/errorutil.h"
#include "testing/inetatonjudge.h"
#include "testing/judge.h"
#include "testing/tokenfakes.h"

namespace qvlink::tokenUtilTest {
namespace {

namespace token = qvlink::api::token;

// Copies by pointer and length, so the text needs no terminating zero and a zero byte inside it
// would show up in a comparison.
std::string str(const api::String& text)
{
    return std::string(text.data(), text.size());
}

// Returns a copy of the text recorded by the last failing call. Read it right after the call under
// test, since a later failure may replace it.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// Options in TOKEN mode, to see that a refused parse leaves them alone.
AuthOptionsImpl tokenOptions()
{
    // No text in these tests parses to TOKEN mode: the accepted ones give modes 1, 2 and 3. A
    // record that still says TOKEN was therefore not written to, and one that says anything else
    // was.
    TokenImpl tokenPart;
    EXPECT_EQ(0, tokenPart.setValue("t"));
    AuthOptionsImpl options;
    EXPECT_EQ(0, options.setToken(tokenPart));
    return options;
}

// The parsed record on one line: mode, then the user type with its
// property or manual id and address, then the application name.
std::string summary(const AuthOptionsImpl& options)
{
    std::ostringstream out;
    out << "mode=" << options.authType();
    if (options.user()) {
        out << " user=" << options.user()->userType();
        if (!options.user()->propertyName().empty()) {
            out << " property=" << options.user()->propertyName();
        }
        if (!options.user()->userId().empty()) {
            out << " id=" << options.user()->userId() << " ip=" << options.user()->ipAddress();
        }
    }
    if (options.app()) {
        out << " app=" << options.app()->name();
    }
    return out.str();
}

TEST(TokenUtilTest, OptionsTextsThatParse)
{
    // The expected lines use the numeric values of the enumerations: modes 1, 2 and 3 are
    // USER_ONLY, APPLICATION_ONLY and USER_AND_APPLICATION, and user types 5, 6 and 7 are
    // OS_LOGON, DIRECTORY_SERVICE and MANUAL. Empty text gives the defaults, mode 1 with user type
    // 5. Names and values match in either case, and blanks around them are dropped.
    const struct {
        const char* d_text;
        const char* d_userId;
        const char* d_ipAddress;
        const char* d_expected;
    } rows[] = {
        {"AuthenticationType=OS_LOGON", nullptr, nullptr, "mode=1 user=5"},
        {"", nullptr, nullptr, "mode=1 user=5"},
        {" authenticationmode = application_only ;ApplicationName= X ", nullptr, nullptr,
         "mode=2 app=X"},
        // Runs of separators, and a piece without "=", are nothing.
        {";;no value here;;AuthenticationMode=USER_ONLY;", nullptr, nullptr, "mode=1 user=5"},
        // The value runs to the end of the piece; later pieces overwrite.
        {"AuthenticationMode=APPLICATION_ONLY;ApplicationName=a=b;ApplicationName=c=d", nullptr,
         nullptr, "mode=2 app=c=d"},
        {"AuthenticationMode=APPLICATION_ONLY;AuthenticationMode=USER_ONLY", nullptr, nullptr,
         "mode=1 user=5"},
        // The application authentication type is checked, not kept.
        {"ApplicationAuthenticationType=digital_signature;AuthenticationMode=APPLICATION_ONLY;"
         "ApplicationName=app",
         nullptr, nullptr, "mode=2 app=app"},
        {"AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=DIRECTORY_SERVICE;"
         "DirSvcPropertyName=mail;ApplicationName=app;ApplicationAuthenticationType=APPNAME_AND_KEY",
         nullptr, nullptr, "mode=3 user=6 property=mail app=app"},
        {"AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;ApplicationName=app",
         "u1", "127.0.0.2", "mode=3 user=7 id=u1 ip=127.0.0.2 app=app"},
        // A mode without a user ignores the manual type's user.
        {"AuthenticationMode=APPLICATION_ONLY;AuthenticationType=MANUAL;ApplicationName=app",
         "u1", "10.0.0.1", "mode=2 app=app"},
    };
    for (const auto& row : rows) {
        // Starting from a TOKEN record means each row also shows that a successful parse replaces
        // the mode the record had before.
        AuthOptionsImpl options = tokenOptions();
        EXPECT_EQ(0, TokenUtil::parseAuthenticationOptions(&options, row.d_text, row.d_userId,
                                                           row.d_ipAddress))
            << row.d_text << ": " << lastErrorText();
        EXPECT_EQ(row.d_expected, summary(options)) << row.d_text;
    }
}

TEST(TokenUtilTest, RefusedOptionsKeepTheRecordAndSayWhy)
{
    // The first piece is valid and is followed by an unknown name, so this row also shows that
    // settings read before the error do not reach the caller's record. The odd blanks and the
    // trailing "x" must come back unchanged in the message.
    const std::string wholeText = "AuthenticationMode=USER_ONLY; Colour = blue ;x";
    // Texts are compared exactly, including the line end: messages about a bad name or value end
    // in a newline, those about a missing or conflicting part do not. A null user id and an empty
    // one are refused with different messages. The last row has a usable user and address, but the
    // default mode is USER_ONLY, which does not go with MANUAL.
    const struct {
        std::string d_text;
        const char* d_userId;
        const char* d_ipAddress;
        std::string d_error;
    } rows[] = {
        {"AuthenticationMode=x", nullptr, nullptr,
         "Invalid authorization option: invalid AuthenticationMode. Authorization option: "
         "AuthenticationMode=x\n"},
        // Lengths must match: a prefix of an accepted value is no value.
        {"AuthenticationMode=USER_ONLYX;ApplicationName=a", nullptr, nullptr,
         "Invalid authorization option: invalid AuthenticationMode. Authorization option: "
         "AuthenticationMode=USER_ONLYX;ApplicationName=a\n"},
        {"AuthenticationType=KERBEROS", nullptr, nullptr,
         "Invalid authorization option: invalid AuthenticationType. Authorization option: "
         "AuthenticationType=KERBEROS\n"},
        {"ApplicationAuthenticationType=PASSWORD", nullptr, nullptr,
         "Invalid authorization option: invalid ApplicationAuthenticationType. Authorization "
         "option: ApplicationAuthenticationType=PASSWORD\n"},
        // An unknown name quotes the whole text, not the piece.
        {wholeText, nullptr, nullptr,
         "Invalid authorization option. Authorization option: " + wholeText + "\n"},
        {"AuthenticationMode=APPLICATION_ONLY", nullptr, nullptr,
         "ApplicationName is required for APPLICATION authentication"},
        {"AuthenticationType=DIRECTORY_SERVICE", nullptr, nullptr,
         "DirSvcPropertyName is required for DIRECTORY_SERVICE authentication"},
        {"AuthenticationType=MANUAL", nullptr, nullptr,
         "User id and ip address are required for MANUAL authentication"},
        {"AuthenticationType=MANUAL", "u1", nullptr,
         "User id and ip address are required for MANUAL authentication"},
        {"AuthenticationType=OS_LOGON", "u1", "10.0.0.1",
         "User id and ip address are only required for MANUAL authentication"},
        {"", nullptr, "10.0.0.1",
         "User id and ip address are only required for MANUAL authentication"},
        {"AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;ApplicationName=a",
         "", "10.0.0.1",
         "MANUAL authentication requires providing user and ip address when generating the "
         "token"},
        {"AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;ApplicationName=a",
         "u1", "0.0.0.0", "Invalid IP address: 0.0.0.0"},
        {"AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;ApplicationName=a",
         "u1", "127.0.0.1", "Invalid IP address: 127.0.0.1"},
        {"AuthenticationType=MANUAL", "u1", "10.0.0.1",
         "MANUAL user authentication can only be used with USER_AND_APPLICATION mode"},
    };
    for (const auto& row : rows) {
        AuthOptionsImpl options = tokenOptions();
        // The code is checked twice, as the return value and as the recorded error, because
        // callers can read either one. Both must be taken before anything else can record an
        // error.
        EXPECT_EQ(0x20002, TokenUtil::parseAuthenticationOptions(&options, row.d_text,
                                                                 row.d_userId, row.d_ipAddress))
            << row.d_text;
        EXPECT_EQ(0x20002, ErrorUtil::errorInfo()->code) << row.d_text;
        EXPECT_EQ(row.d_error, lastErrorText()) << row.d_text;
        EXPECT_EQ(AuthOptionsImpl::TOKEN, options.authType()) << row.d_text;
    }
}

// A machine described by its answers; a negative result makes that query
// fail.
struct Machine {
    // The tables below fill this struct by position, so the order of the fields matters. {0, -1,
    // 11, {}, 0, {}, "", ""} is a host name that is found, a resolver that returns -1 with error
    // 11, no adapter addresses and no displays. Swapping two int fields would still compile and
    // change what the rows mean.
    int d_hostNameResult = 0;
    int d_resolveResult = 0;
    int d_resolveError = 0;
    std::vector<std::string> d_resolved;  // dotted decimal
    int d_adapterResult = 0;
    std::vector<std::string> d_adapters;
    std::string d_citrixDisplay;    // empty: none
    std::string d_terminalDisplay;  // empty: none

    // The functions returned capture this machine by pointer and read its fields when they are
    // called. The Machine must outlive them, and a change to it after this call is still seen.
    TokenUtil::SystemQueries queries() const
    {
        TokenUtil::SystemQueries queries;
        queries.d_logonInfo = [](std::string* user, std::string* domain, int*) {
            *user = "alice";
            *domain = "corp";
            return 0;
        };
        // The name is filled in even when the result reports a failure, so only the result tells
        // the caller whether to use it.
        queries.d_localHostName = [this](std::string* name) {
            *name = "host";
            return d_hostNameResult;
        };
        // The error number is stored before the result is looked at, and on failure the list is
        // left untouched. Any nonzero result counts as failure here, not just a negative one.
        queries.d_resolveAddresses = [this](std::vector<std::uint32_t>* out, const std::string&,
                                            int* error) {
            *error = d_resolveError;
            if (d_resolveResult != 0) {
                return d_resolveResult;
            }
            for (const std::string& text : d_resolved) {
                std::uint32_t address = 0;
                // The query delivers addresses as numbers while the tables hold text, so each one
                // is converted here. A typing mistake in a table fails at this line instead of
                // appearing later as a missing address.
                EXPECT_EQ(0, foundation::IPv4Address::parseIpAddress(&address, text.c_str()));
                out->push_back(address);
            }
            return 0;
        };
        queries.d_adapterAddresses = [this](std::vector<std::string>* out) {
            // This query reports success by the number of addresses it appended, so only a
            // negative result can mean failure. Zero is a working query that found nothing, and a
            // positive d_adapterResult has no effect.
            if (d_adapterResult < 0) {
                return d_adapterResult;
            }
            out->insert(out->end(), d_adapters.begin(), d_adapters.end());
            return static_cast<int>(d_adapters.size());
        };
        queries.d_displayAddress = [this](int type, std::string* out) -> unsigned {
            // Type 3 selects d_citrixDisplay and any other type selects d_terminalDisplay. An
            // empty field returns a nonzero result without touching the output, which the rows
            // below expect to add neither an entry nor an error line.
            const std::string& found = type == 3 ? d_citrixDisplay : d_terminalDisplay;
            if (found.empty()) {
                return type == 3 ? 0x1000001u : 0x1000003u;
            }
            *out = found;
            return 0;
        };
        return queries;
    }
};

// IpAddress, then each AddressInfo entry as "<address>/<type>".
std::string addressesOf(const token::GenerateTokenRequest& request)
{
    std::string text(request.ipAddress().data(), request.ipAddress().size());
    for (const token::AddressInfo& entry : request.addressInfo()) {
        text += " " + std::string(entry.deviceAddress().data(), entry.deviceAddress().size()) +
                "/" + std::to_string(entry.addressType().toBaseValue());
    }
    return text;
}

TEST(TokenUtilTest, AddressesFromHintResolverAdaptersAndDisplays)
{
    const struct {
        const char* d_name;
        Machine d_machine;
        std::string d_hint;
        std::string d_expected;
    } rows[] = {
        {"hint first, each address once, unusable ones left out",
         {0, 0, 0, {"10.0.0.5", "0.0.0.0", "127.0.0.1", "10.0.0.6"}, 0, {"10.0.0.6", "127.0.0.2"}, "", ""},
         "10.0.0.5",
         "10.0.0.5 10.0.0.5/1 10.0.0.6/1 127.0.0.2/1"},
        {"an unusable hint is not listed",
         {0, 0, 0, {}, 0, {"10.0.0.6"}, "", ""},
         "127.0.0.1",
         "10.0.0.6 10.0.0.6/1"},
        {"only unusable adapter addresses: the first is the legacy address",
         {0, 0, 0, {}, 0, {"0.0.0.0", "127.0.0.1"}, "", ""},
         "",
         "0.0.0.0"},
        {"the all-ones address is usable",
         {0, 0, 0, {}, 0, {"255.255.255.255"}, "", ""},
         "",
         "255.255.255.255 255.255.255.255/1"},
        {"failed resolver and adapters do not matter while the hint is usable",
         {-1, 0, 0, {}, -2, {}, "", ""},
         "10.9.8.7",
         "10.9.8.7 10.9.8.7/1"},
        {"remote displays after the local addresses, Citrix first",
         {0, 0, 0, {"10.0.0.5"}, 0, {}, "192.168.1.7", "192.168.1.8"},
         "",
         "10.0.0.5 10.0.0.5/1 192.168.1.7/3 192.168.1.8/2"},
    };
    for (const auto& row : rows) {
        // The installer is given a pointer to this object, so it has to be declared first: locals
        // are destroyed in reverse order, and the queries must still exist while they are
        // installed.
        const TokenUtil::SystemQueries queries = row.d_machine.queries();
        testing_support::InstalledTokenQueries installed(&queries);
        token::GenerateTokenRequest request;
        EXPECT_EQ(0, TokenUtil::addIpAddresses(&request, row.d_hint)) << row.d_name;
        EXPECT_EQ(row.d_expected, addressesOf(request)) << row.d_name;
    }
}

TEST(TokenUtilTest, NoLocalAddressFailsWithEveryReason)
{
    // Each failed step adds a line, in the order the steps ran. When the host name fails, the
    // resolver is not asked, so no getAddresses line appears. A query that works but finds nothing
    // usable adds no line of its own, as in the first and third rows. Unusable addresses from the
    // resolver do not become the legacy address, unlike those from an adapter in the test above.
    const struct {
        const char* d_name;
        Machine d_machine;
        std::string d_hint;
        std::string d_error;
    } rows[] = {
        {"loopback hint alone", {0, 0, 0, {"127.0.0.1", "0.0.0.0"}, 0, {}, "", ""}, "127.0.0.1",
         "Unable to detect any local IP address\n"},
        {"every query failed", {-1, 0, 0, {}, -2, {}, "", ""}, "",
         "getLocalHostname failed with rc -1\n"
         "Resolver based IP address detection failed.\n"
         "Interface based IP address detection failed.\n"
         "Unable to detect any local IP address\n"},
        {"the resolver failed", {0, -1, 11, {}, 0, {}, "", ""}, "",
         "getAddresses failed with rc -1, errorCode 11\n"
         "Resolver based IP address detection failed.\n"
         "Unable to detect any local IP address\n"},
    };
    for (const auto& row : rows) {
        const TokenUtil::SystemQueries queries = row.d_machine.queries();
        testing_support::InstalledTokenQueries installed(&queries);
        token::GenerateTokenRequest request;
        // A marker value: if the failing call cleared or replaced IpAddress, or added an
        // AddressInfo entry, the text compared below would no longer be just "kept".
        request.ipAddress() = "kept";
        EXPECT_EQ(6, TokenUtil::addIpAddresses(&request, row.d_hint)) << row.d_name;
        EXPECT_EQ(6, ErrorUtil::errorInfo()->code) << row.d_name;
        EXPECT_EQ(row.d_error, lastErrorText()) << row.d_name;
        EXPECT_EQ("kept", addressesOf(request)) << row.d_name;
    }
}

// Options parsed from `text` (with the manual user and address when given).
AuthOptionsImpl parsed(const char* text, const char* userId = nullptr,
                       const char* ipAddress = nullptr)
{
    AuthOptionsImpl options;
    // This is EXPECT and not ASSERT because ASSERT can only be used in a function returning void.
    // After a failed parse the test goes on with whatever the record then holds.
    EXPECT_EQ(0, TokenUtil::parseAuthenticationOptions(&options, text, userId, ipAddress))
        << lastErrorText();
    return options;
}

std::string printed(const token::GenerateTokenRequest& request)
{
    // The request's own print turns it into text, so two states can be compared without naming
    // each part.
    std::ostringstream out;
    request.print(out, 0, -1);
    return out.str();
}

TEST(TokenUtilTest, UserAndApplicationPartsOfTheRequest)
{
    Machine machine;
    machine.d_adapters = {"10.0.0.9"};
    const TokenUtil::SystemQueries queries = machine.queries();
    testing_support::InstalledTokenQueries installed(&queries);
    // Records the property names that were asked for. The first block below uses the logon user,
    // so if it called this function too, the list checked in the second block would hold more than
    // "mail".
    std::vector<std::string> directoryAsked;
    const TokenUtil::DirectoryPropertyFunction directory =
        [&](std::string* value, const std::string& name, int*) {
            directoryAsked.push_back(name);
            *value = "alice@corp";
            return 0;
        };

    {
        token::GenerateTokenRequest request;
        // ASSERT stops the test here on failure, since the lines after it read optional values
        // that only a successful call fills. The hint is empty, so the address can only come from
        // the machine's one adapter.
        ASSERT_EQ(0, TokenUtil::createTokenRequest(&request, parsed(""), "", queries.d_logonInfo,
                                                   directory));
        ASSERT_FALSE(request.userInfo().isNull());
        ASSERT_TRUE(request.userInfo().value().isLogonInfoValue());
        const token::LogonInfo& logon = request.userInfo().value().logonInfo();
        EXPECT_EQ("alice", str(logon.userName()));
        ASSERT_FALSE(logon.domainName().isNull());
        EXPECT_EQ("corp", str(logon.domainName().value()));
        EXPECT_TRUE(request.appInfo().isNull());
        EXPECT_EQ("10.0.0.9 10.0.0.9/1", addressesOf(request));
    }
    {
        token::GenerateTokenRequest request;
        ASSERT_EQ(0, TokenUtil::createTokenRequest(
                         &request,
                         parsed("AuthenticationMode=USER_AND_APPLICATION;"
                                "AuthenticationType=DIRECTORY_SERVICE;DirSvcPropertyName=mail;"
                                "ApplicationName=app;ApplicationAuthenticationType="
                                "DIGITAL_SIGNATURE"),
                         "", queries.d_logonInfo, directory));
        ASSERT_TRUE(request.userInfo().value().isDirectoryServiceInfoValue());
        EXPECT_EQ("alice@corp", str(request.userInfo().value().directoryServiceInfo().userId()));
        EXPECT_EQ("mail", str(request.userInfo().value().directoryServiceInfo().propertyName()));
        EXPECT_EQ(std::vector<std::string>{"mail"}, directoryAsked);
        // A digital signature was named, yet the request names the
        // application by its name, without a key.
        ASSERT_TRUE(request.appInfo().value().isAppNameAndKeyValue());
        EXPECT_EQ("app", str(request.appInfo().value().appNameAndKey().appName()));
        EXPECT_TRUE(request.appInfo().value().appNameAndKey().key().isNull());
    }
    {
        token::GenerateTokenRequest request;
        ASSERT_EQ(0, TokenUtil::createTokenRequest(
                         &request,
                         parsed("AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;"
                                "ApplicationName=app",
                                "bob", "10.1.1.1"),
                         "", queries.d_logonInfo, directory));
        // The name comes from the options and not from the logon query, which would have given
        // "alice" and the domain "corp". The address given with it goes to its own field, apart
        // from the addresses detected on the machine.
        ASSERT_TRUE(request.userInfo().value().isUserSpecifiedValue());
        EXPECT_EQ("bob", str(request.userInfo().value().userSpecified().userName()));
        EXPECT_TRUE(request.userInfo().value().userSpecified().domainName().isNull());
        ASSERT_FALSE(request.userSpecifiedAddress().isNull());
        EXPECT_EQ("10.1.1.1", str(request.userSpecifiedAddress().value()));
    }
    {
        token::GenerateTokenRequest request;
        // Both functions are empty here. With APPLICATION_ONLY no user is looked up, so neither
        // may be called; calling an empty std::function would throw.
        ASSERT_EQ(0, TokenUtil::createTokenRequest(
                         &request, parsed("AuthenticationMode=APPLICATION_ONLY;ApplicationName=a"),
                         "", nullptr, nullptr));
        EXPECT_TRUE(request.userInfo().isNull());
        EXPECT_EQ("a", str(request.appInfo().value().appNameAndKey().appName()));
    }
    // A user type that needs a query, with no query to call.
    token::GenerateTokenRequest request;
    EXPECT_THROW(TokenUtil::createTokenRequest(&request, parsed(""), "", nullptr, directory),
                 std::bad_function_call);
}

TEST(TokenUtilTest, RequestFailuresLeaveTheRequestAsItWas)
{
    Machine machine;
    machine.d_adapters = {"10.0.0.9"};
    const TokenUtil::SystemQueries queries = machine.queries();
    testing_support::InstalledTokenQueries installed(&queries);
    // The result and error number are captured by value, because the function returned lives on in
    // the table after this call has ended. It leaves the name and domain unset, as a failed query
    // may.
    const auto failingLogon = [](int rc, int error) {
        return [rc, error](std::string*, std::string*, int* errorCode) {
            *errorCode = error;
            return rc;
        };
    };
    const auto failingDirectory = [](int rc, int error) {
        return [rc, error](std::string*, const std::string&, int* errorCode) {
            *errorCode = error;
            return rc;
        };
    };
    const AuthOptionsImpl logon = parsed("");
    const AuthOptionsImpl directory =
        parsed("AuthenticationType=DIRECTORY_SERVICE;DirSvcPropertyName=mail");
    const std::string noneOrToken = "Auth type can't be NONE or TOKEN for token generation request";
    // The highest bit set in a query's result selects the error code: bit 26 gives 0x80013, bit 24
    // gives 0x60014, and bit 25 gives 17 for the logon and 18 for the directory. The messages
    // print the result in decimal, so 0x2000005 reads 33554437. The query a row does not need is
    // left empty, so calling it would throw and fail the row.
    const struct {
        const char* d_name;
        AuthOptionsImpl d_options;
        TokenUtil::LogonInfoFunction d_logon;
        TokenUtil::DirectoryPropertyFunction d_directory;
        int d_code;
        std::string d_error;
    } rows[] = {
        {"none", AuthOptionsImpl(), nullptr, nullptr, 0x20002, noneOrToken},
        {"token", tokenOptions(), nullptr, nullptr, 0x20002, noneOrToken},
        {"logon, bit 26", logon, failingLogon(0x4000001, 0), nullptr, 0x80013,
         "getLogonInfo failed, rcode 67108865 errorCode 0\n"},
        {"logon, system failure", logon, failingLogon(0x2000005, 1332), nullptr, 17,
         "getLogonInfo failed, rcode 33554437 errorCode 1332\n"},
        {"directory, bit 24", directory, nullptr, failingDirectory(0x1000006, 0), 0x60014,
         "getDirectoryServiceProperty for mail failed with rcode 16777222 errorCode 0\n"},
        {"directory, bit 26", directory, nullptr, failingDirectory(0x4000001, 0), 0x80013,
         "getDirectoryServiceProperty for mail failed with rcode 67108865 errorCode 0\n"},
        {"directory, system failure", directory, nullptr, failingDirectory(0x2000004, -5), 18,
         "getDirectoryServiceProperty for mail failed with rcode 33554436 errorCode -5\n"},
    };
    for (const auto& row : rows) {
        token::GenerateTokenRequest request;
        request.ipAddress() = "kept";
        const std::string before = printed(request);
        // The hint is a usable address, so a failure here cannot come from the address step.
        EXPECT_EQ(row.d_code, TokenUtil::createTokenRequest(&request, row.d_options, "10.0.0.1",
                                                            row.d_logon, row.d_directory))
            << row.d_name;
        EXPECT_EQ(row.d_code, ErrorUtil::errorInfo()->code) << row.d_name;
        EXPECT_EQ(row.d_error, lastErrorText()) << row.d_name;
        EXPECT_EQ(before, printed(request)) << row.d_name;
    }

    // No local address: the user part already filled is not kept either.
    Machine bare;
    // Installed over the earlier queries, and as the later local it is destroyed before them. This
    // machine still answers the logon query, so only the missing address can make the call below
    // fail, and it does so with code 6.
    const TokenUtil::SystemQueries bareQueries = bare.queries();
    testing_support::InstalledTokenQueries noAddresses(&bareQueries);
    token::GenerateTokenRequest request;
    EXPECT_EQ(6, TokenUtil::createTokenRequest(&request, logon, "127.0.0.1",
                                               bareQueries.d_logonInfo, nullptr));
    EXPECT_TRUE(request.userInfo().isNull());
}

TEST(TokenUtilTest, UsableAddressesAsInetAtonReadsThem)
{
    const std::vector<std::string> texts = {
        "127.0.0.2", "255.255.255.255", "0.0.0.0",  "127.0.0.1", "127.1",   "10.1",
        "0x7f.2",    "012.1.1.1",       "1.2.3.4.5", "256.1.1.1", "abc",     "",
        "4294967295", "0",              "1..2.3",    "10.0.0.1"};
    std::vector<std::string> verdicts;
    ASSERT_TRUE(testing_support::inetAtonVerdicts(texts, &verdicts));
    // The loop pairs text and verdict by index, so a missing verdict has to stop the test before
    // it starts.
    ASSERT_EQ(texts.size(), verdicts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool usable =
            verdicts[i] != "ERR" && verdicts[i] != "0.0.0.0" && verdicts[i] != "127.0.0.1";
        EXPECT_EQ(usable, TokenUtil::isValidIpAddress(texts[i]))
            << "'" << texts[i] << "' reads as " << verdicts[i];
    }
    // The length 10 covers the eight characters of the address, a zero byte and "x". Code that
    // read the text as a C string would stop at the zero byte and accept it, so this checks that
    // the whole length counts.
    EXPECT_FALSE(TokenUtil::isValidIpAddress(std::string("10.0.0.1\0x", 10)));
}

// The lines of `command`'s output.
std::vector<std::string> outputLines(const std::string& command)
{
    std::vector<std::string> lines;
    std::istringstream output(testing_support::runCommand(command));
    for (std::string line; std::getline(output, line);) {
        // Empty lines are dropped, so a command that prints nothing gives an empty list and not
        // one empty entry.
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(TokenUtilTest, TheSystemsOwnAnswers)
{
    // The checks below mean something only if the real queries are in place. This stops the test
    // if another set is still installed.
    ASSERT_EQ(&TokenUtil::defaultSystemQueries(), &TokenUtil::systemQueries());

    // The logon name is the effective user's.
    token::GenerateTokenRequest request;
    const TokenUtil::SystemQueries& queries = TokenUtil::systemQueries();
    const int rc = TokenUtil::createTokenRequest(&request, parsed(""), "", queries.d_logonInfo,
                                                 queries.d_directoryProperty);
    // Code 6 means no local address was found, which depends on the machine and not on the code,
    // so the test is skipped. Any other failure still counts.
    if (rc == 6) {
        GTEST_SKIP() << "this machine has no usable IPv4 address: " << lastErrorText();
    }
    ASSERT_EQ(0, rc) << lastErrorText();
    const std::vector<std::string> user = outputLines("id -un");
    ASSERT_EQ(1u, user.size());
    EXPECT_EQ(user[0], str(request.userInfo().value().logonInfo().userName()));

    // The local addresses: those of the host name and of the interfaces
    // that are up, without the loopback interface, 0.0.0.0 and 127.0.0.1.
    std::set<std::string> expected;
    // getent prints an address once for each socket type, and the host name's address may also
    // belong to an interface; the set folds these repeats together.
    for (const std::string& line :
         outputLines("getent ahostsv4 \"$(hostname)\" | awk '{print $1}'")) {
        expected.insert(line);
    }
    for (const std::string& line :
         outputLines("ip -4 -o addr show up | awk '$2 != \"lo\" {split($4, a, \"/\"); print "
                     "a[1]}'")) {
        expected.insert(line);
    }
    expected.erase("0.0.0.0");
    expected.erase("127.0.0.1");
    std::set<std::string> listed;
    for (const token::AddressInfo& entry : request.addressInfo()) {
        // Expects local addresses only, so an entry of type 2 or 3, added for a remote display,
        // fails here.
        EXPECT_EQ(1, entry.addressType().toBaseValue());
        // The second part of insert's result is false for an address already present. Without this
        // check the set would hide a duplicate from the comparison below, which also ignores
        // order.
        EXPECT_TRUE(listed.insert(std::string(entry.deviceAddress().data(),
                                              entry.deviceAddress().size()))
                        .second);
    }
    EXPECT_EQ(expected, listed);
}

}  // namespace
}  // namespace qvlink::tokenUtilTest
