/*
 * Keeps two indexes over the same pairs, one by stream id and one by stream handle, each split
 * first by connection. The keys are read out of the data set itself both when a pair goes in and
 * when it comes out, so a data set's connection, stream id and handle must stay unchanged while it
 * is registered. Lookups copy pairs out, so a result shares ownership of its data set and
 * subscription and stays usable after the registry drops them. Nothing here locks; the caller
 * serialises access.
 */
#include "src/subscriptions/datasetregistry.h"

#include <string>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "src/subscriptions/subscriptioninfo.h"

namespace qvlink {

namespace {

const char k_CATEGORY[] = "qvlink.session.subscriptionmanager.datasetregistry";

}  // namespace

SubscriptionManager_DataSetRegistry::SubscriptionManager_DataSetRegistry(foundation::Allocator*)
{
}

SubscriptionManager_DataSetRegistry::~SubscriptionManager_DataSetRegistry() = default;

void SubscriptionManager_DataSetRegistry::insert(const Pair& pair)
{
    QV_LOG_SET_CATEGORY(k_CATEGORY);
    const DataSetInfo& dataSet = *pair.first;
    {
        foundation::LogMessage text;
        text << "Insert data set into stream id registry" << foundation::LogAttribute("StreamId", std::to_string(dataSet.d_streamId));
        QV_LOG_TRACE << text;
    }
    // The subscripts create the connection and stream id levels on first use. The set ignores a
    // pair it already holds, so repeating an insert adds nothing.
    d_streamIdRegistry[dataSet.d_connectionContext][dataSet.d_streamId].insert(pair);
    // A stream id of -1 stays findable by id and through `getDataSets`, but never gets a handle
    // entry; `remove` stops at the same test.
    if (dataSet.d_streamId == -1) {
        return;
    }
    {
        foundation::LogMessage text;
        text << "Insert data set into stream handle registry" << foundation::LogAttribute("StreamHandle", std::to_string(dataSet.d_streamHandle));
        QV_LOG_TRACE << text;
    }
    // `emplace` keeps an existing entry. If data sets A and B both arrive with stream id 7 and
    // handle 40, looking up id 7 gives both pairs, while handle 40 still gives A's.
    d_streamHandleRegistry[dataSet.d_connectionContext].emplace(dataSet.d_streamHandle, pair);
}

void SubscriptionManager_DataSetRegistry::remove(const Pair& pair)
{
    QV_LOG_SET_CATEGORY(k_CATEGORY);
    const DataSetInfo& dataSet = *pair.first;
    const auto connection = d_streamIdRegistry.find(dataSet.d_connectionContext);
    if (connection != d_streamIdRegistry.end()) {
        const auto stream = connection->second.find(dataSet.d_streamId);
        if (stream != connection->second.end()) {
            {
        foundation::LogMessage text;
        text << "Remove data set from stream id registry" << foundation::LogAttribute("StreamId", std::to_string(dataSet.d_streamId));
        QV_LOG_TRACE << text;
    }
            stream->second.erase(pair);
            // Empty levels are pruned from the inside out, because each erase invalidates its
            // iterator. This keeps a successful `findByStreamId` from ever yielding zero pairs.
            if (stream->second.empty()) {
                connection->second.erase(stream);
                if (connection->second.empty()) {
                    d_streamIdRegistry.erase(connection);
                }
            }
        }
    }
    // The data set is read again after its pair left the set, so the caller's `pair` must itself
    // keep it alive.
    if (dataSet.d_streamId == -1) {
        return;
    }
    const auto handles = d_streamHandleRegistry.find(dataSet.d_connectionContext);
    if (handles == d_streamHandleRegistry.end()) {
        return;
    }
    const auto entry = handles->second.find(dataSet.d_streamHandle);
    // Only the entry of this data set goes: another data set registered
    // first under the same handle keeps receiving its stream events.
    if (entry == handles->second.end() || entry->second.first != pair.first) {
        return;
    }
    {
        foundation::LogMessage text;
        text << "Remove data set from stream handle registry" << foundation::LogAttribute("StreamHandle", std::to_string(dataSet.d_streamHandle));
        QV_LOG_TRACE << text;
    }
    handles->second.erase(entry);
    if (handles->second.empty()) {
        d_streamHandleRegistry.erase(handles);
    }
}

// Uses `find` at both levels, so a miss creates no entry; `out` is written only when the result is
// true.
bool SubscriptionManager_DataSetRegistry::findByStreamHandle(Pair* out,
                                                             const ConnectionContext& connection,
                                                             std::int64_t streamHandle) const
{
    const auto handles = d_streamHandleRegistry.find(connection);
    if (handles == d_streamHandleRegistry.end()) {
        return false;
    }
    const auto entry = handles->second.find(streamHandle);
    if (entry == handles->second.end()) {
        return false;
    }
    *out = entry->second;
    return true;
}

bool SubscriptionManager_DataSetRegistry::findByStreamId(Pairs* out,
                                                         const ConnectionContext& connection,
                                                         std::int64_t streamId) const
{
    const auto streams = d_streamIdRegistry.find(connection);
    if (streams == d_streamIdRegistry.end()) {
        return false;
    }
    const auto entry = streams->second.find(streamId);
    if (entry == streams->second.end()) {
        return false;
    }
    // Appends after whatever `out` already holds, so a caller wanting only this stream's pairs
    // passes an empty vector.
    out->insert(out->end(), entry->second.begin(), entry->second.end());
    return true;
}

bool SubscriptionManager_DataSetRegistry::getDataSets(Pairs* out,
                                                      const ConnectionContext& connection) const
{
    const auto streams = d_streamIdRegistry.find(connection);
    if (streams == d_streamIdRegistry.end()) {
        return false;
    }
    // Stream ids come in no particular order, and data sets under id -1 are included.
    for (const auto& entry : streams->second) {
        out->insert(out->end(), entry.second.begin(), entry.second.end());
    }
    return true;
}

// Drops both indexes together so that neither keeps pairs of a connection the other has forgotten;
// an unknown connection is a no-op.
void SubscriptionManager_DataSetRegistry::removeConnection(const ConnectionContext& connection)
{
    d_streamIdRegistry.erase(connection);
    d_streamHandleRegistry.erase(connection);
}

}  // namespace qvlink
