#ifndef SRC_LEASEDLINE_QLXSESSIONIMPL_H
#define SRC_LEASEDLINE_QLXSESSIONIMPL_H

// `QlxSessionImpl`: the internal session of the leased-line options as
// `QlxUtilImpl` sees it, over a `SessionImpl` that it does not own: `start`
// starts it synchronously, `sendRequest` sends a raw request through it.
//
// `configurationHosts`: the configuration-service hosts, from the setting
// QVLINK_QLX_CONFIG_HOSTS (comma-separated dotted-decimal IPv4 addresses,
// read on each call), rotated so that the entry chosen from the real-time
// clock's nanoseconds comes first.

#include <cstdint>
#include <string>
#include <vector>

#include "src/leasedline/qlxutilimpl.h"

namespace qvlink {

class SessionImpl;

class QlxSessionImpl : public QlxSession {
  public:
    explicit QlxSessionImpl(SessionImpl* session) : d_session_p(session) {}

    int start() override;

    int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const QlxResponseCallback& callback,
                    const foundation::TimeInterval& timeout) override;

  private:
    SessionImpl* d_session_p;
};

struct QlxHosts {
    // The index of the host that comes first, among `count` hosts, for the
    // nanoseconds `nanoseconds`: k = ((12345 - n * 1043968403) >> 16) &
    // 0x7FFF in unsigned 32-bit arithmetic, then k modulo `count`.
    static std::size_t rotationIndex(std::uint32_t nanoseconds, std::size_t count);

    // Fills `*hosts` from `setting` (null when unset), rotated left by
    // `rotationIndex(nanoseconds, count)`; 0, or 6 with the last error set
    // (no hosts, or an entry that is no dotted-decimal IPv4 address).
    static int configurationHosts(std::vector<std::string>* hosts, const char* setting,
                                  std::uint32_t nanoseconds);
};

}  // namespace qvlink

#endif
