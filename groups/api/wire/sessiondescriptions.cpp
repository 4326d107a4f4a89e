/*
 * Writes session peers, service codes and buffer contents in the form used by log lines. Each
 * operator reads through the references held by its description object and works with views or
 * fixed stack buffers. The peer line drops repeated names, which works because every spelling of
 * the local host is reduced to one before the comparisons.
 */
#include "groups/api/wire/sessiondescriptions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/system/printer.h"
#include "foundation/system/textutil.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

namespace {

constexpr std::string_view k_LOCALHOST = "localhost";

// "localhost" for the loopback address text or any spelling of localhost;
// the text itself otherwise.
std::string_view normalizeLocalhost(std::string_view text)
{
    if (text == "127.0.0.1" ||
        foundation::areEqualCaseless("localhost", text.data(), text.size())) {
        return k_LOCALHOST;
    }
    return text;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const PeerDescription& description)
{
    const SessionInfo& info = description.sessionInfo();
    std::string_view host;
    if (!info.reportedHostName().isNull()) {
        host = info.reportedHostName().value();
    }
    std::string_view task;
    if (!info.reportedTaskName().isNull()) {
        task = info.reportedTaskName().value();
    }

    // `address` may view this buffer, so the buffer has to last until the final write.
    char dotted[foundation::IPv4Address::k_MAX_IP_TEXT];
    info.peerAddress().formatIpAddress(dotted);
    std::string_view address = dotted;
    if (address == "127.0.0.1") {
        address = k_LOCALHOST;
    }

    // The address has already been normalized here, so an empty configured name compares equal to
    // it and is printed once.
    std::string_view name = description.hostName().empty() ? address : description.hostName();
    host = normalizeLocalhost(host);
    name = normalizeLocalhost(name);

    stream << name;
    if (name != address) {
        stream << '/' << address;
    }
    if (!host.empty() && host != name && host != address) {
        stream << '/' << host;
    }
    stream << ':' << info.peerAddress().portNumber();
    if (!task.empty()) {
        stream << ':' << task;
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const ServiceCodeDescription& description)
{
    const int code = description.serviceCode();
    // The longest text takes 25 characters with its terminator: eight hexadecimal digits, eleven
    // for the decimal, and the punctuation.
    char text[48];
    // The cast shows a negative code as its 32 bits: -1 gives "(0XFFFFFFFF -1)".
    std::snprintf(text, sizeof text, "(0X%X %d)", static_cast<unsigned int>(code), code);
    return stream << ServiceCode::toString(code) << text;
}

std::ostream& operator<<(std::ostream& stream, const ChainDump& dump)
{
    const foundation::PooledBufferChain& chain = dump.chain();
    const int offset = dump.offset();
    if (offset < 0 || offset > chain.length() || dump.length() <= 0) {
        return stream;
    }
    // The offset is at most the chain's length here, so the difference is never negative; an
    // offset exactly at the end gives 0 and dumps nothing.
    const int count = std::min({dump.length(), ChainDump::k_MAX_DUMP_BYTES,
                                chain.length() - offset});
    if (count == 0) {
        return stream;
    }
    // Left uninitialized: only the `count` bytes copied from the chain are passed to the dump.
    std::array<char, ChainDump::k_MAX_DUMP_BYTES> bytes;
    chain.copyOut(bytes.data(), count, offset);
    return foundation::PrintUtil::hexDump(stream, bytes.data(), static_cast<std::size_t>(count));
}

}  // namespace qvlink::api
