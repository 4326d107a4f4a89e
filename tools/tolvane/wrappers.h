#ifndef TOOLS_TOLVANE_WRAPPERS_H
#define TOOLS_TOLVANE_WRAPPERS_H

// The program's classes over the exported C interface: each holds its C
// handle, forwards each operation to one C function and turns a non-zero
// result into an exception (tools/tolvane/exception.h); functions added in
// later versions of the interface are reached through the function table
// (tools/tolvane/functiontableaccess.h).

#include <cstdint>
#include <ostream>
#include <string>

#include "include/qvlink/qvlink.h"
#include "tools/tolvane/correlationid.h"

namespace qvlink::tolvane {

// The writer given to the library's print and serialisation functions, with
// an `std::ostream` as the stream: writes the `length` bytes, flushes, and
// returns non-zero when the stream has failed, 0 otherwise.
int writeToStream(const char* data, int length, void* stream);

// An interned name; destroyed (which the library treats as a no-op) when
// not null.
class Name {
  public:
    explicit Name(const char* text) : d_handle(qvlink_Name_create(text)) {}
    ~Name();
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    qvlink_Name* handle() const { return d_handle; }

  private:
    qvlink_Name* d_handle;
};

// An element of a message or a request; owns nothing.
class Element {
  public:
    explicit Element(qvlink_Element* handle = nullptr) : d_handle(handle) {}
    qvlink_Element* handle() const { return d_handle; }

    Element getElement(const Name& name) const;
    std::string getValueAsString() const;
    void setElement(const Name& name, const char* value);
    void print(std::ostream& stream, int level, int spacesPerLevel) const;

  private:
    qvlink_Element* d_handle;
};

// An identity; one reference, released at the end.
class Identity {
  public:
    explicit Identity(qvlink_Identity* handle = nullptr) : d_handle(handle) {}
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&& other) noexcept : d_handle(other.d_handle) { other.d_handle = nullptr; }
    qvlink_Identity* handle() const { return d_handle; }

  private:
    qvlink_Identity* d_handle;
};

// A request; destroyed at the end.
class Request {
  public:
    explicit Request(qvlink_Request* handle);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&& other) noexcept;
    qvlink_Request* handle() const { return d_handle; }
    Element elements() const { return Element(d_elements); }

  private:
    qvlink_Request* d_handle;
    qvlink_Element* d_elements;
};

// A service; one reference, released at the end.
class Service {
  public:
    explicit Service(qvlink_Service* handle = nullptr) : d_handle(handle) {}
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    Service(Service&& other) noexcept : d_handle(other.d_handle) { other.d_handle = nullptr; }
    qvlink_Service* handle() const { return d_handle; }

    // The request of the authorization operation `operationName` (null: the
    // service's default one).
    Request createAuthorizationRequest(const char* operationName = nullptr) const;

  private:
    qvlink_Service* d_handle;
};

// An event; one reference, released at the end.
class Event {
  public:
    explicit Event(qvlink_Event* handle = nullptr) : d_handle(handle) {}
    ~Event();
    Event(const Event& other);
    Event& operator=(const Event& rhs);
    qvlink_Event* handle() const { return d_handle; }
    int eventType() const { return qvlink_Event_eventType(d_handle); }

    // Takes over `handle`'s reference, releasing the one held before.
    void reset(qvlink_Event* handle);

  private:
    qvlink_Event* d_handle;
};

// A message of an event. A cloned message holds a reference of its own,
// released at the end through the function table.
class Message {
  public:
    Message(qvlink_Message* handle, bool cloned);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&& other) noexcept;
    qvlink_Message* handle() const { return d_handle; }
    bool isCloned() const { return d_cloned; }
    Element elements() const { return Element(d_elements); }
    qvlink_Name* messageType() const { return qvlink_Message_messageType(d_handle); }
    void print(std::ostream& stream, int level, int spacesPerLevel) const;

  private:
    qvlink_Message* d_handle;
    qvlink_Element* d_elements;
    bool d_cloned;
};

// Walks an event's messages.
class MessageIterator {
  public:
    explicit MessageIterator(const Event& event);
    ~MessageIterator();
    MessageIterator(const MessageIterator&) = delete;
    MessageIterator& operator=(const MessageIterator&) = delete;

    // Moves to the next message; false at the end.
    bool next();
    // The current message; with `clonable` it holds a reference of its own
    // when the table offers the reference add.
    Message message(bool clonable = false) const;

  private:
    qvlink_MessageIterator* d_handle;
    qvlink_Message* d_current = nullptr;
};

// TLS options, made and destroyed through the function table.
class TlsOptions {
  public:
    TlsOptions();
    ~TlsOptions();
    TlsOptions(const TlsOptions&) = delete;
    TlsOptions& operator=(const TlsOptions& rhs);
    const qvlink_TlsOptions* handle() const { return d_handle; }

    static TlsOptions createFromFiles(const char* credentialsFile, const char* password,
                                      const char* trustMaterialFile);
    static TlsOptions createFromBlobs(const char* credentials, int credentialsLength,
                                      const char* password, const char* trustMaterial,
                                      int trustMaterialLength);

  private:
    explicit TlsOptions(qvlink_TlsOptions* handle) : d_handle(handle) {}
    qvlink_TlsOptions* d_handle;
};

// Session options, destroyed at the end.
class SessionOptions {
  public:
    SessionOptions() : d_handle(qvlink_SessionOptions_create()) {}
    explicit SessionOptions(qvlink_SessionOptions* handle) : d_handle(handle) {}
    ~SessionOptions() { qvlink_SessionOptions_destroy(d_handle); }
    SessionOptions(const SessionOptions&) = delete;
    SessionOptions& operator=(const SessionOptions&) = delete;
    qvlink_SessionOptions* handle() const { return d_handle; }

    // The session options keep their own copy of the TLS options.
    static void setTlsOptions(qvlink_SessionOptions* options, const TlsOptions& tlsOptions);

  private:
    qvlink_SessionOptions* d_handle;
};

struct QlxUtil {
    // New session options (the caller destroys them) filled with the
    // servers the leased-line configuration service names for `remotePort`.
    static qvlink_SessionOptions* getOptionsForLeasedLines(int remotePort,
                                                           const TlsOptions& tlsOptions);
};

struct TestUtil {
    // Writes the service's definition document to `stream`.
    static void serializeService(std::ostream& stream, const Service& service);
};

struct HighResolutionClock {
    // Nanoseconds of the library's clock.
    static qvlink_TimePoint now();
};

}  // namespace qvlink::tolvane

#endif
