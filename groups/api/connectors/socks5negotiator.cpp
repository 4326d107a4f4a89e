/*
 * Runs the client side of one SOCKS5 exchange as a chain of read handlers on a connected stream
 * socket. `launch` checks the field lengths, builds the connect request in advance and sends the
 * method offer; each reply handler then sends the next request, by way of the credentials if the
 * proxy asks for them. Before a request is written, the shared reply reader is reset to the
 * expected kind and the next handler is registered, so a fast reply finds both ready. Failures,
 * time-out, abort and success all meet in `end`, which lets one caller through, removes the socket
 * events and the timer, and then reports.
 */
#include "groups/api/connectors/socks5negotiator.h"

#include <cstring>
#include <ostream>
#include <sstream>

#include "foundation/socket/ipv4address.h"
#include "foundation/system/printer.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"
#include "groups/api/connectors/socks5messages.h"

namespace qvlink::api {

// ----------------------------------------------------------------------------
// DetailedStatus

DetailedStatus::DetailedStatus(foundation::Allocator* allocator)
: d_description(foundation::StlAllocator<char>(allocator))
, d_address(allocator)
{
}

DetailedStatus::DetailedStatus(std::string_view description, foundation::Allocator* allocator)
: d_description(description.data(), description.size(), foundation::StlAllocator<char>(allocator))
, d_address(allocator)
{
}

DetailedStatus::DetailedStatus(std::string_view description, const foundation::Endpoint& address,
                               foundation::Allocator* allocator)
: d_description(description.data(), description.size(), foundation::StlAllocator<char>(allocator))
, d_address(address, allocator)
{
}

// The copy takes its memory from `allocator`, not from the allocator that `other` was built with.
DetailedStatus::DetailedStatus(const DetailedStatus& other, foundation::Allocator* allocator)
: d_description(other.d_description, foundation::StlAllocator<char>(allocator))
, d_address(other.d_address, allocator)
{
}

// The description goes to the printer as a C string, so the output stops at the first null
// character in it.
std::ostream& DetailedStatus::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("description", d_description.c_str());
    // An endpoint with port 0 counts as unset: a status given a host name but port 0 prints the
    // description alone.
    if (hasAddress()) {
        printer.printAttribute("address", d_address);
    }
    printer.end();
    return stream;
}

std::string DetailedStatus::printed() const
{
    std::ostringstream out;
    print(out, 0, -1);
    return out.str();
}

std::ostream& operator<<(std::ostream& stream, const DetailedStatus& status)
{
    return status.print(stream, 0, -1);
}

// ----------------------------------------------------------------------------
// Negotiator_Negotiation

class Negotiator_Negotiation {
  public:
    using Pointer = std::shared_ptr<Negotiator_Negotiation>;
    using TimerHandle = foundation::TimerEventManager::TimerHandle;

    // Copies the credentials, destination and callback but keeps bare pointers to the socket and
    // the event manager. Nothing is registered or sent until `launch`. The handle is read from the
    // socket once here, so that `end` can remove the events by handle without touching the socket
    // object.
    Negotiator_Negotiation(foundation::StreamSocket* socket, const foundation::Endpoint& destination,
                           const foundation::ProxyCredentials& credentials,
                           const Negotiator::Callback& callback,
                           foundation::TimerEventManager* eventManager,
                           const foundation::TimeInterval& timeout, foundation::Allocator* allocator)
    : d_credentials(credentials, allocator)
    , d_destination(destination, allocator)
    , d_socket_p(socket)
    , d_handle(socket->handle())
    , d_callback(callback)
    , d_eventManager_p(eventManager)
    , d_timeout(timeout)
    {
    }

    // `end` sets `d_timer` back to the null handle when it cancels the timer, and `onTimeout` does
    // so when the timer fires, so this acts only on a timer that neither of them has dealt with.
    ~Negotiator_Negotiation()
    {
        if (foundation::TimerEventManager::isTimer(d_timer)) {
            d_eventManager_p->deregisterTimer(d_timer);
        }
    }

    Negotiator_Negotiation(const Negotiator_Negotiation&) = delete;
    Negotiator_Negotiation& operator=(const Negotiator_Negotiation&) = delete;

    // The handlers are static and take the shared pointer, not `this`, because each registered
    // function must own a share of the negotiation for as long as the event manager keeps it.
    static int launch(const Pointer& self, const Negotiator::LogCallback& logCallback);
    static void end(const Pointer& self, int status, std::string_view text, bool suppressCallback);

  private:
    static void onMethodResponse(const Pointer& self);
    static void sendCredentials(const Pointer& self);
    static void onAuthResponse(const Pointer& self);
    static void sendConnectRequest(const Pointer& self);
    static void onConnectResponse(const Pointer& self);
    static void onTimeout(const Pointer& self);

    // Registers `handler` for READ events of the handle: true, or false
    // after ending the negotiation.
    static bool registerRead(const Pointer& self, void (*handler)(const Pointer&));

    // Writes `bytes` whole: true, or false when fewer were written.
    bool writeAll(const Socks5Message::Bytes& bytes);

    // Gathers the reply being read; WAITING once the negotiation has
    // ended, so that a late handler does nothing.
    Socks5ReplyReader::Progress gather()
    {
        if (isDone()) {
            return Socks5ReplyReader::WAITING;
        }
        // The reader decides how many bytes to ask for; the lambda only ties it to this socket. A
        // reply may arrive in pieces, in which case the handler gets WAITING, returns, and stays
        // registered for the next READ event.
        return d_reader.gather([this](char* buffer, int numBytes) {
            return d_socket_p->read(buffer, numBytes);
        });
    }

    void log(const std::string& text) const
    {
        // An empty log callback is allowed and drops the text. Severity 5 is the debug step of the
        // 1 to 6 scale that `LogCallback` uses.
        if (d_logCallback) {
            d_logCallback(5, text);
        }
    }

    bool isDone() const { return d_done.load() != 0; }

    foundation::ProxyCredentials d_credentials;
    foundation::Endpoint d_destination;
    // Not owned. The socket must stay alive until the negotiation has ended, since the handlers
    // read and write through it.
    foundation::StreamSocket* d_socket_p;
    foundation::SocketHandle d_handle;
    Negotiator::Callback d_callback;  // taken out when the negotiation ends
    foundation::TimerEventManager* d_eventManager_p;
    foundation::TimeInterval d_timeout;
    TimerHandle d_timer = foundation::TimerEventManager::k_NULL_TIMER;  // under d_mutex
    foundation::Mutex d_mutex;
    // Goes from 0 to 1 once, in `end`, and never back. Handlers that are already running on the
    // dispatcher thread test it to notice an abort from another thread.
    std::atomic<int> d_done{0};
    Negotiator::LogCallback d_logCallback;
    // Built and checked by `launch`, but sent only after the method reply or the authentication
    // reply allows it.
    Socks5Message::Bytes d_connectRequest;
    std::string d_connectText;
    Socks5ReplyReader d_reader;  // dispatcher thread only
};

// A short write counts as a failure and the rest is not retried. Callers end the negotiation then,
// because the proxy would be left with half a request.
bool Negotiator_Negotiation::writeAll(const Socks5Message::Bytes& bytes)
{
    const int size = static_cast<int>(bytes.size());
    return d_socket_p->write(reinterpret_cast<const char*>(bytes.data()), size) == size;
}

int Negotiator_Negotiation::launch(const Pointer& self, const Negotiator::LogCallback& logCallback)
{
    // Must be set before any event is registered, since a handler may log as soon as it runs.
    self->d_logCallback = logCallback;

    // The user name alone decides whether authentication is offered. With an empty user name, a
    // password is neither checked for length nor sent.
    const bool authenticate = !self->d_credentials.username().empty();
    // Serves both as the flag for a refusal and as the field's name in the log line. The limit
    // exists because SOCKS5 carries each of these lengths in a single byte.
    const char* tooLong = nullptr;
    if (authenticate && self->d_credentials.username().size() > Socks5Message::k_MAX_NAME_LENGTH) {
        tooLong = "user name";
    }
    else if (authenticate &&
             self->d_credentials.password().size() > Socks5Message::k_MAX_NAME_LENGTH) {
        tooLong = "password";
    }
    else {
        bool isAddress = false;
        // Building the request now rather than after the first replies means that an oversized
        // destination name is found before the proxy has received a byte. The call also tells
        // whether the host name was taken as an IPv4 address, which selects the log wording below.
        if (!Socks5Message::connectRequest(&self->d_connectRequest, self->d_destination.hostname(),
                                           self->d_destination.port(), &isAddress)) {
            tooLong = "destination name";
        }
        else {
            std::ostringstream text;
            if (isAddress) {
                char printed[foundation::IPv4Address::k_MAX_ADDRESS_AND_PORT_TEXT];
                foundation::IPv4Address(self->d_destination.hostname().c_str(),
                                        self->d_destination.port())
                    .formatAddressAndPort(printed);
                text << "request connection to IPv4 " << printed;
            }
            else {
                text << "request connection to domainname " << self->d_destination;
            }
            self->d_connectText = text.str();
        }
    }
    if (tooLong) {
        self->log(std::string(tooLong) + " longer than 255 bytes");
        // The callback is suppressed on each failure path of `launch`: the caller learns the
        // outcome from the return value, and would otherwise be told twice.
        end(self, NegotiationStatus::FAILURE, "", true);
        return NegotiationStatus::FAILURE;
    }

    Socks5Message::Bytes request(foundation::StlAllocator<std::uint8_t>(
        self->d_credentials.allocator()));
    Socks5Message::methodRequest(&request, authenticate);

    // The reader has to expect a method reply before the handler is registered, because the
    // handler may run on the dispatcher thread straight away.
    self->d_reader.reset(Socks5ReplyReader::METHOD);
    // Each lambda captures this copy, so the negotiation lives on even if the caller drops its own
    // pointer after the launch.
    const Pointer held = self;
    if (self->d_eventManager_p->registerSocketEvent(self->d_handle,
                                                    foundation::SocketEventType::READ,
                                                    [held] { onMethodResponse(held); }) != 0) {
        end(self, NegotiationStatus::FAILURE, "", true);
        return NegotiationStatus::FAILURE;
    }
    // The timer wants a point in time, so the time-out is added to the current time; a zero
    // time-out registers no timer. The lock is held until the timer's handle is stored, so a timer
    // that fires at once waits in `onTimeout` and cannot have its reset of `d_timer` overwritten
    // here.
    if (self->d_timeout != foundation::TimeInterval()) {
        foundation::LockGuard guard(&self->d_mutex);
        foundation::TimeInterval expiry = foundation::CurrentTime::now();
        expiry.addInterval(self->d_timeout.seconds(), self->d_timeout.nanoseconds());
        self->d_timer = self->d_eventManager_p->registerTimer(expiry, [held] { onTimeout(held); });
    }
    // The read handler and the timer are already in place at this point, so a failed write has to
    // go through `end` to remove them.
    if (!self->writeAll(request)) {
        end(self, NegotiationStatus::FAILURE, "", true);
        return NegotiationStatus::FAILURE;
    }
    return NegotiationStatus::SUCCESS;
}

// The caller must reset the reader for the next reply first. On false the negotiation is over,
// ended here or elsewhere, and the caller must write nothing more.
bool Negotiator_Negotiation::registerRead(const Pointer& self, void (*handler)(const Pointer&))
{
    const Pointer held = self;
    if (self->d_eventManager_p->registerSocketEvent(self->d_handle,
                                                    foundation::SocketEventType::READ,
                                                    [held, handler] { handler(held); }) < 0) {
        end(self, NegotiationStatus::FAILURE, "error registering read handler", false);
        return false;
    }
    if (self->isDone()) {
        // Ended meanwhile (an abort from another thread): nothing may stay
        // registered.
        self->d_eventManager_p->deregisterSocket(self->d_handle);
        return false;
    }
    return true;
}

void Negotiator_Negotiation::onMethodResponse(const Pointer& self)
{
    const Socks5ReplyReader::Progress progress = self->gather();
    if (progress == Socks5ReplyReader::WAITING) {
        return;
    }
    if (progress == Socks5ReplyReader::FAILED) {
        end(self, NegotiationStatus::FAILURE,
            "error reading method response, rc " +
                std::to_string(self->d_reader.lastReadResult()),
            false);
        return;
    }
    // The method reply is two bytes, the version and then the chosen method, so the choice is at
    // index 1. 0x00 means no authentication, 0x02 user name and password, and 0xFF that none of
    // the offered methods is acceptable.
    const int method = self->d_reader.bytes()[1];
    switch (method) {
    case 0x00:
        sendConnectRequest(self);
        break;
    case 0x02:
        // A proxy may choose only from what was offered, and `launch` offers user name and
        // password only when the user name is not empty.
        if (!self->d_credentials.username().empty()) {
            sendCredentials(self);
        }
        else {
            end(self, NegotiationStatus::FAILURE,
                "Got authentication request when we did not offer authentication as an "
                "option, closing",
                false);
        }
        break;
    case 0xFF:
        end(self, NegotiationStatus::FAILURE, "proxy server rejected all authentication methods",
            false);
        break;
    default:
        end(self, NegotiationStatus::FAILURE,
            "unknown response " + std::to_string(method) + " from proxy server", false);
        break;
    }
}

void Negotiator_Negotiation::sendCredentials(const Pointer& self)
{
    Socks5Message::Bytes request(foundation::StlAllocator<std::uint8_t>(
        self->d_credentials.allocator()));
    // The lengths were checked at the launch.
    Socks5Message::authenticationRequest(&request, self->d_credentials.username(),
                                         self->d_credentials.password());
    self->d_reader.reset(Socks5ReplyReader::AUTHENTICATION);
    bool written = false;
    if (registerRead(self, &onAuthResponse)) {
        written = self->writeAll(request);
    }
    // The password does not linger in freed memory.
    std::memset(request.data(), 0, request.size());
    // When `registerRead` returns false the negotiation is already done, so this reports only a
    // failed write on a negotiation that is still running.
    if (!written && !self->isDone()) {
        end(self, NegotiationStatus::FAILURE, "error writing username/password", false);
    }
}

void Negotiator_Negotiation::onAuthResponse(const Pointer& self)
{
    const Socks5ReplyReader::Progress progress = self->gather();
    if (progress == Socks5ReplyReader::WAITING) {
        return;
    }
    if (progress == Socks5ReplyReader::FAILED) {
        end(self, NegotiationStatus::FAILURE, "error reading authentication response", false);
        return;
    }
    // The second byte is the status of the user name and password exchange. Zero means accepted;
    // any other value is a rejection.
    if (self->d_reader.bytes()[1] != 0) {
        end(self, NegotiationStatus::FAILURE, "authentication rejected", false);
        return;
    }
    sendConnectRequest(self);
}

// Reached either straight from the method reply or after a successful authentication. The request
// bytes and the log text are those prepared by `launch`.
void Negotiator_Negotiation::sendConnectRequest(const Pointer& self)
{
    self->d_reader.reset(Socks5ReplyReader::CONNECT);
    if (!registerRead(self, &onConnectResponse)) {
        return;
    }
    if (self->writeAll(self->d_connectRequest)) {
        self->log(self->d_connectText);
    }
    else {
        end(self, NegotiationStatus::FAILURE, "error writing connection request", false);
    }
}

namespace {

// Returns a string literal that needs no freeing, or null for a code outside 0 to 8, which tells
// the caller to word the unknown code itself.
const char* replyCodeText(int code)
{
    switch (code) {
    case 0:
        return "status: request granted";
    case 1:
        return "status: general failure";
    case 2:
        return "status: connection not allowed";
    case 3:
        return "status: network unreachable";
    case 4:
        return "status: host unreachable";
    case 5:
        return "status: connection refused";
    case 6:
        return "status: time to live expired";
    case 7:
        return "status: cmd protocol not supported";
    case 8:
        return "status: address type not supported";
    default:
        return nullptr;
    }
}

}  // namespace

void Negotiator_Negotiation::onConnectResponse(const Pointer& self)
{
    const Socks5ReplyReader::Progress progress = self->gather();
    if (progress == Socks5ReplyReader::WAITING) {
        return;
    }
    std::string text = "connect response: ";
    const Socks5ReplyReader& reader = self->d_reader;
    const std::uint8_t* bytes = reader.bytes();
    if (progress == Socks5ReplyReader::FAILED) {
        const std::string rc = std::to_string(reader.lastReadResult());
        // The number of bytes gathered shows which part of the reply was cut off. The fixed head
        // is four bytes: version, reply code, a reserved byte and the address type. For type 0x03,
        // a domain name, a fifth byte gives the name's length.
        if (reader.size() < 4) {
            text += "error reading: " + rc;
        }
        else if (bytes[3] == 0x03 && reader.size() < 5) {
            text += "error reading domainname length: " + rc;
        }
        else {
            // Takes the head, and the length byte of a domain name, off the whole reply's length.
            // With the standard's 10 bytes for an IPv4 reply this gives 10 - 4 = 6: four address
            // bytes and two port bytes.
            const int addressLength =
                Socks5ReplyReader::expectedLength(reader.kind(), bytes, reader.size()) - 4 -
                (bytes[3] == 0x03 ? 1 : 0);
            text += "error reading bound address, expected " + std::to_string(addressLength) +
                    ", got " + rc;
        }
        end(self, NegotiationStatus::FAILURE, text, false);
        return;
    }
    // The version and the address type are checked before the reply code, so a malformed reply
    // fails even when its code says the request was granted.
    if (bytes[0] != 5) {
        text += "invalid SOCK version, expected 5, got ";
        text += static_cast<char>(bytes[0]);
        end(self, NegotiationStatus::FAILURE, text, false);
        return;
    }
    if (bytes[3] != 0x01 && bytes[3] != 0x03 && bytes[3] != 0x04) {
        text += "received invalid address type: ";
        text += static_cast<char>(bytes[3]);
        end(self, NegotiationStatus::FAILURE, text, false);
        return;
    }
    const int code = bytes[1];
    if (const char* codeText = replyCodeText(code)) {
        text += codeText;
    }
    else {
        text += "status: unknown = ";
        text += static_cast<char>(code);
    }
    // Only code 0 is a success. `end` also removes the read handler, so bytes arriving through the
    // tunnel after this reply are left for the socket's next user.
    end(self, code == 0 ? NegotiationStatus::SUCCESS : NegotiationStatus::FAILURE, text, false);
}

void Negotiator_Negotiation::onTimeout(const Pointer& self)
{
    if (self->isDone()) {
        return;
    }
    {
        // The timer has fired: nothing may cancel it again.
        foundation::LockGuard guard(&self->d_mutex);
        self->d_timer = foundation::TimerEventManager::k_NULL_TIMER;
    }
    end(self, NegotiationStatus::FAILURE, "timeout", false);
}

void Negotiator_Negotiation::end(const Pointer& self, int status, std::string_view text,
                                 bool suppressCallback)
{
    // The exchange succeeds for the first caller only. A time-out, an abort and a reply may
    // compete, and the losers return without touching the events or the callback.
    int expected = 0;
    if (!self->d_done.compare_exchange_strong(expected, 1)) {
        return;
    }
    // Hold the negotiation: removing the events and the timer destroys the
    // functions that hold it.
    const Pointer held = self;
    held->d_eventManager_p->deregisterSocket(held->d_handle);
    {
        foundation::LockGuard guard(&held->d_mutex);
        const TimerHandle timer = held->d_timer;
        held->d_timer = foundation::TimerEventManager::k_NULL_TIMER;
        if (foundation::TimerEventManager::isTimer(timer)) {
            held->d_eventManager_p->deregisterTimer(timer);
        }
    }
    // Taking the callback out releases what it captured once this call returns, whether or not it
    // is invoked. That breaks the cycle in which the callback's owner holds the negotiation and
    // the negotiation holds the callback. It is called with `d_mutex` released, so it may start
    // further work.
    Negotiator::Callback callback;
    callback.swap(held->d_callback);
    if (!suppressCallback && callback) {
        callback(status, DetailedStatus(text));
    }
}

// ----------------------------------------------------------------------------
// Negotiator

Negotiator::Negotiator(foundation::TimerEventManager* eventManager,
                       foundation::Allocator* allocator)
: d_eventManager_p(eventManager)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

std::shared_ptr<Negotiator_Negotiation> Negotiator::createNegotiation(
    foundation::StreamSocket* socket, const foundation::Endpoint& destination,
    const Callback& callback, const foundation::TimeInterval& timeout)
{
    // Goes on with fresh credentials that hold no user name, which makes `launch` offer no
    // authentication.
    return createNegotiation(socket, destination, foundation::ProxyCredentials(d_allocator_p),
                             callback, timeout);
}

std::shared_ptr<Negotiator_Negotiation> Negotiator::createNegotiation(
    foundation::StreamSocket* socket, const foundation::Endpoint& destination,
    const foundation::ProxyCredentials& credentials, const Callback& callback,
    const foundation::TimeInterval& timeout)
{
    return std::allocate_shared<Negotiator_Negotiation>(
        foundation::StlAllocator<Negotiator_Negotiation>(d_allocator_p), socket, destination,
        credentials, callback, d_eventManager_p, timeout, d_allocator_p);
}

int Negotiator::launchNegotiation(const std::shared_ptr<Negotiator_Negotiation>& negotiation,
                                  const LogCallback& logCallback)
{
    return Negotiator_Negotiation::launch(negotiation, logCallback);
}

void Negotiator::abortNegotiation(const std::shared_ptr<Negotiator_Negotiation>& negotiation)
{
    // `negotiation` must not be null. The call does nothing if the negotiation has already ended,
    // so racing with a normal outcome is harmless.
    Negotiator_Negotiation::end(negotiation, NegotiationStatus::FAILURE, "", true);
}

}  // namespace qvlink::api
