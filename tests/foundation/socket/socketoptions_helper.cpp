// Applies the socket options named on the command line to a new TCP socket
// and prints the result of `SocketOptions::apply`, so that a test can trace
// the system calls it makes. Values: linger on for 7 seconds, send buffer
// 65536, receive buffer 32768, minimum send 1, minimum receive 2, send
// time-out 1500 ms, receive time-out 250 ms, every flag true.

#include <cstdio>
#include <cstring>

#include "foundation/socket/socketimputil.h"
#include "foundation/socket/socketoptions.h"

int main(int argc, char** argv)
{
    using qvlink::foundation::SocketOptions;
    SocketOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (!std::strcmp(name, "linger")) {
            options.linger() = qvlink::foundation::LingerOptions{7, true};
        }
        else if (!std::strcmp(name, "sendBufferSize")) {
            options.sendBufferSize() = 65536;
        }
        else if (!std::strcmp(name, "receiveBufferSize")) {
            options.receiveBufferSize() = 32768;
        }
        else if (!std::strcmp(name, "minimumSendBufferSize")) {
            options.minimumSendBufferSize() = 1;
        }
        else if (!std::strcmp(name, "minimumReceiveBufferSize")) {
            options.minimumReceiveBufferSize() = 2;
        }
        else if (!std::strcmp(name, "sendTimeout")) {
            options.sendTimeout() = 1500;
        }
        else if (!std::strcmp(name, "receiveTimeout")) {
            options.receiveTimeout() = 250;
        }
        else if (!std::strcmp(name, "debugFlag")) {
            options.debugFlag() = true;
        }
        else if (!std::strcmp(name, "allowBroadcasting")) {
            options.allowBroadcasting() = true;
        }
        else if (!std::strcmp(name, "reuseAddress")) {
            options.reuseAddress() = true;
        }
        else if (!std::strcmp(name, "keepAlive")) {
            options.keepAlive() = true;
        }
        else if (!std::strcmp(name, "bypassNormalRouting")) {
            options.bypassNormalRouting() = true;
        }
        else if (!std::strcmp(name, "leaveOutOfBandDataInline")) {
            options.leaveOutOfBandDataInline() = true;
        }
        else if (!std::strcmp(name, "tcpNoDelay")) {
            options.tcpNoDelay() = true;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", name);
            return 2;
        }
    }
    qvlink::foundation::SocketHandle handle = qvlink::foundation::k_INVALID_SOCKET;
    if (qvlink::foundation::SocketImpUtil::open(&handle, qvlink::foundation::SocketImpUtil::e_STREAM, 0) != 0) {
        return 3;
    }
    std::printf("%d\n", options.apply(handle));
    qvlink::foundation::SocketImpUtil::close(handle);
    return 0;
}
