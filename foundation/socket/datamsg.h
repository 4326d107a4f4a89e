#ifndef FOUNDATION_SOCKET_DATAMSG_H
#define FOUNDATION_SOCKET_DATAMSG_H

// The record in which the channel pool delivers received bytes: a shared
// buffer chain (its length is the data length), two integers for the
// holder's own use and the id of the channel the data came from. Copied and
// assigned member by member; copies share the chain.

#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"

namespace qvlink::foundation {

class DataMsg {
  public:
    // No chain, both integers 0, channel id 0.
    DataMsg() = default;

    DataMsg(std::shared_ptr<PooledBufferChain> data, int channelId)
    : d_data(std::move(data))
    , d_channelId(channelId)
    {
    }

    const std::shared_ptr<PooledBufferChain>& data() const { return d_data; }
    void setData(std::shared_ptr<PooledBufferChain> data) { d_data = std::move(data); }

    // The data length: 0 without a chain.
    int length() const { return d_data ? d_data->length() : 0; }

    // Kept for the holder's use (a reading channel keeps its held byte
    // count and its next threshold here).
    int userDataField1() const { return d_userDataField1; }
    int userDataField2() const { return d_userDataField2; }
    void setUserDataField1(int value) { d_userDataField1 = value; }
    void setUserDataField2(int value) { d_userDataField2 = value; }

    int channelId() const { return d_channelId; }
    void setChannelId(int channelId) { d_channelId = channelId; }

  private:
    std::shared_ptr<PooledBufferChain> d_data;
    int d_userDataField1 = 0;
    int d_userDataField2 = 0;
    int d_channelId = 0;
};

struct DataMsgUtil {
    // Copies the first `numBytes` bytes of the message's chain into the
    // empty `blob`, whose length becomes `numBytes` (new buffers from its
    // factory). Nothing is done for 0. `numBytes` must not exceed the
    // message's length.
    static void copyToBlob(Blob* blob, const DataMsg& msg, int numBytes);
};

}  // namespace qvlink::foundation

#endif
