#ifndef TESTING_THREADREFUSAL_H
#define TESTING_THREADREFUSAL_H

// Makes every later thread start of the calling process fail, as when the
// system has run out of threads: a seccomp filter answers the system calls
// that create threads with EAGAIN (ENOSYS for clone3, so that the C library
// falls back to clone). The filter cannot be lifted again, so this is for
// test bodies that run in a child process of their own
// (`testing_support::runInChild`). The child is also ended by SIGALRM once
// the patience has run out, so that a body that waits for a thread that
// never comes fails instead of hanging.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "testing/threadfixtures.h"

namespace testing_support {

// True when the filter is in place.
inline bool refuseNewThreads()
{
    // The numbers are those of the ABI this program was built for, which is
    // the one it makes its system calls with.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ::alarm(static_cast<unsigned>(k_PATIENCE.count()));
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace testing_support

#endif
