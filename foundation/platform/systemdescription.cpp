/*
 * Reads the process's arguments from /proc and the kernel's name and version from uname. Each
 * function works on local variables and stores to the caller's result only after the last check
 * has passed. The version query hands the release text to the parser, which can also be called
 * alone.
 */
#include "foundation/platform/systemdescription.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qvlink::foundation::platform {

int commandLineArguments(std::vector<std::string>* result)
{
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Every argument ends with a zero byte.
    std::string contents;
    char chunk[4096];
    // A single read may return only part of the text, so reading goes on until it returns 0.
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            return -1;
        }
        if (count == 0) {
            break;
        }
        contents.append(chunk, std::size_t(count));
    }
    ::close(fd);
    if (contents.empty()) {
        return -1;
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < contents.size()) {
        // Empty arguments are kept: "ls", "" and "-l", each with its zero byte, give three
        // entries. The last zero byte adds no fourth, as `start` then equals the size.
        std::size_t end = contents.find('\0', start);
        if (end == std::string::npos) {
            end = contents.size();
        }
        arguments.emplace_back(contents, start, end - start);
        start = end + 1;
    }
    result->swap(arguments);
    return 0;
}

int parseKernelRelease(const char* release, int* majorVersion, int* minorVersion)
{
    const char* end = release + std::strlen(release);
    int major = 0;
    int minor = 0;
    // from_chars accepts a leading minus, hence the separate tests for '-'. In "6.1.0-18-amd64" it
    // stops at the first dot with 6; "6" alone fails for want of a dot.
    const std::from_chars_result first = std::from_chars(release, end, major);
    if (first.ec != std::errc() || first.ptr == release || release[0] == '-' ||
        first.ptr == end || *first.ptr != '.') {
        return -1;
    }
    const char* next = first.ptr + 1;
    if (next == end || *next == '-') {
        return -1;
    }
    const std::from_chars_result second = std::from_chars(next, end, minor);
    if (second.ec != std::errc() || second.ptr == next) {
        return -1;
    }
    *majorVersion = major;
    *minorVersion = minor;
    return 0;
}

int operatingSystemVersion(OperatingSystemVersion* result)
{
    struct utsname names;
    if (::uname(&names) != 0 || names.sysname[0] == '\0') {
        return -1;
    }
    int major = 0;
    int minor = 0;
    if (parseKernelRelease(names.release, &major, &minor) != 0) {
        return -1;
    }
    result->d_name = names.sysname;
    result->d_majorVersion = major;
    result->d_minorVersion = minor;
    result->d_servicePack.clear();
    return 0;
}

}  // namespace qvlink::foundation::platform
