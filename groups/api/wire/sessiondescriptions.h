#ifndef GROUPS_API_WIRE_SESSIONDESCRIPTIONS_H
#define GROUPS_API_WIRE_SESSIONDESCRIPTIONS_H

// Printable descriptions that the session layer writes into its log lines:
//
//  - `PeerDescription`: the other end of a platform session, as
//    name[/address][/reported host]:port[:reported task]; 127.0.0.1 and
//    "localhost" in any letter case print as "localhost";
//  - `ServiceCodeDescription`: a service code with its name, as
//    NAME(0X<upper-case hex> <decimal>);
//  - `ChainDump`: the hexadecimal dump (the foundation's dump format, 16
//    bytes a line) of at most the first 2048 bytes of a range of a pooled
//    buffer chain.
//
// Each holds references to what it describes, which must outlive it; they
// are meant to be built inside the log statement that writes them.

#include <ostream>
#include <string_view>

#include "foundation/buffers/pooledbufferchain.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

class PeerDescription {
  public:
    // The peer of `sessionInfo`; `hostName` is the name under which the
    // connection was configured (may be empty).
    PeerDescription(const SessionInfo& sessionInfo, std::string_view hostName)
    : d_sessionInfo_p(&sessionInfo)
    , d_hostName(hostName)
    {
    }

    const SessionInfo& sessionInfo() const { return *d_sessionInfo_p; }
    std::string_view hostName() const { return d_hostName; }

  private:
    const SessionInfo* d_sessionInfo_p;
    std::string_view d_hostName;
};

// 1. host = the reported host name (empty when null), task = the reported
//    task name (empty when null);
// 2. address = "localhost" for the peer address 127.0.0.1, else the
//    dotted peer address;
// 3. name = the configured host name, or address when that is empty;
// 4. host and name equal to "127.0.0.1", or to "localhost" in any letter
//    case, become "localhost";
// 5. writes name; "/" and address when they differ; "/" and host when host
//    is not empty and differs from both; ":" and the peer port; ":" and
//    task when task is not empty.
std::ostream& operator<<(std::ostream& stream, const PeerDescription& description);

class ServiceCodeDescription {
  public:
    explicit ServiceCodeDescription(int serviceCode)
    : d_serviceCode(serviceCode)
    {
    }

    int serviceCode() const { return d_serviceCode; }

  private:
    int d_serviceCode;
};

// The code's name (`ServiceCode::toString`), "(0X", the code's 32 bits in
// upper-case hexadecimal, a blank, the code in decimal and ")". The
// stream's formatting flags are left as they were.
std::ostream& operator<<(std::ostream& stream, const ServiceCodeDescription& description);

class ChainDump {
  public:
    // The most bytes one dump writes.
    static constexpr int k_MAX_DUMP_BYTES = 2048;

    // The whole chain.
    explicit ChainDump(const foundation::PooledBufferChain& chain)
    : d_chain_p(&chain)
    , d_offset(0)
    , d_length(chain.length())
    {
    }

    // `length` bytes from `offset`.
    ChainDump(const foundation::PooledBufferChain& chain, int offset, int length)
    : d_chain_p(&chain)
    , d_offset(offset)
    , d_length(length)
    {
    }

    const foundation::PooledBufferChain& chain() const { return *d_chain_p; }
    int offset() const { return d_offset; }
    int length() const { return d_length; }

  private:
    const foundation::PooledBufferChain* d_chain_p;
    int d_offset;
    int d_length;
};

// The dump of min(length, 2048) bytes from the offset, cut to the bytes the
// chain holds (a range outside the chain dumps nothing).
std::ostream& operator<<(std::ostream& stream, const ChainDump& dump);

}  // namespace qvlink::api

#endif
