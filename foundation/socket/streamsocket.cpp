/*
 * Supplies the printed names of shutdown directions, with a fixed text for unknown values, and the
 * destructors of the two abstract socket classes.
 */
#include "foundation/socket/streamsocket.h"

#include <ostream>

namespace qvlink::foundation {

const char* ShutdownType::toAscii(int value)
{
    switch (value) {
      case SHUTDOWN_RECEIVE:
        return "SHUTDOWN_RECEIVE";
      case SHUTDOWN_SEND:
        return "SHUTDOWN_SEND";
      case SHUTDOWN_BOTH:
        return "SHUTDOWN_BOTH";
      case SHUTDOWN_GRACEFUL:
        return "SHUTDOWN_GRACEFUL";
      default:
        return "(* UNKNOWN *)";
    }
}

std::ostream& operator<<(std::ostream& stream, ShutdownType::Value value)
{
    return stream << ShutdownType::toAscii(value);
}

// Defined out of line, which commonly gives the class's virtual table a single home.
StreamSocket::~StreamSocket() = default;

StreamSocketFactory::~StreamSocketFactory() = default;

}  // namespace qvlink::foundation
