#ifndef SRC_PLATFORM_PLATFORMTRANSPORT_H
#define SRC_PLATFORM_PLATFORMTRANSPORT_H

// The carrier of framed messages between a session and one platform server.
// `start` makes one connect attempt in the background and reports its
// outcome, and later the end of the session, through the state callback;
// received messages reach the data callback.

#include <functional>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink {

struct TlsStatus {
    // 0 no TLS, 1 TLS stopped after the negotiation, 2 TLS established.
    int d_state = 0;
    // The negotiated cipher's name when the state is 2, else empty.
    std::string d_cipher;
};

class PlatformTransport {
  public:
    enum EventType {
        CONNECTED = 1,   // the session is up (code 0)
        FAILED = 2,      // the connect attempt failed (code: why)
        TERMINATED = 3   // the session went down (code 0)
    };

    enum SendResult {
        SUCCESS = 0,            // written, or queued for writing
        FAILURE = 1,            // no session, or the connection is dead
        MESSAGE_TOO_LARGE = 2   // payload of 12,582,912 bytes or more
    };

    using StateCallback = std::function<void(EventType event, int code)>;
    using DataCallback =
        std::function<void(const api::MessageProlog& prolog, const foundation::Blob& payload)>;

    virtual ~PlatformTransport();

    // Starts one connect attempt bounded by `connectTimeout`: 0 when it was
    // issued; non-zero otherwise.
    virtual int start(const StateCallback& stateCallback, const DataCallback& dataCallback,
                      const foundation::TimeInterval& connectTimeout) = 0;

    // Stops the session or the attempt; the outcome arrives through the
    // state callback. 0.
    virtual int stop() = 0;

    virtual SendResult sendMessage(const api::MessageProlog& prolog,
                                   const foundation::Blob& payload) = 0;

    // Returns once the write cache is no longer over its high-water mark.
    virtual void flush() = 0;

    // Replaces the server address with "<host>:<port>" for the next start:
    // 0, or -1 for a bad text.
    virtual int setAddress(const std::string& address) = 0;

    // 0 and the value of the server property `name`, or -1.
    virtual int getProperty(std::string* value, const std::string& name) = 0;

    // "<host>:<port>".
    virtual std::string address() = 0;

    // The TLS status of the running session: 0, or -1 when not started.
    virtual int getTlsStatus(TlsStatus* status);

    // True when the running session is compressed.
    virtual bool isCompressed();

    // Bytes waiting in the write cache.
    virtual int writeQueueSize() = 0;
};

}  // namespace qvlink

#endif
