#ifndef SRC_QVLINK_REQUESTPROVIDER_H
#define SRC_QVLINK_REQUESTPROVIDER_H

// The session's request transport, as the connection routing uses it: when
// the connection of a service code changes, the requests pending for that
// code are failed over (the provider decides where they go).

#include <cstdint>

namespace qvlink {

class RequestProvider {
  public:
    virtual ~RequestProvider();

    // Fails over the requests pending for `serviceCode`.
    virtual void failover(std::uint32_t serviceCode) = 0;
};

}  // namespace qvlink

#endif
