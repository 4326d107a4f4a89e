/*
 * Encodes the client's SOCKS5 requests into byte vectors and works out how long a reply must be
 * from the bytes received so far. The encoders check lengths before they touch the result, then
 * replace its old content. `Socks5ReplyReader::gather` calls `expectedLength` again after each
 * read, so a reply's length can grow as its header becomes known.
 */
#include "groups/api/connectors/socks5messages.h"

#include <string>

#include "foundation/socket/ipv4address.h"

namespace qvlink::api {

namespace {

constexpr std::uint8_t k_VERSION = 5;
constexpr std::uint8_t k_NO_AUTHENTICATION = 0;
constexpr std::uint8_t k_USERNAME_PASSWORD = 2;
constexpr std::uint8_t k_AUTHENTICATION_VERSION = 1;
constexpr std::uint8_t k_CONNECT = 1;
constexpr std::uint8_t k_IPV4 = 1;
constexpr std::uint8_t k_DOMAIN_NAME = 3;
constexpr std::uint8_t k_IPV6 = 4;

// The length goes into one byte, so callers must limit the text to 255 bytes: 256 would be written
// as 0 and the text would be misread.
void appendText(Socks5Message::Bytes* result, std::string_view text)
{
    result->push_back(static_cast<std::uint8_t>(text.size()));
    result->insert(result->end(), text.begin(), text.end());
}

}  // namespace

void Socks5Message::methodRequest(Bytes* result, bool offerAuthentication)
{
    result->clear();
    result->push_back(k_VERSION);
    if (offerAuthentication) {
        result->push_back(2);
        result->push_back(k_NO_AUTHENTICATION);
        result->push_back(k_USERNAME_PASSWORD);
    }
    else {
        result->push_back(1);
        result->push_back(k_NO_AUTHENTICATION);
    }
}

bool Socks5Message::authenticationRequest(Bytes* result, std::string_view username,
                                          std::string_view password)
{
    // Checked before `clear`, so a refused request leaves the caller's bytes as they were.
    if (username.size() > k_MAX_NAME_LENGTH || password.size() > k_MAX_NAME_LENGTH) {
        return false;
    }
    result->clear();
    result->push_back(k_AUTHENTICATION_VERSION);
    appendText(result, username);
    appendText(result, password);
    return true;
}

bool Socks5Message::connectRequest(Bytes* result, std::string_view host, int port,
                                   bool* isAddress)
{
    // The address parser takes a terminated text.
    const std::string text(host);
    foundation::IPv4Address address;
    const bool dotted = text.size() == host.size() && address.setIpAddress(text.c_str());
    // The limit concerns names only, because an address is sent as four bytes without a length.
    if (!dotted && host.size() > k_MAX_NAME_LENGTH) {
        return false;
    }
    result->clear();
    result->push_back(k_VERSION);
    result->push_back(k_CONNECT);
    result->push_back(0);
    if (dotted) {
        result->push_back(k_IPV4);
        // The network-order address: its bytes in memory order.
        const std::uint32_t networkAddress = address.ipAddress();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&networkAddress);
        result->insert(result->end(), bytes, bytes + 4);
    }
    else {
        result->push_back(k_DOMAIN_NAME);
        appendText(result, host);
    }
    // Port 443 is 0x01BB and becomes the bytes 1 and 187.
    result->push_back(static_cast<std::uint8_t>((port >> 8) & 0xff));
    result->push_back(static_cast<std::uint8_t>(port & 0xff));
    if (isAddress) {
        *isAddress = dotted;
    }
    return true;
}

// Tells `gather` how far it may read without taking bytes that follow the reply. For a bound name
// of 11 bytes the answer grows from 4 to 5, when the length byte is needed, and then to 4 + 1 + 11
// + 2 = 18.
int Socks5ReplyReader::expectedLength(Kind kind, const std::uint8_t* bytes, int size)
{
    constexpr int k_HEADER = 4;
    if (kind == METHOD || kind == AUTHENTICATION) {
        return 2;
    }
    // The address type is the fourth byte, so nothing below may look at it until the whole header
    // is there.
    if (size < k_HEADER) {
        return k_HEADER;
    }
    if (kind == CONNECT && bytes[0] != k_VERSION) {
        return k_HEADER;
    }
    // A refusal counts as complete after its header, so the reader does not wait for a bound
    // address that the proxy might not send.
    if (kind == CONNECT_HEADER_CHECK && bytes[1] != 0) {
        return k_HEADER;
    }
    switch (bytes[3]) {
    case k_IPV4:
        // Address plus two port bytes: 10 in all for IPv4, and 22 for IPv6 below.
        return k_HEADER + 4 + 2;
    case k_IPV6:
        return k_HEADER + 16 + 2;
    case k_DOMAIN_NAME:
        if (size < k_HEADER + 1) {
            return k_HEADER + 1;
        }
        // At most 4 + 1 + 255 + 2: the length is one byte.
        return k_HEADER + 1 + bytes[k_HEADER] + 2;
    default:
        return k_HEADER;
    }
}

}  // namespace qvlink::api
