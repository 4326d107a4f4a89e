/*
 * A loopback port that refuses connections, for the C programs that run
 * as applications: a socket bound to a port the system gives out, which
 * never listens, so that connections to it are refused and no other
 * process gets the port while the socket is held. The program defines
 * _POSIX_C_SOURCE before its first include.
 */

#ifndef TESTING_CREFUSINGPORT_H
#define TESTING_CREFUSINGPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The port, with the socket that holds it in `*holder` (the caller
 * closes it when done); 0, and -1 in `*holder`, when none could be had. */
static inline int refusingPort(int* holder)
{
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
        getsockname(fd, (struct sockaddr*)&address, &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (port == 0 && fd >= 0) {
        close(fd);
    }
    *holder = port == 0 ? -1 : fd;
    return port;
}

#endif
