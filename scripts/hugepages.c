/*
 * A library preloaded into the build's compilers and linkers (scripts/test.sh)
 * that places their large private anonymous mappings on transparent huge
 * pages, where the kernel gives them only to memory that asks for them
 * (/sys/kernel/mm/transparent_hugepage/enabled set to "madvise").
 *
 * GCC takes the memory of its garbage-collected heap with mmap directly, in
 * chunks of two megabytes that it fills and releases as it compiles: on
 * small pages a large unit takes hundreds of thousands of page faults, each
 * costly on a virtual machine, and misses the TLB often. On huge pages a
 * cold build takes about a quarter less CPU time; what the compiler writes
 * is the same byte for byte. (Memory from malloc is asked for by glibc's own
 * setting, GLIBC_TUNABLES=glibc.malloc.hugetlb=1, which scripts/test.sh sets
 * beside this library.)
 *
 * Only mmap(NULL, n, ..., MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) with writable
 * memory of at least one huge page changes: the mapping is taken one huge
 * page larger, trimmed to start on a huge-page boundary and advised
 * MADV_HUGEPAGE. Every other call, and any whose larger mapping fails, goes
 * to the next mmap unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

enum { HUGE_PAGE = 2 << 20 };

typedef void *(*mmap_function)(void *, size_t, int, int, int, off_t);

static mmap_function next_mmap(void)
{
    static mmap_function next;
    mmap_function found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!found) {
        found = (mmap_function)dlsym(RTLD_NEXT, "mmap");
        __atomic_store_n(&next, found, __ATOMIC_RELEASE);
    }
    return found;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    mmap_function next = next_mmap();
    if (address != NULL || fd != -1 || offset != 0 || (protection & PROT_WRITE) == 0 ||
        flags != (MAP_PRIVATE | MAP_ANONYMOUS) || length < HUGE_PAGE ||
        length > SIZE_MAX - 2 * (size_t)HUGE_PAGE) {
        return next(address, length, protection, flags, fd, offset);
    }
    const int saved_errno = errno;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t rounded = (length + page - 1) & ~(page - 1);
    const size_t padded = rounded + HUGE_PAGE;
    char *start = next(NULL, padded, protection, flags, -1, 0);
    if (start == MAP_FAILED) {
        errno = saved_errno;
        return next(address, length, protection, flags, fd, offset);
    }
    char *aligned = (char *)(((uintptr_t)start + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
    const size_t head = (size_t)(aligned - start);
    const size_t tail = padded - head - rounded;
    if (head != 0) {
        munmap(start, head);
    }
    if (tail != 0) {
        munmap(aligned + rounded, tail);
    }
    /* Advice only: where the kernel refuses it, the memory stays on small pages. */
    madvise(aligned, rounded, MADV_HUGEPAGE);
    errno = saved_errno;
    return aligned;
}
