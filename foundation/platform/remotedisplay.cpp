/*
 * Supplies the table of remote-display queries, with Linux defaults that report a local console
 * and no Citrix library. An atomic pointer names the table in force: readers load it and an
 * installer swaps it. Installing null selects the defaults, so the pointer is never null and
 * readers dereference it unchecked.
 */
#include "foundation/platform/remotedisplay.h"

#include <atomic>
#include <cerrno>

namespace qvlink::foundation::platform {

namespace {

int consoleProtocolType(int* protocolType)
{
    *protocolType = 0;
    return 0;
}

int noSessionClientAddress(int*, unsigned char*)
{
    return ENOTSUP;
}

int noCitrixLibrary()
{
    return e_CITRIX_NOT_FOUND;
}

int noCitrixClientAddress(unsigned char*)
{
    return ENOTSUP;
}

const RemoteDisplayQueries k_LINUX_QUERIES = {&consoleProtocolType, &noSessionClientAddress,
                                              &noCitrixLibrary, &noCitrixClientAddress};

std::atomic<const RemoteDisplayQueries*> g_queries{&k_LINUX_QUERIES};

}  // namespace

const RemoteDisplayQueries& remoteDisplayQueries()
{
    return *g_queries.load(std::memory_order_acquire);
}

const RemoteDisplayQueries* setRemoteDisplayQueries(const RemoteDisplayQueries* queries)
{
    // A reader that loads the new pointer also sees the table contents written before this
    // exchange.
    return g_queries.exchange(queries ? queries : &k_LINUX_QUERIES, std::memory_order_acq_rel);
}

}  // namespace qvlink::foundation::platform
