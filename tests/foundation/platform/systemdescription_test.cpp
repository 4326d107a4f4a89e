// The process's arguments and the operating system's name and version,
// judged by what Python reads of the same process and machine.

#include "foundation/platform/systemdescription.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/judge.h"

namespace {

using qvlink::foundation::platform::OperatingSystemVersion;

TEST(SystemDescriptionTest, ParsesTheStartOfAKernelRelease)
{
    struct Case {
        const char* d_release;
        int d_rc;
        int d_major;
        int d_minor;
    };
    // A release is accepted when it starts with digits, a dot and digits; what follows is ignored,
    // so 10.0x gives 10 and 0. A missing part, a sign or a leading letter is refused, and so is a
    // number too large for an int, such as 99999999999.
    const Case cases[] = {
        {"6.1.0-18-amd64", 0, 6, 1},
        {"5.15.153.1-microsoft-standard-WSL2", 0, 5, 15},
        {"4.19", 0, 4, 19},
        {"3.10-rc1", 0, 3, 10},
        {"10.0x", 0, 10, 0},
        {"", -1, 0, 0},
        {"6", -1, 0, 0},
        {"6.", -1, 0, 0},
        {"6.-1", -1, 0, 0},
        {"-6.1", -1, 0, 0},
        {".1", -1, 0, 0},
        {"v6.1", -1, 0, 0},
        {"99999999999.1", -1, 0, 0},
        {"6.99999999999", -1, 0, 0},
    };
    for (const Case& c : cases) {
        // -7 does not occur as a result in the table, so it shows whether the outputs were
        // written. On failure both must keep it, even for 6.99999999999, where the major number
        // alone would have been readable.
        int major = -7;
        int minor = -7;
        EXPECT_EQ(c.d_rc, qvlink::foundation::platform::parseKernelRelease(c.d_release, &major, &minor))
            << c.d_release;
        EXPECT_EQ(c.d_rc == 0 ? c.d_major : -7, major) << c.d_release;
        EXPECT_EQ(c.d_rc == 0 ? c.d_minor : -7, minor) << c.d_release;
    }
}

TEST(SystemDescriptionTest, TellsTheKernelNameAndVersion)
{
    OperatingSystemVersion version;
    // The function has to overwrite this text with an empty one, not leave the field as the caller
    // had it.
    version.d_servicePack = "left over";
    ASSERT_EQ(0, qvlink::foundation::platform::operatingSystemVersion(&version));
    // Python reads the kernel release by itself and picks the two numbers with a pattern, so the
    // expected text does not depend on the parser under test.
    const std::string expected = testing_support::runPython(
        "import os, re\n"
        "u = os.uname()\n"
        "m = re.match(r'(\\d+)\\.(\\d+)', u.release)\n"
        "print('%s %d %d' % (u.sysname, int(m.group(1)), int(m.group(2))))\n");
    std::ostringstream got;
    // The layout has to match the script's print, including the newline that print adds.
    got << version.d_name << " " << version.d_majorVersion << " " << version.d_minorVersion
        << "\n";
    EXPECT_EQ(expected, got.str());
    EXPECT_EQ("Linux", version.d_name);
    EXPECT_EQ("", version.d_servicePack);
}

// What the process's /proc entry shows; under qemu-user (the 32-bit build)
// the host sees the emulator in front of the program, which the program's
// own view does not show.
std::vector<std::string> argumentsByPython()
{
    // The path names the pid of the calling process, because /proc/self would show Python's own
    // arguments. In cmdline a zero byte ends each argument, so split leaves an empty last piece,
    // which [:-1] removes. Decoding as latin-1 accepts any byte value.
    const std::string output = testing_support::runPython(
        "import os, sys\n"
        "data = open('/proc/" + std::to_string(::getpid()) + "/cmdline', 'rb').read()\n"
        "args = data.split(b'\\0')[:-1]\n"
        "if os.path.basename(args[0]).startswith(b'qemu-'): args = args[1:]\n"
        "for a in args: sys.stdout.write(a.decode('latin-1') + '\\n')\n");
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(SystemDescriptionTest, TellsTheArgumentsOfTheProcess)
{
    // The old entry must be gone afterwards: arguments replace the vector's contents and are not
    // appended to them.
    std::vector<std::string> arguments{"left over"};
    ASSERT_EQ(0, qvlink::foundation::platform::commandLineArguments(&arguments));
    EXPECT_EQ(argumentsByPython(), arguments);
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_FALSE(arguments.empty());
    EXPECT_THAT(arguments[0], testing::HasSubstr("foundation_test"));
}

// A child started by the death-test machinery carries arguments of its own.
TEST(SystemDescriptionDeathTest, TellsTheArgumentsOfAChild)
{
    testing_support::runInChild([] {
        std::vector<std::string> arguments;
        ASSERT_EQ(0, qvlink::foundation::platform::commandLineArguments(&arguments));
        // This runs inside the child, so getpid() in the helper gives the child's pid and both
        // sides describe the same process.
        EXPECT_EQ(argumentsByPython(), arguments);
        // GoogleTest passes this flag to the program it starts for a death test. Finding it shows
        // that the arguments are the child's and not the parent's.
        EXPECT_THAT(arguments,
                    testing::Contains(testing::StartsWith("--gtest_internal_run_death_test=")));
    });
}

}  // namespace
