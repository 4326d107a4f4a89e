#ifndef TESTING_CHANNELPOOLFIXTURES_H
#define TESTING_CHANNELPOOLFIXTURES_H

// Fixtures of the channel pool tests:
//  - `PythonPeer`: an independent TCP peer on loopback, a small Python
//    program driven line by line (accept, send, receive, half-close,
//    reset...), so that what the pool sends and receives is judged by code
//    other than the code under test;
//  - `connectTo`: a client socket of this process connected to a port with
//    the plain system calls, to be imported into a pool;
//  - `RecordingSocket`: a stream socket that forwards to a real one and
//    records the vector counts and threads of its vectored reads and writes;
//  - `Events`: what callbacks reported, from any thread, with bounded waits.
// Every wait is bounded by k_PATIENCE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/threads/threadutil.h"
#include "testing/judge.h"
#include "testing/loopback.h"
#include "testing/threadfixtures.h"

extern char** environ;

namespace channelpool_testing {

using testing_support::eventually;
using testing_support::k_PATIENCE;
using testing_support::Latch;
using testing_support::toHex;

inline std::uint32_t currentThreadId()
{
    return qvlink::foundation::ThreadUtil::self().d_id;
}

// The peer program. Commands, one per line, each answered by one line:
//   accept                 -> index of the accepted connection
//   send I HEX             -> OK
//   sendn I N              -> OK (N bytes: byte k is k mod 251)
//   recv I N               -> HEX of exactly N bytes, or "EOF HEX" when the
//                             stream ended first
//   recvall I              -> "<length> <sha256>" of everything up to the end
//   recvsum I N            -> "<length> <sha256>" of exactly N bytes
//   eof I                  -> "EOF" when the next read sees the end, else
//                             "DATA HEX"
//   shutwr I               -> OK (shuts the sending direction down)
//   close I                -> OK
//   reset I                -> OK (closes with an RST)
//   rcvbuf I N             -> OK (SO_RCVBUF of connection I)
//   fill                   -> OK (fills the listener's accept queue with a
//                             connection of the peer's own)
//   drainfill              -> OK (accepts and closes that connection)
//   drain I                -> OK (reads and drops everything of connection I
//                             in the background, until the end)
// Any failure answers "ERR <reason>".
inline const char* peerScript()
{
    return R"PY(
import hashlib, socket, struct, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[1]))
srv.bind(('127.0.0.1', 0))
srv.listen(int(sys.argv[2]))
conns = []
fillers = []
print('PORT', srv.getsockname()[1], flush=True)
def readn(c, n):
    data = b''
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            return data, True
        data += part
    return data, False
for line in sys.stdin:
    p = line.split()
    if not p:
        continue
    try:
        cmd = p[0]
        if cmd == 'accept':
            srv.settimeout(20)
            c, _ = srv.accept()
            c.settimeout(20)
            conns.append(c)
            out = str(len(conns) - 1)
        elif cmd == 'send':
            conns[int(p[1])].sendall(bytes.fromhex(p[2]))
            out = 'OK'
        elif cmd == 'sendn':
            n = int(p[2])
            conns[int(p[1])].sendall(bytes(k % 251 for k in range(n)))
            out = 'OK'
        elif cmd == 'recv':
            data, eof = readn(conns[int(p[1])], int(p[2]))
            out = ('EOF ' if eof else '') + data.hex()
        elif cmd == 'recvsum':
            data, eof = readn(conns[int(p[1])], int(p[2]))
            out = '%d %s' % (len(data), hashlib.sha256(data).hexdigest())
        elif cmd == 'recvall':
            c = conns[int(p[1])]
            h = hashlib.sha256()
            total = 0
            while True:
                part = c.recv(65536)
                if not part:
                    break
                h.update(part)
                total += len(part)
            out = '%d %s' % (total, h.hexdigest())
        elif cmd == 'eof':
            part = conns[int(p[1])].recv(65536)
            out = 'EOF' if not part else 'DATA ' + part.hex()
        elif cmd == 'shutwr':
            conns[int(p[1])].shutdown(socket.SHUT_WR)
            out = 'OK'
        elif cmd == 'close':
            conns[int(p[1])].close()
            out = 'OK'
        elif cmd == 'reset':
            c = conns[int(p[1])]
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            c.close()
            out = 'OK'
        elif cmd == 'rcvbuf':
            conns[int(p[1])].setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(p[2]))
            out = 'OK'
        elif cmd == 'fill':
            f = socket.socket()
            f.connect(srv.getsockname())
            fillers.append(f)
            out = 'OK'
        elif cmd == 'drain':
            c = conns[int(p[1])]
            c.settimeout(None)
            def sink(c=c):
                try:
                    while c.recv(65536):
                        pass
                except OSError:
                    pass
            threading.Thread(target=sink, daemon=True).start()
            out = 'OK'
        elif cmd == 'drainfill':
            srv.settimeout(20)
            c, _ = srv.accept()
            c.close()
            out = 'OK'
        else:
            out = 'ERR unknown command'
    except Exception as e:
        out = 'ERR ' + repr(e).replace('\n', ' ')
    print(out, flush=True)
)PY";
}

// A Python peer listening on 127.0.0.1 and an ephemeral port.
class PythonPeer {
  public:
    // `receiveBuffer` is the SO_RCVBUF of the listener (inherited by the
    // accepted connections); `backlog` its listen backlog.
    explicit PythonPeer(int receiveBuffer = 1 << 20, int backlog = 16)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        const std::string buffer = std::to_string(receiveBuffer);
        const std::string backlogText = std::to_string(backlog);
        const char* argv[] = {"/usr/bin/python3", "-u", "-c", peerScript(), buffer.c_str(),
                              backlogText.c_str(), nullptr};
        const int rc = posix_spawn(&d_pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        d_in = toChild[1];
        d_out = fromChild[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start python3";
            d_pid = -1;
            return;
        }
        const std::string first = readLine();
        if (first.rfind("PORT ", 0) != 0) {
            ADD_FAILURE() << "peer did not start: " << first;
            return;
        }
        d_port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
    }

    ~PythonPeer()
    {
        if (d_in >= 0) {
            ::close(d_in);
        }
        if (d_pid > 0) {
            // Closing its input ends the peer; it is killed if it does not.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status;
            while (::waitpid(d_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(d_pid, SIGKILL);
                    ::waitpid(d_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (d_out >= 0) {
            ::close(d_out);
        }
    }

    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    std::uint16_t port() const { return d_port; }

    // Sends one command and returns the peer's answer ("" after the
    // patience ran out).
    std::string command(const std::string& line)
    {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(d_in, text.data() + done, text.size() - done);
            if (n <= 0) {
                return "";
            }
            done += static_cast<std::size_t>(n);
        }
        return readLine();
    }

  private:
    std::string readLine()
    {
        const auto end = std::chrono::steady_clock::now() + k_PATIENCE + std::chrono::seconds(5);
        while (true) {
            const std::size_t newline = d_buffered.find('\n');
            if (newline != std::string::npos) {
                std::string line = d_buffered.substr(0, newline);
                d_buffered.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            pollfd entry{d_out, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(d_out, chunk, sizeof chunk);
            if (n <= 0) {
                return "";
            }
            d_buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t d_pid = -1;
    int d_in = -1;
    int d_out = -1;
    std::uint16_t d_port = 0;
    std::string d_buffered;
};

using testing_support::closedPort;
using testing_support::loopback;

// A TCP socket of this process connected to 127.0.0.1:`port`, or -1.
inline int connectTo(std::uint16_t port, int sendBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sendBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Bytes waiting to be read on `fd`.
inline int bytesWaiting(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// The bytes the peer's "sendn" sends.
inline std::string patternBytes(int n)
{
    std::string bytes;
    for (int k = 0; k < n; ++k) {
        bytes.push_back(static_cast<char>(k % 251));
    }
    return bytes;
}

// A stream socket over a real one, recording every vectored call.
class RecordingSocket : public qvlink::foundation::StreamSocket {
  public:
    struct Call {
        int d_numBuffers;
        int d_result;
        std::uint32_t d_thread;
    };

    explicit RecordingSocket(qvlink::foundation::StreamSocket* real) : d_real_p(real) {}

    std::vector<Call> writes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_writes;
    }
    std::vector<Call> reads() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_reads;
    }

    int accept(qvlink::foundation::StreamSocket** r, qvlink::foundation::IPv4Address* p) override
    {
        return d_real_p->accept(r, p);
    }
    int accept(qvlink::foundation::StreamSocket** r) override { return d_real_p->accept(r); }
    int bind(const qvlink::foundation::IPv4Address& a) override { return d_real_p->bind(a); }
    int connect(const qvlink::foundation::IPv4Address& a) override { return d_real_p->connect(a); }
    int listen(int b) override { return d_real_p->listen(b); }
    int read(char* b, int n) override { return d_real_p->read(b, n); }
    int readv(const qvlink::foundation::SocketBuffer* b, int n) override
    {
        const int rc = d_real_p->readv(b, n);
        record(&d_reads, n, rc);
        return rc;
    }
    int write(const char* b, int n) override { return d_real_p->write(b, n); }
    int writev(const qvlink::foundation::ConstSocketBuffer* b, int n) override
    {
        const int rc = d_real_p->writev(b, n);
        record(&d_writes, n, rc);
        return rc;
    }
    int writev(const qvlink::foundation::SocketBuffer* b, int n) override
    {
        const int rc = d_real_p->writev(b, n);
        record(&d_writes, n, rc);
        return rc;
    }
    int setBlockingMode(qvlink::foundation::BlockingMode::Value m) override
    {
        return d_real_p->setBlockingMode(m);
    }
    int shutdown(qvlink::foundation::ShutdownType::Value d) override { return d_real_p->shutdown(d); }
    int awaitConnect(const qvlink::foundation::TimeInterval& t) override
    {
        return d_real_p->awaitConnect(t);
    }
    int awaitAccept(const qvlink::foundation::TimeInterval& t) override
    {
        return d_real_p->awaitAccept(t);
    }
    int awaitIo(qvlink::foundation::IoWaitKind::Value k) override { return d_real_p->awaitIo(k); }
    int awaitIo(qvlink::foundation::IoWaitKind::Value k, const qvlink::foundation::TimeInterval& t) override
    {
        return d_real_p->awaitIo(k, t);
    }
    int setLinger(const qvlink::foundation::SocketLinger& l) override { return d_real_p->setLinger(l); }
    int setOption(int l, int o, int v) override { return d_real_p->setOption(l, o, v); }
    int getBlockingMode(qvlink::foundation::BlockingMode::Value* r) const override
    {
        return d_real_p->getBlockingMode(r);
    }
    int checkConnected() const override { return d_real_p->checkConnected(); }
    qvlink::foundation::SocketHandle handle() const override { return d_real_p->handle(); }
    int localAddress(qvlink::foundation::IPv4Address* r) const override
    {
        return d_real_p->localAddress(r);
    }
    int peerAddress(qvlink::foundation::IPv4Address* r) const override
    {
        return d_real_p->peerAddress(r);
    }
    int getLinger(qvlink::foundation::SocketLinger* r) const override { return d_real_p->getLinger(r); }
    int getOption(int* r, int l, int o) const override { return d_real_p->getOption(r, l, o); }

  private:
    void record(std::vector<Call>* calls, int numBuffers, int result)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        calls->push_back(Call{numBuffers, result, currentThreadId()});
    }

    qvlink::foundation::StreamSocket* d_real_p;
    mutable std::mutex d_mutex;
    std::vector<Call> d_writes;
    std::vector<Call> d_reads;
};

// Sockets of this process, wrapped for import: every one goes back to the
// factory (closing its descriptor) when the pool is done with it.
class SocketSource {
  public:
    qvlink::foundation::ManagedStreamSocket make(int fd)
    {
        return qvlink::foundation::makeManagedStreamSocket(d_factory.allocate(fd), &d_factory);
    }

    // A socket that records its vectored calls in `*recorder` (owned by the
    // returned socket's deleter).
    qvlink::foundation::ManagedStreamSocket makeRecording(int fd, RecordingSocket** recorder)
    {
        qvlink::foundation::StreamSocket* real = d_factory.allocate(fd);
        RecordingSocket* recording = new RecordingSocket(real);
        *recorder = recording;
        qvlink::foundation::InetStreamSocketFactory* factory = &d_factory;
        return qvlink::foundation::ManagedStreamSocket(recording,
                                               [factory, real](qvlink::foundation::StreamSocket* s) {
                                                   delete s;
                                                   factory->deallocate(real);
                                               });
    }

  private:
    qvlink::foundation::InetStreamSocketFactory d_factory;
};

// Records what callbacks report, from any thread, and waits for it.
template <class Entry>
class Events {
  public:
    void add(const Entry& entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(entry);
        d_condition.notify_all();
    }

    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }

    // Waits until `predicate(entries)` holds; false after the patience.
    bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& predicate) const
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_condition.wait_for(lock, k_PATIENCE, [&] { return predicate(d_entries); });
    }

    // Waits until at least `n` entries satisfy `match`.
    bool waitCount(const std::function<bool(const Entry&)>& match, int n) const
    {
        return waitUntil([&](const std::vector<Entry>& entries) {
            int count = 0;
            for (const Entry& e : entries) {
                count += match(e) ? 1 : 0;
            }
            return count >= n;
        });
    }

    int count(const std::function<bool(const Entry&)>& match) const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        int n = 0;
        for (const Entry& e : d_entries) {
            n += match(e) ? 1 : 0;
        }
        return n;
    }

  private:
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_condition;
    std::vector<Entry> d_entries;
};

}  // namespace channelpool_testing

#endif
