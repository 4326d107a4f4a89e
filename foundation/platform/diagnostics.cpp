/*
 * Collects what is needed to print a readable stack trace: a check for standard error, the return
 * addresses, the symbolizer command and the program's path. captureReturnAddresses gets the raw
 * frames from backtrace and uses the segments found by findProgramImage to turn program addresses
 * into file-relative ones.
 */
#include "foundation/platform/diagnostics.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace qvlink::foundation::platform {

namespace {

// Holds the address ranges of up to 16 loadable segments, each with an exclusive end.
struct ProgramImage {
    std::uintptr_t loadBias = 0;
    bool found = false;
    std::uintptr_t begin[16] = {};
    std::uintptr_t end[16] = {};
    int segments = 0;
};

// The first object that dl_iterate_phdr reports is the program itself.
int findProgramImage(dl_phdr_info* info, std::size_t, void* data)
{
    auto* image = static_cast<ProgramImage*>(data);
    image->loadBias = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum && image->segments < 16; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            image->begin[image->segments] = info->dlpi_addr + header.p_vaddr;
            image->end[image->segments] = info->dlpi_addr + header.p_vaddr + header.p_memsz;
            ++image->segments;
        }
    }
    image->found = true;
    // A nonzero result stops dl_iterate_phdr, so shared libraries are not visited.
    return 1;
}

}  // namespace

bool hasStandardError()
{
    // F_GETFD fails on a closed descriptor and changes nothing on an open one.
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

int captureReturnAddresses(std::uint64_t* addresses, int maxFrames)
{
    // Frames skipped at the start count towards this limit too.
    constexpr int k_MAX_FRAMES = 128;
    void* frames[k_MAX_FRAMES];
    if (maxFrames <= 0) {
        return 0;
    }
    // The trace starts in our caller. backtrace() may report frames of its
    // own (an interposed wrapper, this function), so look for the return
    // address into the caller rather than skipping a fixed count.
    void* const caller = __builtin_return_address(0);
    const int count = ::backtrace(frames, k_MAX_FRAMES);
    int first = 0;
    while (first < count && frames[first] != caller) {
        ++first;
    }
    // If the caller's address does not appear, only the first frame is dropped, on the assumption
    // that it is this function.
    if (first == count) {
        first = count > 0 ? 1 : 0;
    }
    ProgramImage image;
    ::dl_iterate_phdr(&findProgramImage, &image);
    int stored = 0;
    for (int i = first; i < count && stored < maxFrames; ++i) {
        std::uintptr_t address = reinterpret_cast<std::uintptr_t>(frames[i]);
        for (int s = 0; image.found && s < image.segments; ++s) {
            if (address >= image.begin[s] && address < image.end[s]) {
                // With a load bias of 0x555555554000, address 0x555555555139 becomes 0x1139.
                // Addresses outside the program's segments stay absolute.
                address -= image.loadBias;
                break;
            }
        }
        addresses[stored++] = address;
    }
    return stored;
}

const char* symbolizerCommand()
{
    return "/usr/bin/addr2line -f -C -i -e";
}

std::size_t programPath(char* buffer, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, size - 1);
    if (length <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[length] = '\0';
    return static_cast<std::size_t>(length);
}

}  // namespace qvlink::foundation::platform
