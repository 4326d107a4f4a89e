#ifndef TESTS_GROUPS_API_CONNECTORS_COMPRESSIONTESTUTIL_H
#define TESTS_GROUPS_API_CONNECTORS_COMPRESSIONTESTUTIL_H

// Fixtures of the compression tests: a loopback TCP pair built on the
// system calls (one end for the socket under test, the other a raw peer),
// Python's zlib as the independent deflater and inflater, a wrapped socket
// that can refuse writes and swallow shutdowns.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "testing/childprocess.h"
#include "testing/judge.h"

namespace compression_test {

// Bound of every wait; reached only when something is wrong.
inline constexpr int k_PATIENCE_MS = 20000;

inline bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

inline bool isNonBlocking(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

inline void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits until `fd` is ready for `events`, at most `ms` milliseconds.
inline bool waitFor(int fd, short events, int ms = k_PATIENCE_MS)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, ms) == 1;
}

// A connected loopback TCP pair: `d_local` for the socket under test,
// `d_peer` (non-blocking) for the test's raw peer. Kernel buffers may be
// made small so that a peer that stops reading is felt soon.
class LoopbackPair {
  public:
    explicit LoopbackPair(int bufferSize = 0)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(listener, 1));
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

        d_local = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufferSize > 0) {
            ::setsockopt(d_local, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(d_local, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        }
        EXPECT_EQ(0, ::connect(d_local, reinterpret_cast<sockaddr*>(&address), sizeof address));
        d_peer = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(d_peer, 0);
        ::close(listener);
        setNonBlocking(d_peer);
    }
    ~LoopbackPair()
    {
        closePeer();
        if (d_local >= 0 && d_closeLocal) {
            ::close(d_local);
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    int local() const { return d_local; }
    int peer() const { return d_peer; }

    // The local handle is closed by someone else (the code under test).
    void releaseLocal() { d_closeLocal = false; }

    void closePeer()
    {
        if (d_peer >= 0) {
            ::close(d_peer);
            d_peer = -1;
        }
    }

    // Writes all of `bytes` from the peer (waiting while the kernel is
    // full); false when that does not happen within the patience.
    bool peerWrite(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(d_peer, bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                done += std::size_t(n);
            }
            else if (n < 0 && errno == EAGAIN) {
                if (!waitFor(d_peer, POLLOUT)) {
                    return false;
                }
            }
            else {
                return false;
            }
        }
        return true;
    }

    // Appends to `*received` what the peer can read now without waiting;
    // the number of bytes read.
    std::size_t peerDrain(std::string* received)
    {
        std::size_t total = 0;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(d_peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return total;
            }
            received->append(buffer, std::size_t(n));
            total += std::size_t(n);
        }
    }

    // Appends to `*received` everything until the local end closed its
    // sending side; false when that does not happen within the patience.
    bool peerReadToEnd(std::string* received)
    {
        char buffer[65536];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_PATIENCE_MS);
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(d_peer, buffer, sizeof buffer, 0);
            if (n > 0) {
                received->append(buffer, std::size_t(n));
            }
            else if (n == 0) {
                return true;
            }
            else if (errno == EAGAIN) {
                waitFor(d_peer, POLLIN, 1000);
            }
            else {
                return false;
            }
        }
        return false;
    }

    // Fills the local end's kernel buffers with raw bytes (the peer does
    // not read); the number of bytes written.
    std::size_t fillLocalSendBuffer()
    {
        const int flags = ::fcntl(d_local, F_GETFL);
        ::fcntl(d_local, F_SETFL, flags | O_NONBLOCK);
        std::string junk(65536, 'j');
        std::size_t total = 0;
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = ::send(d_local, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            total += std::size_t(n);
        }
        ::fcntl(d_local, F_SETFL, flags);
        return total;
    }

  private:
    int d_local = -1;
    int d_peer = -1;
    bool d_closeLocal = true;
};

// A socket over `handle` whose deleter leaves the handle open (the pair
// closes it).
inline qvlink::foundation::ManagedStreamSocket plainSocket(int handle,
                                                   qvlink::foundation::InetStreamSocketFactory* factory)
{
    return qvlink::foundation::ManagedStreamSocket(factory->allocate(handle),
                                           [factory](qvlink::foundation::StreamSocket* socket) {
                                               factory->deallocate(socket, false);
                                           });
}

inline std::string randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = char(generator() & 0xFF);
    }
    return bytes;
}

// Compressible text of `size` bytes.
inline std::string textBytes(std::size_t size)
{
    static const char k_WORDS[] = "market data tick bid ask last volume 0123456789 ";
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        bytes.push_back(k_WORDS[(i * 7 + i / 13) % (sizeof k_WORDS - 1)]);
    }
    return bytes;
}

// --- Python's zlib --------------------------------------------------------

class TempFile {
  public:
    TempFile()
    {
        char path[] = "/tmp/qv_zlib_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
        }
        d_path = path;
    }
    ~TempFile() { ::unlink(d_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return d_path; }
    void write(const std::string& bytes) const { testing_support::writeWholeFile(d_path, bytes); }
    std::string read() const { return testing_support::readWholeFile(d_path); }

  private:
    std::string d_path;
};

// What Python's `zlib.decompressobj()` makes of a byte stream.
struct Inflated {
    bool d_ok = false;           // the script ran and raised nothing
    std::string d_data;          // the decompressed bytes
    bool d_eof = true;           // the stream was finished (a trailer was seen)
    std::size_t d_unconsumed = 0;  // bytes left in unconsumed_tail and unused_data
};

inline Inflated pythonInflate(const std::string& compressed)
{
    TempFile in;
    TempFile out;
    in.write(compressed);
    const std::string script =
        "import zlib\n"
        "data = open('" + in.path() + "', 'rb').read()\n"
        "d = zlib.decompressobj()\n"
        "result = d.decompress(data)\n"
        "open('" + out.path() + "', 'wb').write(result)\n"
        "print(int(d.eof), len(d.unconsumed_tail) + len(d.unused_data))\n";
    std::string output;
    Inflated inflated;
    inflated.d_ok = testing_support::runPython(script, &output);
    const auto lines = testing_support::splitLines(output);
    if (inflated.d_ok && lines.size() == 1 && lines[0].size() == 2) {
        inflated.d_eof = lines[0][0] != "0";
        inflated.d_unconsumed = std::stoul(lines[0][1]);
    }
    else {
        inflated.d_ok = false;
    }
    inflated.d_data = out.read();
    return inflated;
}

// Python's `zlib.decompressobj()` over each stream separately (one run of
// the interpreter for all of them); the decompressed bytes of each, or
// "<error>" for a stream it cannot read.
inline std::vector<std::string> pythonInflateEach(const std::vector<std::string>& streams)
{
    std::vector<std::unique_ptr<TempFile>> inputs;
    std::vector<std::unique_ptr<TempFile>> outputs;
    std::string list = "[";
    for (const std::string& stream : streams) {
        inputs.push_back(std::make_unique<TempFile>());
        outputs.push_back(std::make_unique<TempFile>());
        inputs.back()->write(stream);
        list += "('" + inputs.back()->path() + "', '" + outputs.back()->path() + "'),";
    }
    list += "]";
    const std::string script =
        "import zlib\n"
        "for src, dst in " + list + ":\n"
        "    try:\n"
        "        result = zlib.decompressobj().decompress(open(src, 'rb').read())\n"
        "    except zlib.error:\n"
        "        result = b'<error>'\n"
        "    open(dst, 'wb').write(result)\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> results;
    for (const auto& output : outputs) {
        results.push_back(output->read());
    }
    return results;
}

// One zlib stream made by Python's `compressobj(-1, DEFLATED, 15)`: the
// messages in order, each followed by a Z_SYNC_FLUSH; the compressed bytes
// of each message in `*pieces` when given.
inline std::string pythonDeflate(const std::vector<std::string>& messages,
                                 std::vector<std::string>* pieces = nullptr)
{
    TempFile in;
    TempFile out;
    std::string all;
    std::ostringstream lengths;
    lengths << "[";
    for (const std::string& message : messages) {
        all += message;
        lengths << message.size() << ",";
    }
    lengths << "]";
    in.write(all);
    const std::string script =
        "import zlib\n"
        "data = open('" + in.path() + "', 'rb').read()\n"
        "c = zlib.compressobj(-1, zlib.DEFLATED, 15)\n"
        "pos = 0\n"
        "sizes = []\n"
        "result = b''\n"
        "for n in " + lengths.str() + ":\n"
        "    piece = c.compress(data[pos:pos + n]) + c.flush(zlib.Z_SYNC_FLUSH)\n"
        "    pos += n\n"
        "    sizes.append(len(piece))\n"
        "    result += piece\n"
        "open('" + out.path() + "', 'wb').write(result)\n"
        "print(' '.join(str(s) for s in sizes))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    const std::string compressed = out.read();
    if (pieces) {
        pieces->clear();
        std::istringstream sizes(output);
        std::size_t size = 0;
        std::size_t pos = 0;
        while (sizes >> size) {
            pieces->push_back(compressed.substr(pos, size));
            pos += size;
        }
    }
    return compressed;
}

// --- A wrapped socket under the test's control -------------------------------

// Forwards to a plain socket over a handle, except that writes can be made
// to stop (-4 once `d_writeBudget` bytes were taken; a negative budget
// means no limit), and shutdowns can be recorded without being passed on.
class ControlledSocket : public qvlink::foundation::StreamSocket {
  public:
    explicit ControlledSocket(int handle) : d_inner(handle) {}

    long d_writeBudget = -1;
    bool d_swallowShutdown = false;
    std::vector<int> d_shutdowns;
    int d_writes = 0;
    int d_reportedMode = -1;  // what getBlockingMode reports; -1: ask the plain socket

    int accept(StreamSocket** r, qvlink::foundation::IPv4Address* p) override { return d_inner.accept(r, p); }
    int accept(StreamSocket** r) override { return d_inner.accept(r); }
    int bind(const qvlink::foundation::IPv4Address& a) override { return d_inner.bind(a); }
    int connect(const qvlink::foundation::IPv4Address& a) override { return d_inner.connect(a); }
    int listen(int b) override { return d_inner.listen(b); }
    int read(char* b, int n) override { return d_inner.read(b, n); }
    int readv(const qvlink::foundation::SocketBuffer* b, int n) override { return d_inner.readv(b, n); }
    int write(const char* b, int n) override
    {
        ++d_writes;
        if (d_writeBudget >= 0) {
            if (d_writeBudget == 0) {
                return -4;
            }
            if (n > d_writeBudget) {
                n = int(d_writeBudget);
            }
        }
        const int rc = d_inner.write(b, n);
        if (rc > 0 && d_writeBudget >= 0) {
            d_writeBudget -= rc;
        }
        return rc;
    }
    int writev(const qvlink::foundation::ConstSocketBuffer*, int) override { return -5; }
    int writev(const qvlink::foundation::SocketBuffer*, int) override { return -5; }
    int setBlockingMode(qvlink::foundation::BlockingMode::Value m) override
    {
        return d_inner.setBlockingMode(m);
    }
    int shutdown(qvlink::foundation::ShutdownType::Value d) override
    {
        d_shutdowns.push_back(d);
        return d_swallowShutdown ? 0 : d_inner.shutdown(d);
    }
    int awaitConnect(const qvlink::foundation::TimeInterval& t) override { return d_inner.awaitConnect(t); }
    int awaitAccept(const qvlink::foundation::TimeInterval& t) override { return d_inner.awaitAccept(t); }
    int awaitIo(qvlink::foundation::IoWaitKind::Value k) override { return d_inner.awaitIo(k); }
    int awaitIo(qvlink::foundation::IoWaitKind::Value k, const qvlink::foundation::TimeInterval& t) override
    {
        return d_inner.awaitIo(k, t);
    }
    int setLinger(const qvlink::foundation::SocketLinger& l) override { return d_inner.setLinger(l); }
    int setOption(int l, int o, int v) override { return d_inner.setOption(l, o, v); }
    int getBlockingMode(qvlink::foundation::BlockingMode::Value* r) const override
    {
        if (d_reportedMode >= 0) {
            *r = qvlink::foundation::BlockingMode::Value(d_reportedMode);
            return 0;
        }
        return d_inner.getBlockingMode(r);
    }
    int checkConnected() const override { return d_inner.checkConnected(); }
    qvlink::foundation::SocketHandle handle() const override { return d_inner.handle(); }
    int localAddress(qvlink::foundation::IPv4Address* r) const override { return d_inner.localAddress(r); }
    int peerAddress(qvlink::foundation::IPv4Address* r) const override { return d_inner.peerAddress(r); }
    int getLinger(qvlink::foundation::SocketLinger* r) const override { return d_inner.getLinger(r); }
    int getOption(int* r, int l, int o) const override { return d_inner.getOption(r, l, o); }

  private:
    qvlink::foundation::InetStreamSocket d_inner;
};

}  // namespace compression_test

#endif
