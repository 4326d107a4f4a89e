/*
 * Supplies the defaults for transports without TLS or compression: state 0, no cipher name, not
 * compressed.
 */
#include "src/platform/platformtransport.h"

namespace qvlink {

PlatformTransport::~PlatformTransport() = default;

int PlatformTransport::getTlsStatus(TlsStatus* status)
{
    status->d_state = 0;
    status->d_cipher.clear();
    return 0;
}

bool PlatformTransport::isCompressed()
{
    return false;
}

}  // namespace qvlink
