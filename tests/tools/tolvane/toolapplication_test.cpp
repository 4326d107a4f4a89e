// The command line and the session options built from it: parse failures
// (texts, streams, order and exit status), ports as glibc's strtol reads
// them, authentication values, comma splitting, TLS material, and the
// leased-line road through the real table and through a fake one.

#include "tools/tolvane/toolapplication.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "src/capi/capi.h"
#include "src/capi/functiontable.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "tests/tools/tolvane/programrun.h"
#include "tools/tolvane/functiontableaccess.h"
#include "tools/tolvane/usage.h"
#include "tools/tolvane/wrappers.h"

namespace qvlink::tolvane::toolApplicationTest {
namespace {

using programRunTest::ProgramRun;
using programRunTest::runBuiltProgram;

// Feeds command lines to the parser in memory or to the built program, then compares the streams,
// the parsed members and the resulting session options with fixed expectations. Two tests share
// one table of rejected command lines: the first merges both streams to see their order, the
// second runs the program to see each stream and the exit status. The option tests parse first and
// only then call a setup method, which works from what the parse stored. The last test puts a
// partly faked function table in place and counts calls in globals of this namespace. Expected
// usage text comes from printUsage itself, so rewording it needs no change here.
std::string usageText()
{
    std::ostringstream out;
    printUsage(out);
    return out.str();
}

// Parses `arguments` (after a program name) writing both streams into one.
bool parseInto(ToolApplication* application, const std::vector<std::string>& arguments)
{
    // The vector borrows pointers from `arguments`. Callers often pass a temporary list that is
    // gone once the call ends, so whatever the application keeps for later checks has to be its
    // own copy of the text.
    std::vector<const char*> argv = {"Tolvane_64"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    // No null pointer is added after the last argument, unlike the argv given to main, so the
    // count is the only bound on reading this array.
    return application->parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// One rejected command line and what it must print. `err` is the complete error text, and it is
// empty where the usage alone is the answer.
struct ParseFailure {
    std::vector<std::string> arguments;
    bool usageOnStdout;
    std::string err;
    bool errFirst;  // the error text comes before the usage
};

// Built on first use and shared by both parse-failure tests, so a new row is checked in process
// and through the program alike. A row needs at least one argument, because the tests label their
// failures with arguments[0].
const std::vector<ParseFailure>& parseFailures()
{
    // An option left without its value is itself reported as unexpected: in "-ip h -p" the host is
    // consumed and "-p" remains. The port " 8194" is refused despite reading as 8194 numerically,
    // so the spelling counts. Manual values need exactly three pieces, and a trailing comma adds
    // none: "a,," gives only "a" and "". The two incompatibility rows cover both orders of the
    // options.
    static const std::vector<ParseFailure> rows = {
        {{"-ip", "h", "-p"}, true, "\nUnexpected option: '-p'\n\n", false},
        {{"-bogus"}, true, "\nUnexpected option: '-bogus'\n\n", false},
        {{"-P", "1"}, true, "\nUnexpected option: '-P'\n\n", false},
        // Takes no value: the next argument is the next option.
        {{"-read-certificate-files", "x.p12"}, true, "\nUnexpected option: 'x.p12'\n\n", false},
        {{"-qlx-over-leased-line", "8195"}, true, "Invalid QLX port: 8195\n\n", true},
        {{"-qlx-over-leased-line", " 8194"}, true, "Invalid QLX port:  8194\n\n", true},
        {{"-auth", "manual=a,b"}, true, "Invalid auth option: manual=a,b\n", true},
        {{"-auth", "manual=a,b,c,d"}, true, "Invalid auth option: manual=a,b,c,d\n", true},
        {{"-auth", "manual=a,,"}, true, "Invalid auth option: manual=a,,\n", true},
        {{"-auth", "foo"}, true, "", false},
        {{"-auth", ""}, true, "", false},
        {{"-qlx-over-leased-line", "8194", "-p", "1"}, true,
         "\n -qlx-over-leased-line is incompatible with -p and/or -ip\n\n", false},
        {{"-ip", "h", "-qlx-over-leased-line", "8196"}, true,
         "\n -qlx-over-leased-line is incompatible with -p and/or -ip\n\n", false},
    };
    return rows;
}

TEST(TolvaneCommandLine, ParseFailuresInProcessInOrder)
{
    const std::string usage = usageText();
    for (const ParseFailure& row : parseFailures()) {
        std::ostringstream both;
        // One stream serves as both output and error, which is what makes the order of usage and
        // error text visible; with two streams it would be lost.
        ToolApplication application(both, both);
        EXPECT_FALSE(parseInto(&application, row.arguments)) << row.arguments[0];
        // For port 8195 this expects "Invalid QLX port: 8195" and a blank line, then the usage;
        // for "-bogus" it expects the usage first and the error after it.
        const std::string expected = row.errFirst ? row.err + usage : usage + row.err;
        EXPECT_EQ(both.str(), expected) << row.arguments[0] << " " << row.arguments.back();
    }
}

// Runs the same rows through the real executable. Standard output must hold the usage and nothing
// else, so an error text sent to the wrong stream fails here although the merged comparison above
// would accept it.
TEST(TolvaneCommandLine, ParseFailuresOfTheProgramExitWithOne)
{
    const std::string usage = usageText();
    testing_support::TemporaryDirectory folder;
    for (const ParseFailure& row : parseFailures()) {
        const ProgramRun run = runBuiltProgram(folder.path(), row.arguments);
        EXPECT_EQ(run.exitStatus, 1) << row.arguments[0];
        EXPECT_EQ(run.out, usage) << row.arguments[0];
        EXPECT_EQ(run.err, row.err) << row.arguments[0];
    }
    // Nothing was written.
    EXPECT_EQ(testing_support::runCommand("ls -A '" + folder.path() + "'"), "");
}

// Each block parses with a fresh application, so values from one command line cannot pass for
// defaults in the next. The stream is shared by all blocks and checked once at the end: an
// accepted command line prints nothing.
TEST(TolvaneCommandLine, DefaultsAndAcceptedForms)
{
    std::ostringstream both;
    {
        ToolApplication application(both, both);
        ASSERT_TRUE(parseInto(&application, {"-s", "//a/b"}));
        EXPECT_EQ(application.d_service, "//a/b");
        EXPECT_EQ(application.d_port, 8194);
        EXPECT_EQ(application.d_host, "");
        EXPECT_EQ(application.d_outputFile, "schema.xsd");
        EXPECT_EQ(application.d_authOptions, "AuthenticationType=OS_LOGON");
        EXPECT_FALSE(application.d_leasedLineMode);
        EXPECT_FALSE(application.d_readCertificateFiles);
    }
    {
        // An empty host is no host: leased-line mode accepts it.
        ToolApplication application(both, both);
        ASSERT_TRUE(parseInto(&application, {"-ip", "", "-qlx-over-leased-line", "8196"}));
        EXPECT_TRUE(application.d_leasedLineMode);
        EXPECT_EQ(application.d_leasedLinePort, 8196);
    }
    {
        // A value is taken whatever it looks like; later options win.
        ToolApplication application(both, both);
        // "-file" consumes the first "-s" as its value, so the second "-s" is the option and takes
        // "//x/y", which "//z/w" then replaces. The final "-p" is consumed as the password, which
        // is why the port keeps its default of 8194.
        ASSERT_TRUE(parseInto(&application, {"-file", "-s", "-s", "//x/y", "-s", "//z/w",
                                             "-tls-client-credentials-password", "-p"}));
        EXPECT_EQ(application.d_outputFile, "-s");
        EXPECT_EQ(application.d_service, "//z/w");
        EXPECT_EQ(application.d_clientCredentialsPassword, "-p");
        EXPECT_EQ(application.d_port, 8194);
    }
    EXPECT_EQ(both.str(), "");
}

// The expected values come from the C library at run time, called from Python, rather than from
// numbers typed here. A few fixed values at the end check parsePort without relying on that
// script.
TEST(TolvaneCommandLine, PortsAsGlibcStrtolReadsThemClampedTo32Bits)
{
    const std::vector<std::string> inputs = {"81x", "abc", "70000", "99999999999",
                                             "-99999999999", " \t+42", "-5", "", "0x10",
                                             "2147483648", "-2147483649", "65535"};
    std::string script =
        "import ctypes\n"
        "libc = ctypes.CDLL('libc.so.6')\n"
        "libc.strtol.restype = ctypes.c_long\n"
        "libc.strtol.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]\n"
        "for text in [";
    for (const std::string& input : inputs) {
        // Each input is pasted raw between single quotes, so a new one must not contain a quote, a
        // backslash or a line break. The tab in the "+42" input is already a real tab character at
        // this point and passes through unchanged.
        script += "'" + input + "',";
    }
    // The clamp works on the wide value: 2147483648 becomes 2147483647 and -2147483649 becomes
    // -2147483648. One number is printed per input, in input order.
    script +=
        "]:\n"
        "    value = libc.strtol(text.encode(), None, 10)\n"
        "    print(max(-2**31, min(2**31 - 1, value)))\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream judged(output);
    // Walks the inputs in the order the script printed them, so the two lists stay paired.
    // Stopping at the first missing number keeps later inputs from being compared with a stale
    // value.
    for (const std::string& input : inputs) {
        long long expected = 0;
        ASSERT_TRUE(judged >> expected) << input;
        EXPECT_EQ(parsePort(input.c_str()), expected) << "'" << input << "'";
    }
    EXPECT_EQ(parsePort("99999999999"), 2147483647);
    EXPECT_EQ(parsePort("81x"), 81);
    EXPECT_EQ(parsePort("abc"), 0);
}

// The message shows the port as parsed, while the server address holds an unsigned short, so the
// two can differ for the same argument.
TEST(TolvaneCommandLine, PortPrintedWholeButItsLow16BitsGoToTheServerAddress)
{
    struct Row {
        const char* argument;
        const char* printed;
        unsigned short server;
    };
    // 70000 - 65536 leaves 4464. 99999999999 is first clamped to 2147483647, whose low 16 bits are
    // all ones, giving 65535, and -1 gives 65535 in the same way. 81 fits and stays as it is.
    for (const Row& row : {Row{"70000", "70000", 4464}, Row{"81x", "81", 81},
                           Row{"99999999999", "2147483647", 65535},
                           Row{"-1", "-1", 65535}}) {
        std::ostringstream out;
        std::ostringstream err;
        ToolApplication application(out, err);
        // "none" replaces the default logon authentication, which is why the authentication
        // options are expected to be empty further down.
        ASSERT_TRUE(parseInto(&application, {"-p", row.argument, "-auth", "none"}));
        SessionOptions options;
        ASSERT_TRUE(application.setupSessionOptions(options.handle()));
        EXPECT_EQ(out.str(), std::string("Connecting to port ") + row.printed + " on localhost\n");
        EXPECT_EQ(err.str(), "");
        // The count is asserted before index 0 is read, so `host` is compared only when an address
        // was really stored.
        ASSERT_EQ(qvlink_SessionOptions_numServerAddresses(options.handle()), 1);
        const char* host = nullptr;
        unsigned short port = 0;
        ASSERT_EQ(qvlink_SessionOptions_getServerAddress(options.handle(), &host, &port, 0), 0);
        EXPECT_STREQ(host, "localhost");
        EXPECT_EQ(port, row.server) << row.argument;
        EXPECT_STREQ(qvlink_SessionOptions_authenticationOptions(options.handle()), "");
        EXPECT_EQ(qvlink_SessionOptions_autoRestartOnDisconnection(options.handle()), 1);
    }
}

// Checks how each authentication value becomes an option string, and that the address and user of
// the manual form are kept in members of their own.
TEST(TolvaneCommandLine, AuthenticationValues)
{
    // These prefixes end at the application name, and the rows append the name exactly as given.
    // "app=" therefore yields the bare prefix and is accepted at this stage, and "a b" keeps its
    // space.
    const std::string app =
        "AuthenticationMode=APPLICATION_ONLY;ApplicationAuthenticationType=APPNAME_AND_KEY;"
        "ApplicationName=";
    const std::string userApp =
        "AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=OS_LOGON;"
        "ApplicationAuthenticationType=APPNAME_AND_KEY;ApplicationName=";
    const std::string manual =
        "AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;"
        "ApplicationAuthenticationType=APPNAME_AND_KEY;ApplicationName=";
    const std::string dir = "AuthenticationType=DIRECTORY_SERVICE;DirSvcPropertyName=";
    struct Row {
        std::vector<std::string> arguments;
        std::string authOptions;
        bool manualMode;
        std::string ip;
        std::string user;
    };
    // In "manual=,, x" the first two pieces are empty and the third keeps its leading blank, so
    // nothing is trimmed. "manual=a,b,c," still counts three pieces, since the last comma has no
    // text after it. With two -auth options the later one decides the string, as "none" followed
    // by "user" shows.
    const std::vector<Row> rows = {
        {{"-auth", "none"}, "", false, "", ""},
        {{"-auth", "none", "-auth", "user"}, "AuthenticationType=OS_LOGON", false, "", ""},
        {{"-auth", "app=myapp"}, app + "myapp", false, "", ""},
        {{"-auth", "app="}, app, false, "", ""},
        {{"-auth", "userapp=a b"}, userApp + "a b", false, "", ""},
        {{"-auth", "dir=mail"}, dir + "mail", false, "", ""},
        {{"-auth", "manual=app,10.0.0.1,jdoe"}, manual + "app", true, "10.0.0.1", "jdoe"},
        {{"-auth", "manual=a,b,c,"}, manual + "a", true, "b", "c"},
        {{"-auth", "manual=,, x"}, manual, true, "", " x"},
        // Manual mode ends with the next -auth; the manual parts stay.
        {{"-auth", "manual=app,10.0.0.1,jdoe", "-auth", "user"},
         "AuthenticationType=OS_LOGON", false, "10.0.0.1", "jdoe"},
    };
    for (const Row& row : rows) {
        std::ostringstream both;
        ToolApplication application(both, both);
        ASSERT_TRUE(parseInto(&application, row.arguments)) << row.arguments[1];
        EXPECT_EQ(application.d_authOptions, row.authOptions) << row.arguments[1];
        EXPECT_EQ(application.d_manualMode, row.manualMode) << row.arguments[1];
        EXPECT_EQ(application.d_manualIpAddress, row.ip) << row.arguments[1];
        EXPECT_EQ(application.d_manualUser, row.user) << row.arguments[1];
        EXPECT_EQ(both.str(), "");
    }
}

// Every comma closes a piece, empty or not, and text after the last comma adds one more only if
// there is any. So "a,,b" has two closed pieces plus "b", "," has one empty piece, and the empty
// text has none. The rule of three for manual values rests on this.
TEST(TolvaneCommandLine, SplitOnComma)
{
    using Parts = std::vector<std::string>;
    const std::vector<std::pair<std::string, Parts>> rows = {
        {"a,,b", {"a", "", "b"}}, {",a", {"", "a"}},      {"a,", {"a"}},
        {"", {}},                 {",", {""}},            {"a,b,c,", {"a", "b", "c"}},
        {" a , b", {" a ", " b"}}, {"a,,", {"a", ""}},
    };
    for (const auto& [text, parts] : rows) {
        EXPECT_EQ(splitOnComma(text), parts) << "'" << text << "'";
    }
}

TEST(TolvaneCommandLine, TlsMaterial)
{
    testing_support::TemporaryDirectory folder;
    const std::string credentials = folder.file("client.p12");
    const std::string trust = folder.file("trust.p7");
    // The length is given because the content starts with a zero byte, which would otherwise end
    // the string at once. The later "Read 5 bytes" line thus shows that the size is not taken from
    // a terminator.
    testing_support::writeWholeFile(credentials, std::string("\0\1\2\3\4", 5));
    testing_support::writeWholeFile(trust, "abc");
    // These two paths are only named, not created, so opening them has to fail.
    const std::string missing = folder.file("missing.p12");
    const std::string alsoMissing = folder.file("missing.p7");

    struct Row {
        std::vector<std::string> arguments;
        bool result;
        std::string out;
        std::string err;
    };
    const std::string connecting = "Connecting to port 8194 on localhost\n";
    // The connecting line comes last and only on success, so a failing row stops at the message of
    // the step before it. With good credentials and a missing trust file, the output still reports
    // the 5 bytes read, and the error names the trust file.
    const std::vector<Row> rows = {
        // One file alone: no TLS.
        {{"-tls-client-credentials", credentials}, true, connecting, ""},
        {{"-tls-trust-material", trust}, true, connecting, ""},
        // Named files are not opened here.
        {{"-tls-client-credentials", missing, "-tls-trust-material", alsoMissing}, true,
         "TlsOptions enabled\n" + connecting, ""},
        {{"-tls-client-credentials", credentials, "-tls-trust-material", trust,
          "-read-certificate-files"},
         true,
         "TlsOptions enabled\nRead 5 bytes from " + credentials + "\nRead 3 bytes from " + trust +
             "\n" + connecting,
         ""},
        // The credentials fail: the trust file is not read.
        {{"-read-certificate-files", "-tls-client-credentials", missing, "-tls-trust-material",
          alsoMissing},
         false, "TlsOptions enabled\n", "Failed to read file from " + missing + "\n"},
        {{"-read-certificate-files", "-tls-client-credentials", credentials,
          "-tls-trust-material", alsoMissing},
         false, "TlsOptions enabled\nRead 5 bytes from " + credentials + "\n",
         "Failed to read file from " + alsoMissing + "\n"},
        // A folder opens but does not read.
        {{"-read-certificate-files", "-tls-client-credentials", folder.path(),
          "-tls-trust-material", trust},
         false, "TlsOptions enabled\n", "Failed to read file from " + folder.path() + "\n"},
    };
    for (const Row& row : rows) {
        std::ostringstream out;
        std::ostringstream err;
        ToolApplication application(out, err);
        ASSERT_TRUE(parseInto(&application, row.arguments));
        SessionOptions options;
        EXPECT_EQ(application.setupSessionOptions(options.handle()), row.result)
            << row.arguments[1];
        EXPECT_EQ(out.str(), row.out) << row.arguments[1];
        EXPECT_EQ(err.str(), row.err) << row.arguments[1];
    }
}

TEST(TolvaneCommandLine, LeasedLineRunsOfTheProgram)
{
    testing_support::TemporaryDirectory folder;
    const ProgramRun withTls =
        runBuiltProgram(folder.path(), {"-qlx-over-leased-line", "8194", "-tls-client-credentials",
                                   "c.p12", "-tls-trust-material", "t.p7", "-auth", "none"});
    EXPECT_EQ(withTls.exitStatus, 1);
    EXPECT_EQ(withTls.out, "");
    EXPECT_EQ(withTls.err,
              "Tolvane Exception!!! No configuration hosts: set QVLINK_QLX_CONFIG_HOSTS\n");

    // Credentials without trust material are an error on this road, whereas the ordinary one goes
    // on without TLS. The message has no newline at its end, and the exact comparison keeps it
    // that way.
    const ProgramRun withoutTrust = runBuiltProgram(
        folder.path(), {"-qlx-over-leased-line", "8196", "-tls-client-credentials", "c.p12"});
    EXPECT_EQ(withoutTrust.exitStatus, 1);
    EXPECT_EQ(withoutTrust.out, "");
    EXPECT_EQ(withoutTrust.err, "QLX connections require TLS parameters");
}

// A fake leased-line configuration: fills two servers. TLS options made and
// destroyed are counted through the real functions.
int g_tlsMade = 0;
int g_tlsDestroyed = 0;
// The options passed to the fake, kept for an address comparison and not dereferenced afterwards.
qvlink_SessionOptions* g_filled = nullptr;
int g_remote = 0;

// Its parameters must match the table entry it replaces, because the entry is stored as a generic
// function pointer and the compiler cannot check the match. Returning 0 reports success.
int fakeGetOptionsForLeasedLines(qvlink_SessionOptions* options, const qvlink_TlsOptions*,
                                 int remote)
{
    g_filled = options;
    g_remote = remote;
    // The last argument is the index. Filling 0 and then 1 gives the two addresses the test later
    // reads back in that order.
    qvlink_SessionOptions_setServerAddress(options, "lease-a.example", 8194, 0);
    qvlink_SessionOptions_setServerAddress(options, "lease-b.example", 8196, 1);
    return 0;
}

qvlink_TlsOptions* countingCreate()
{
    ++g_tlsMade;
    return qvlink_TlsOptions_create();
}

qvlink_TlsOptions* countingCreateFromFiles(const char* credentials, const char* password,
                                           const char* trust)
{
    ++g_tlsMade;
    return qvlink_TlsOptions_createFromFiles(credentials, password, trust);
}

// Counts each call whatever pointer it gets, so a destroy without a matching create would upset
// the balance the test checks.
void countingDestroy(qvlink_TlsOptions* options)
{
    ++g_tlsDestroyed;
    qvlink_TlsOptions_destroy(options);
}

TEST(TolvaneCommandLine, LeasedLineOptionsThroughAFakeConfiguration)
{
    std::array<qvlink_FunctionEntry, qvlink::FunctionTable::k_NUM_ENTRIES> entries;
    // Starts from a copy of the whole real table, so entries not replaced below still reach the
    // library, and the real table itself stays unchanged.
    std::memcpy(entries.data(), g_qvlinkFunctionEntries, sizeof entries);
    // The numbers are positions in the function table. If its layout changes, these four must
    // change with it, or the fakes would be called in place of unrelated functions.
    entries[73] = reinterpret_cast<qvlink_FunctionEntry>(&fakeGetOptionsForLeasedLines);
    entries[62] = reinterpret_cast<qvlink_FunctionEntry>(&countingCreate);
    entries[58] = reinterpret_cast<qvlink_FunctionEntry>(&countingCreateFromFiles);
    entries[65] = reinterpret_cast<qvlink_FunctionEntry>(&countingDestroy);
    // Locals are destroyed in reverse order: the options and the application go before this
    // object, and this object goes before the entries it points at. Moving the declarations would
    // break that.
    const ScopedFunctionTable table({entries.data(), g_qvlinkFunctionTableSize});

    std::ostringstream out;
    std::ostringstream err;
    ToolApplication application(out, err);
    ASSERT_TRUE(parseInto(&application, {"-qlx-over-leased-line", "8196", "-auth", "app=lease",
                                         "-tls-client-credentials", "c.p12",
                                         "-tls-trust-material", "t.p7"}));
    SessionOptions options;
    ASSERT_TRUE(application.setupLeasedLineSessionOptions(options.handle()));

    EXPECT_EQ(g_remote, 8196);
    EXPECT_NE(g_filled, options.handle());  // filled new options, copied over
    ASSERT_EQ(qvlink_SessionOptions_numServerAddresses(options.handle()), 2);
    const char* host = nullptr;
    unsigned short port = 0;
    ASSERT_EQ(qvlink_SessionOptions_getServerAddress(options.handle(), &host, &port, 0), 0);
    EXPECT_STREQ(host, "lease-a.example");
    EXPECT_EQ(port, 8194);
    ASSERT_EQ(qvlink_SessionOptions_getServerAddress(options.handle(), &host, &port, 1), 0);
    EXPECT_STREQ(host, "lease-b.example");
    EXPECT_EQ(port, 8196);
    // The fake sets no authentication options, so the text found here must come from the
    // application, which parsed it from "app=lease".
    EXPECT_EQ(std::string(qvlink_SessionOptions_authenticationOptions(options.handle())),
              application.d_authOptions);
    // Without this check the equality below would also hold at zero against zero, when the fakes
    // were not called at all.
    EXPECT_GT(g_tlsMade, 0);
    EXPECT_EQ(g_tlsDestroyed, g_tlsMade);
    // Unlike the ordinary road, this one prints no connecting line, even on success.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace qvlink::tolvane::toolApplicationTest
