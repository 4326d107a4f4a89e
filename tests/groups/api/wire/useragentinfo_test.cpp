// The user-agent text: two-level escaping, section and entry order, the
// default entries (injected, and as the running system gives them, judged by
// Python), the DEBUG lines for what is missing, and the masking of secrets
// in the command line.

#include "groups/api/wire/useragentinfo.h"

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace {

using qvlink::api::UserAgentDefaults;
using qvlink::api::UserAgentInfo;

// One add() call as a table row. The name pointers refer to string literals, so a row can be
// copied freely.
struct Added {
    const char* d_section;
    const char* d_key;
    std::string d_value;
};

// Success needs both a zero result and an empty error stream. The checks are EXPECTs, so the text
// is still returned after a failure and the caller's own comparison also reports.
std::string encoded(const UserAgentInfo& info, bool escape)
{
    std::ostringstream out;
    std::ostringstream errors;
    EXPECT_EQ(0, info.encode(out, errors, escape));
    EXPECT_EQ("", errors.str());
    return out.str();
}

// Each call fills a fresh object, so no section or entry carries over from an earlier case, and
// the rows go in exactly in vector order.
std::string encodedEntries(const std::vector<Added>& entries, bool escape)
{
    UserAgentInfo info;
    for (const Added& entry : entries) {
        // add() takes key, value, section, while a row lists the section first. Key and section
        // have the same type, so swapping them would still compile.
        EXPECT_EQ(0, info.add(entry.d_key, entry.d_value, entry.d_section));
    }
    return encoded(info, escape);
}

TEST(UserAgentInfoTest, EscapesEachLevelOnce)
{
    // Each row is encoded twice, with and without escaping. An escape is "?" and two uppercase hex
    // digits of the byte: "%" is 0x25, so "50%" becomes "50?25". Were the outer level to escape
    // that "?" again, the result would be "50?3F25", which is what "once" rules out.
    struct Case {
        std::vector<Added> d_entries;
        const char* d_escaped;
        const char* d_plain;
    };
    const Case cases[] = {
        // Inner value set ":;?%".
        {{{"S", "k", "a;b:c"}}, "S=k:a?3Bb?3Ac", "S=k:a;b:c"},
        {{{"S", "k", "50%"}}, "S=k:50?25", "S=k:50%"},
        {{{"S", "k", "why?"}}, "S=k:why?3F", "S=k:why?"},
        // Inner key set ":;?%"; the outer level leaves the "?" of the
        // sequences alone.
        {{{"S", "p%q", "v"}}, "S=p?25q:v", "S=p%q:v"},
        {{{"S", "a:b;c?", "v"}}, "S=a?3Ab?3Bc?3F:v", "S=a:b;c?:v"},
        // "=" and "&" pass the inner level and are escaped by the outer
        // value set.
        {{{"S", "a=b", "x&y"}}, "S=a?3Db:x?26y", "S=a=b:x&y"},
        // Outer key set "=&?%" on section names; ":" and ";" stay.
        {{{"S=1", "k", "v"}}, "S?3D1=k:v", "S=1=k:v"},
        {{{"a&b?c%d:e;f", "k", "v"}}, "a?26b?3Fc?25d:e;f=k:v", "a&b?c%d:e;f=k:v"},
        // Bytes from 0x80 up are written as they are.
        {{{"S", "k", "\xC3\xA9\xFF"}}, "S=k:\xC3\xA9\xFF", "S=k:\xC3\xA9\xFF"},
        // An empty value: the key and ":" only.
        {{{"OS", "Patch", ""}}, "OS=Patch:", "OS=Patch:"},
    };
    for (const Case& c : cases) {
        // The plain text is the failure message for both comparisons, so a failing row can be told
        // from the others.
        EXPECT_EQ(c.d_escaped, encodedEntries(c.d_entries, true)) << c.d_plain;
        EXPECT_EQ(c.d_plain, encodedEntries(c.d_entries, false)) << c.d_plain;
    }
}

// A section stands where its first entry put it and later entries join it there: adding to B, A, B
// gives B with k1 and k3, then A. A repeated key neither replaces nor merges with the earlier one,
// so all three "k" entries of "S" survive around "j".
TEST(UserAgentInfoTest, KeepsCreationOrderAndRepeatedKeys)
{
    struct Case {
        std::vector<Added> d_entries;
        const char* d_text;
    };
    const Case cases[] = {
        {{{"OS", "Name", "x"}, {"UserAgent", "Pid", "1"}}, "OS=Name:x&UserAgent=Pid:1"},
        {{{"B", "k1", "v1"}, {"A", "k2", "v2"}, {"B", "k3", "v3"}},
         "B=k1:v1;k3:v3&A=k2:v2"},
        {{{"S", "k", "1"}, {"S", "k", "2"}, {"S", "j", "3"}, {"S", "k", "4"}},
         "S=k:1;k:2;j:3;k:4"},
        // A section name that is the prefix of another is a section of its
        // own.
        {{{"OSX", "a", "1"}, {"OS", "b", "2"}, {"OSX", "c", "3"}}, "OSX=a:1;c:3&OS=b:2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_text, encodedEntries(c.d_entries, true));
    }
}

// Fixed values keep the expected texts independent of the machine. The service pack is left unset,
// which is why the text made from these ends in a bare "Patch:".
UserAgentDefaults exampleDefaults()
{
    UserAgentDefaults defaults;
    defaults.d_processId = 4711;
    defaults.d_processName = "C:\\app\\x.exe";
    defaults.d_arguments = {"C:\\app\\x.exe"};
    defaults.d_hostName = "h1";
    // The name and version count only with this flag set; without it the whole OS section is left
    // out and a line is logged.
    defaults.d_hasOperatingSystem = true;
    defaults.d_operatingSystem.d_name = "Windows";
    defaults.d_operatingSystem.d_majorVersion = 6;
    defaults.d_operatingSystem.d_minorVersion = 2;
    return defaults;
}

TEST(UserAgentInfoTest, WritesTheDefaultEntriesInOrder)
{
    UserAgentInfo info;
    // Adding an entry first shows that the defaults join an existing "UserAgent" section behind
    // what it already holds, instead of opening a second one.
    info.add("k", "v", "UserAgent");
    info.addDefaults(exampleDefaults());
    EXPECT_EQ("UserAgent=k:v;Pid:4711;Pname:C?3A\\app\\x.exe;CmdLine:C?3A\\app\\x.exe;"
              "Hostname:h1&OS=Name:Windows;Version:6.2;Patch:",
              encoded(info, true));

    // The process id and host name carry over from the copy; the rest is replaced. The command
    // line here also shows that masking applies within addDefaults, not just when
    // maskedCommandLine is called directly.
    UserAgentDefaults linux = exampleDefaults();
    linux.d_processName = "/opt/app/x";
    linux.d_arguments = {"/opt/app/x", "-s", "//kvr/mktdata", "-password", "hunter2"};
    linux.d_operatingSystem.d_name = "Linux";
    linux.d_operatingSystem.d_majorVersion = 6;
    linux.d_operatingSystem.d_minorVersion = 12;
    // The ";" would read as an entry separator if written plainly, so it has to come out as "?3B".
    linux.d_operatingSystem.d_servicePack = "sp;1";
    UserAgentInfo other;
    other.addDefaults(linux);
    EXPECT_EQ("UserAgent=Pid:4711;Pname:/opt/app/x;CmdLine:/opt/app/x -s //kvr/mktdata "
              "-password ****;Hostname:h1&OS=Name:Linux;Version:6.12;Patch:sp?3B1",
              encoded(other, true));
}

// Calls the masking directly, so no escaping is mixed in and "=" stays visible. Secret words match
// in any letter case and inside longer names, as in "-SecretFile". The hidden value is either
// everything after the first "=", so "a=b" goes as a whole, or the next argument. The mask has
// four asterisks whatever the value's length, even for an empty one, and an option at the end with
// nothing after it is left alone.
TEST(UserAgentInfoTest, MasksTheValuesOfSecretOptions)
{
    struct Case {
        std::vector<std::string> d_arguments;
        const char* d_text;
    };
    const Case cases[] = {
        {{}, ""},
        {{"prog"}, "prog"},
        {{"prog", "-ip", "localhost", "-p", "8194"}, "prog -ip localhost -p 8194"},
        {{"prog", "-tls-client-credentials-password", "s3cret", "-p", "8194"},
         "prog -tls-client-credentials-password **** -p 8194"},
        {{"prog", "--password=abc", "next"}, "prog --password=**** next"},
        {{"prog", "-PWD", "x"}, "prog -PWD ****"},
        {{"prog", "--Api-Key=a=b"}, "prog --Api-Key=****"},
        {{"prog", "-SecretFile", "f", "g"}, "prog -SecretFile **** g"},
        {{"prog", "--access-TOKEN", "t", "--keystore", "k"},
         "prog --access-TOKEN **** --keystore ****"},
        // The value is masked even when it looks like an option.
        {{"prog", "-password", "-x"}, "prog -password ****"},
        {{"prog", "-token"}, "prog -token"},
        {{"prog", "-password="}, "prog -password=****"},
        {{"prog", "token=xyz", "user=bob"}, "prog token=**** user=bob"},
        // A plain word names no option; the program is kept as it is.
        {{"prog", "password", "x"}, "prog password x"},
        {{"/opt/keys/token", "-s", "a=b"}, "/opt/keys/token -s a=b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_text, UserAgentInfo::maskedCommandLine(c.d_arguments)) << c.d_text;
    }
}

TEST(UserAgentInfoTest, TakesItsMemoryFromItsAllocator)
{
    // Declared outside the inner block so that it outlives the object and can be asked for its
    // balance after the destructor has run.
    testing_support::CountingAllocator allocator;
    {
        UserAgentInfo info(&allocator);
        // Index 0 is even, so the section called "the second one" is created first and must open
        // the encoded text. The strings are long so that storing them needs allocated memory.
        for (int i = 0; i < 20; ++i) {
            info.add("a rather long key to leave the short-string buffer",
                     "a rather long value to leave the short-string buffer",
                     i % 2 ? "a rather long section name, the first one"
                           : "a rather long section name, the second one");
        }
        EXPECT_GT(allocator.allocations(), 0u);
        EXPECT_THAT(encoded(info, true),
                    testing::StartsWith("a rather long section name, the second one=a rather"));
    }
    // Valid only after the block has ended: everything the object took must have been given back
    // by then.
    EXPECT_EQ(0u, allocator.outstanding());
}

// ---- the system's own values ----

TEST(UserAgentInfoTest, CollectsTheFactsOfTheRunningProcess)
{
    const UserAgentDefaults defaults = UserAgentDefaults::collect();
    // The script prints one fact per line, and the reads below must follow the same order. This
    // process's id is pasted in because the interpreter's own would describe the wrong process.
    // Each argument in cmdline ends with a zero byte, so splitting leaves an empty last piece,
    // which [:-1] drops. The version keeps the first two numbers: a release "6.12.3" gives "6.12".
    const std::string script =
        "import os, re, socket\n"
        "pid = " + std::to_string(::getpid()) + "\n"
        "print(pid)\n"
        "exe = os.readlink('/proc/%d/exe' % pid)\n"
        "args = open('/proc/%d/cmdline' % pid, 'rb').read().split(b'\\0')[:-1]\n"
        // Under qemu-user (the 32-bit build) the host sees the emulator in
        // front of the program.
        "if os.path.basename(exe).startswith('qemu-'):\n"
        "    args = args[1:]\n"
        "    exe = os.path.realpath(args[0]).decode('utf-8', 'replace')\n"
        "print(exe)\n"
        "print(len(args))\n"
        "for a in args: print(a.decode('utf-8', 'replace'))\n"
        "print(socket.gethostname())\n"
        "u = os.uname()\n"
        "m = re.match(r'(\\d+)\\.(\\d+)', u.release)\n"
        "print(u.sysname)\n"
        "print('%d.%d' % (int(m.group(1)), int(m.group(2))))\n";
    std::string output;
    // Stops the test here on failure, since the parsing below relies on complete output.
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream lines(output);
    std::string pid, exe, count, host, sysname, version;
    std::getline(lines, pid);
    std::getline(lines, exe);
    std::getline(lines, count);
    // The count line tells how many of the following lines are arguments; without it the host name
    // could not be told from another argument.
    std::vector<std::string> arguments(std::stoul(count));
    for (std::string& argument : arguments) {
        std::getline(lines, argument);
    }
    std::getline(lines, host);
    std::getline(lines, sysname);
    std::getline(lines, version);

    EXPECT_EQ(pid, std::to_string(defaults.d_processId));
    EXPECT_EQ(exe, defaults.d_processName);
    EXPECT_EQ(arguments, defaults.d_arguments);
    EXPECT_EQ(host, defaults.d_hostName);
    ASSERT_TRUE(defaults.d_hasOperatingSystem);
    EXPECT_EQ("Linux", sysname);
    EXPECT_EQ(sysname, defaults.d_operatingSystem.d_name);
    EXPECT_EQ(version, std::to_string(defaults.d_operatingSystem.d_majorVersion) + "." +
                           std::to_string(defaults.d_operatingSystem.d_minorVersion));
    EXPECT_EQ("", defaults.d_operatingSystem.d_servicePack);

    UserAgentInfo info;
    // Without an argument the defaults come from the running system, so the text is checked
    // against Python's pid and version. The command line is checked for presence only.
    info.addDefaults();
    const std::string text = encoded(info, true);
    EXPECT_THAT(text, testing::StartsWith("UserAgent=Pid:" + pid + ";Pname:"));
    EXPECT_THAT(text, testing::HasSubstr(";CmdLine:"));
    EXPECT_THAT(text, testing::EndsWith("&OS=Name:Linux;Version:" + version + ";Patch:"));
}

// ---- DEBUG lines for what the system does not tell ----

TEST(UserAgentInfoDeathTest, LeavesOutWhatItCannotObtainAndLogsIt)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log(160);
        testing_support::LogRecordingObserver* observer = &log.observer();

        // Only the process id is set, so the other four facts count as missing. Each yields one
        // line, in the order its entry would have been written, and no empty "OS" section appears.
        UserAgentDefaults missing;
        missing.d_processId = 12;
        UserAgentInfo info;
        info.addDefaults(missing);
        EXPECT_EQ("UserAgent=Pid:12", encoded(info, true));
        EXPECT_THAT(
            observer->lines(),
            testing::ElementsAre("UserAgentInfo::addDefaults|160|Failed to get Process Name",
                                 "UserAgentInfo::addDefaults|160|Failed to get CommandLine",
                                 "UserAgentInfo::addDefaults|160|Failed to get local host name",
                                 "UserAgentInfo::addDefaults|160|Failed to get OS information"));

        // Everything there: nothing logged.
        UserAgentInfo complete;
        complete.addDefaults(exampleDefaults());
        // The four lines from the first call are still recorded, so an unchanged count means the
        // complete defaults added none.
        EXPECT_EQ(4u, observer->lines().size());
    });
}

}  // namespace
