#ifndef FOUNDATION_SOCKET_POLLREADINESS_H
#define FOUNDATION_SOCKET_POLLREADINESS_H

// The poll results that count as readable, writable and exceptional, the way
// the system's select reports them. A hang-up also counts as writable: a
// write then fails at once instead of blocking. For the socket components
// that wait with poll.

#include <poll.h>

namespace qvlink::foundation::pollreadiness {

inline constexpr short k_READABLE = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
inline constexpr short k_WRITABLE = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR | POLLHUP;
inline constexpr short k_EXCEPTION = POLLPRI;

}  // namespace qvlink::foundation::pollreadiness

#endif
