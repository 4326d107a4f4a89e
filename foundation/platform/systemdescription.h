#ifndef FOUNDATION_PLATFORM_SYSTEMDESCRIPTION_H
#define FOUNDATION_PLATFORM_SYSTEMDESCRIPTION_H

// How the process and the machine describe themselves to a server: the
// arguments the process was started with and the operating system's name
// and version.
//
// On Linux the arguments are those of /proc/self/cmdline, and the operating
// system is the kernel: its name ("Linux") and the major and minor numbers
// at the start of its release ("6.1" of "6.1.0-18-amd64"). Linux has no
// service packs: the service-pack text is always empty.

#include <string>
#include <vector>

namespace qvlink::foundation::platform {

// Stores the process's arguments in order, the program first: 0, or -1
// when they cannot be read (`*result` is then unchanged).
int commandLineArguments(std::vector<std::string>* result);

struct OperatingSystemVersion {
    std::string d_name;
    int d_majorVersion = 0;
    int d_minorVersion = 0;
    std::string d_servicePack;
};

// Stores the operating system's name and version: 0, or -1 when the system
// does not tell them (`*result` is then unchanged).
int operatingSystemVersion(OperatingSystemVersion* result);

// The major and minor numbers at the start of a kernel release text
// ("<digits>.<digits>", anything may follow): 0, or -1 when the text does
// not start that way or a number does not fit an int (then nothing is
// stored).
int parseKernelRelease(const char* release, int* majorVersion, int* minorVersion);

}  // namespace qvlink::foundation::platform

#endif
