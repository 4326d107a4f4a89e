#ifndef TESTING_PLATFORMSIM_BLOCKSIMULATOR_H
#define TESTING_PLATFORMSIM_BLOCKSIMULATOR_H

// The platform simulator at a fixed port (such as a leased-line remote's
// 8194) on a loopback address of the block that testing/tlscertificates.py
// makes "loopbackblock.pem" for, taken at random; when the port is in use
// there, another address is taken, so that concurrent runs do not collide.
// Also the directory of the test certificates.  A test target that uses it
// links `qv_platformsim` and `qv_tlscertificates`.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TLSCERTIFICATES_SCRIPT
#error "link qv_tlscertificates to use blocksimulator.h"
#endif

namespace testing_support {

// The block of testing/tlscertificates.py: PREFIX1 to PREFIX254.
inline constexpr const char k_LOOPBACK_BLOCK_PREFIX[] = "127.84.0.";
inline constexpr int k_LOOPBACK_BLOCK_SIZE = 254;

// The simulator's exit status when its address and port are in use.
inline constexpr int k_PLATFORMSIM_IN_USE = 4;

// An address of the block, taken at random.
inline std::string randomBlockAddress()
{
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(1, k_LOOPBACK_BLOCK_SIZE);
    return k_LOOPBACK_BLOCK_PREFIX + std::to_string(pick(random));
}

// The directory (with a trailing '/') of the test certificates, made once
// into the working directory; empty when they could not be made.
inline const std::string& testCertificateDirectory()
{
    static const std::string directory = [] {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) {
            return std::string();
        }
        const std::string path = std::string(cwd) + "/tlscertificates";
        int status = -1;
        runCommand(std::string("python3 ") + QV_TLSCERTIFICATES_SCRIPT + " '" + path + "'",
                   &status);
        return status == 0 ? path + "/" : std::string();
    }();
    return directory;
}

// A simulator listening at `port` on an address of the block, with the
// arguments that `arguments` makes for that address (so that they can name
// it); `*address` tells where.  At most 16 addresses are tried; the result
// is not ok() when none could be used (its error() says why).
inline std::unique_ptr<PlatformSimProcess> startAtBlockAddress(
    int port, const std::function<std::vector<std::string>(const std::string&)>& arguments,
    std::string* address)
{
    std::unique_ptr<PlatformSimProcess> sim;
    for (int attempt = 0; attempt < 16; ++attempt) {
        *address = randomBlockAddress();
        std::vector<std::string> words = {"--host", *address, "--port", std::to_string(port)};
        const std::vector<std::string> more = arguments(*address);
        words.insert(words.end(), more.begin(), more.end());
        sim = std::make_unique<PlatformSimProcess>(words);
        if (sim->ok()) {
            break;
        }
        const int status = sim->stop();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != k_PLATFORMSIM_IN_USE) {
            break;
        }
    }
    return sim;
}

// The same with arguments that do not depend on the address.
inline std::unique_ptr<PlatformSimProcess> startAtBlockAddress(
    int port, const std::vector<std::string>& arguments, std::string* address)
{
    return startAtBlockAddress(
        port, [&arguments](const std::string&) { return arguments; }, address);
}

}  // namespace testing_support

#endif
