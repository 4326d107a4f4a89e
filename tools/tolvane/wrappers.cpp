/*
 * Carries calls on C++ objects to the C interface and ties the lifetime of library handles to
 * those objects. A Service yields a Request whose elements are filled in by name, while an Event
 * is walked by a MessageIterator whose messages expose elements to read or print. Elements and
 * uncloned messages only borrow, so the object they came from must outlive them. Functions from
 * the table are looked up at each use, either with a fallback when absent or as a requirement.
 * Printing and serialising share writeToStream as their callback.
 */
#include "tools/tolvane/wrappers.h"

#include "tools/tolvane/exception.h"
#include "tools/tolvane/functiontableaccess.h"

namespace qvlink::tolvane {

int writeToStream(const char* data, int length, void* stream)
{
    // The void pointer must have been made from a std::ostream*, as the callers here do with
    // &stream; a pointer to a derived stream type, converted directly, need not have the same
    // address.
    std::ostream& out = *static_cast<std::ostream*>(stream);
    // A negative length is refused before it reaches write. A length of 0 writes nothing but still
    // flushes and reports the stream's state.
    if (length < 0) {
        return 1;
    }
    out.write(data, length);
    out.flush();
    return out ? 0 : 1;
}

Name::~Name()
{
    if (d_handle) {
        qvlink_Name_destroy(d_handle);
    }
}

Element Element::getElement(const Name& name) const
{
    qvlink_Element* result = nullptr;
    throwOnError(qvlink_Element_getElement(d_handle, &result, nullptr, name.handle()));
    return Element(result);
}

std::string Element::getValueAsString() const
{
    const char* text = nullptr;
    throwOnError(qvlink_Element_getValueAsString(d_handle, &text, 0));
    // The text is copied into the returned string, so the caller does not depend on the library's
    // buffer. A null text becomes an empty string, because building a std::string from null is
    // undefined.
    return text ? text : "";
}

void Element::setElement(const Name& name, const char* value)
{
    throwOnError(qvlink_Element_setElementString(d_handle, nullptr, name.handle(), value));
}

void Element::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    qvlink_Element_print(d_handle, &writeToStream, &stream, level, spacesPerLevel);
}

Identity::~Identity()
{
    if (d_handle) {
        qvlink_Identity_release(d_handle);
    }
}

Request::Request(qvlink_Request* handle)
: d_handle(handle), d_elements(handle ? qvlink_Request_elements(handle) : nullptr)
{
}

// Ownership moves with the handle; clearing the source makes its destructor skip the destroy, so
// the request is destroyed once.
Request::Request(Request&& other) noexcept
: d_handle(other.d_handle), d_elements(other.d_elements)
{
    other.d_handle = nullptr;
    other.d_elements = nullptr;
}

Request::~Request()
{
    if (d_handle) {
        qvlink_Request_destroy(d_handle);
    }
}

Service::~Service()
{
    if (d_handle) {
        qvlink_Service_release(d_handle);
    }
}

Request Service::createAuthorizationRequest(const char* operationName) const
{
    qvlink_Request* request = nullptr;
    // An error throws here, before a Request exists to own anything.
    throwOnError(qvlink_Service_createAuthorizationRequest(d_handle, &request, operationName));
    return Request(request);
}

Event::~Event()
{
    if (d_handle) {
        qvlink_Event_release(d_handle);
    }
}

Event::Event(const Event& other) : d_handle(other.d_handle)
{
    if (d_handle) {
        qvlink_Event_addRef(d_handle);
    }
}

// The new reference is taken before reset drops the old one. On self-assignment with a count of 1,
// the count goes to 2 and back to 1; releasing first would let it reach 0 and free the event still
// in use.
Event& Event::operator=(const Event& rhs)
{
    if (rhs.d_handle) {
        qvlink_Event_addRef(rhs.d_handle);
    }
    reset(rhs.d_handle);
    return *this;
}

void Event::reset(qvlink_Event* handle)
{
    qvlink_Event* previous = d_handle;
    d_handle = handle;
    if (previous) {
        qvlink_Event_release(previous);
    }
}

Message::Message(qvlink_Message* handle, bool cloned)
: d_handle(handle), d_elements(handle ? qvlink_Message_elements(handle) : nullptr), d_cloned(cloned)
{
}

Message::Message(Message&& other) noexcept
: d_handle(other.d_handle), d_elements(other.d_elements), d_cloned(other.d_cloned)
{
    other.d_handle = nullptr;
    other.d_cloned = false;
}

// Only a cloned message took a reference in MessageIterator::message, so only that one gives it
// back; otherwise the handle is left to the event.
Message::~Message()
{
    if (d_cloned && d_handle) {
        if (auto release = findTableFunction(tableFunctions::messageRelease)) {
            release(d_handle);
        }
    }
}

void Message::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    if (auto print = findTableFunction(tableFunctions::messagePrint)) {
        print(d_handle, &writeToStream, &stream, level, spacesPerLevel);
        return;
    }
    // Without the table's print function, the message's elements are printed in its place.
    elements().print(stream, level, spacesPerLevel);
}

MessageIterator::MessageIterator(const Event& event)
: d_handle(qvlink_MessageIterator_create(event.handle()))
{
}

MessageIterator::~MessageIterator()
{
    qvlink_MessageIterator_destroy(d_handle);
}

bool MessageIterator::next()
{
    // A result of 0 means that d_current now holds the next message; any other result ends the
    // walk.
    return qvlink_MessageIterator_next(d_handle, &d_current) == 0;
}

// Call this after next() has returned true, since d_current starts out null. If the table lacks
// the reference add, the message comes back uncloned even when clonable is set, so callers that
// keep it beyond the event must check isCloned().
Message MessageIterator::message(bool clonable) const
{
    bool cloned = false;
    if (clonable) {
        if (auto addRef = findTableFunction(tableFunctions::messageAddRef)) {
            addRef(d_current);
            cloned = true;
        }
    }
    return Message(d_current, cloned);
}

TlsOptions::TlsOptions() : d_handle(requireTableFunction(tableFunctions::tlsCreate)())
{
}

TlsOptions::~TlsOptions()
{
    // Only a table that offered the creation made this object.
    tableFunctionUnchecked(tableFunctions::tlsDestroy)(d_handle);
}

// Copies the contents into the handle already held, so each object still destroys its own.
TlsOptions& TlsOptions::operator=(const TlsOptions& rhs)
{
    requireTableFunction(tableFunctions::tlsCopy)(d_handle, rhs.d_handle);
    return *this;
}

TlsOptions TlsOptions::createFromFiles(const char* credentialsFile, const char* password,
                                       const char* trustMaterialFile)
{
    // The copy constructor is deleted, so this return relies on the object being built directly in
    // the caller's storage, as C++17 guarantees.
    return TlsOptions(requireTableFunction(tableFunctions::tlsCreateFromFiles)(
        credentialsFile, password, trustMaterialFile));
}

TlsOptions TlsOptions::createFromBlobs(const char* credentials, int credentialsLength,
                                       const char* password, const char* trustMaterial,
                                       int trustMaterialLength)
{
    return TlsOptions(requireTableFunction(tableFunctions::tlsCreateFromBlobs)(
        credentials, credentialsLength, password, trustMaterial, trustMaterialLength));
}

void SessionOptions::setTlsOptions(qvlink_SessionOptions* options, const TlsOptions& tlsOptions)
{
    requireTableFunction(tableFunctions::setTlsOptions)(options, tlsOptions.handle());
}

qvlink_SessionOptions* QlxUtil::getOptionsForLeasedLines(int remotePort,
                                                         const TlsOptions& tlsOptions)
{
    // Looked up before the options are created, so a throw from the lookup leaves nothing to
    // destroy.
    auto getOptions = requireTableFunction(tableFunctions::getOptionsForLeasedLines);
    qvlink_SessionOptions* options = qvlink_SessionOptions_create();
    const int rc = getOptions(options, tlsOptions.handle(), remotePort);
    if (rc != 0) {
        // No wrapper owns the options yet, so they are destroyed by hand before the throw.
        qvlink_SessionOptions_destroy(options);
        throwForErrorCode(rc);
    }
    return options;
}

void TestUtil::serializeService(std::ostream& stream, const Service& service)
{
    throwOnError(requireTableFunction(tableFunctions::serializeService)(&writeToStream, &stream,
                                                                         service.handle()));
}

qvlink_TimePoint HighResolutionClock::now()
{
    qvlink_TimePoint timePoint = 0;
    requireTableFunction(tableFunctions::highResolutionClockNow)(&timePoint);
    return timePoint;
}

}  // namespace qvlink::tolvane
