/*
 * Copies, assigns, compares and prints connection settings: keep-alive options, connector options
 * and connection sites. These operations name the fields by hand, so a new field has to be added
 * to each of them; one left out is lost in copies or ignored by equality without a compile error.
 * The print methods share one shape: a `foundation::Printer` is started on the stream, takes the
 * attributes in a fixed order and is ended, and the stream is returned for chaining.
 */
#include "groups/api/connectors/connectionsite.h"

#include <ostream>

#include "foundation/system/printer.h"

namespace qvlink::api {

// Takes an `int`, so a number outside the enumeration can be passed too; it gets the fixed text of
// the default case, and the result is never null.
const char* ConnectorDirection::toAscii(int value)
{
    switch (value) {
    case CLIENT:
        return "CLIENT";
    case SERVER:
        return "SERVER";
    default:
        return "(* UNKNOWN *)";
    }
}

std::ostream& operator<<(std::ostream& stream, ConnectorDirection::Value value)
{
    return stream << ConnectorDirection::toAscii(value);
}

// --- KeepAliveConfig ---------------------------------------------------------

std::ostream& KeepAliveConfig::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    // `level` and `spacesPerLevel` are passed on unchanged, so the caller decides the indentation
    // of a record printed inside another.
    foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("disable", d_disable);
    printer.printAttribute("sendAliveTimeout", d_sendAliveTimeout);
    printer.printAttribute("recvAliveTimeout", d_recvAliveTimeout);
    printer.printAttribute("inactivityInterval", d_inactivityInterval);
    printer.printAttribute("aliveResponseTmout", d_aliveResponseTmout);
    printer.printAttribute("inactivityRetries", d_inactivityRetries);
    printer.end();
    return stream;
}

// --- ConnectorConfig ---------------------------------------------------------

ConnectorConfig::ConnectorConfig(foundation::Allocator* allocator)
: d_features(allocator)
{
}

// `d_features` is the one field built with `allocator`; the copy does not take over the allocator
// of the original.
ConnectorConfig::ConnectorConfig(const ConnectorConfig& original, foundation::Allocator* allocator)
: d_features(original.d_features, allocator)
, d_keepAlive(original.d_keepAlive)
, d_negotiationTimeout(original.d_negotiationTimeout)
, d_sslHandshakeTimeout(original.d_sslHandshakeTimeout)
, d_direction(original.d_direction)
, d_supportSsl(original.d_supportSsl)
{
}

ConnectorConfig& ConnectorConfig::operator=(const ConnectorConfig& rhs)
{
    if (this != &rhs) {
        // Assigned first: should copying the string throw, the settings after it still have their
        // old values.
        d_features = rhs.d_features;
        d_keepAlive = rhs.d_keepAlive;
        d_negotiationTimeout = rhs.d_negotiationTimeout;
        d_sslHandshakeTimeout = rhs.d_sslHandshakeTimeout;
        d_direction = rhs.d_direction;
        d_supportSsl = rhs.d_supportSsl;
    }
    return *this;
}

std::ostream& ConnectorConfig::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    // `c_str()` ends the printed text at the first null character, while `operator==` compares the
    // whole string, so two configurations can print alike and still be unequal.
    printer.printAttribute("features", d_features.c_str());
    printer.printAttribute("keepAlive", d_keepAlive);
    printer.printAttribute("direction", d_direction);
    printer.printAttribute("negotiationTimeout", d_negotiationTimeout);
    printer.printAttribute("sslHandshakeTimeout", d_sslHandshakeTimeout);
    printer.printAttribute("supportSsl", d_supportSsl);
    printer.end();
    return stream;
}

bool operator==(const ConnectorConfig& lhs, const ConnectorConfig& rhs)
{
    return lhs.d_features == rhs.d_features && lhs.d_keepAlive == rhs.d_keepAlive &&
           lhs.d_negotiationTimeout == rhs.d_negotiationTimeout &&
           lhs.d_sslHandshakeTimeout == rhs.d_sslHandshakeTimeout &&
           lhs.d_direction == rhs.d_direction && lhs.d_supportSsl == rhs.d_supportSsl;
}

// --- ConnectionSite ----------------------------------------------------------

ConnectionSite::ConnectionSite(foundation::Allocator* allocator)
: d_name(allocator)
, d_host(allocator)
, d_connectionParameters(allocator)
{
}

// Name, host and parameters are rebuilt with `allocator`; port, site id and priority are plain
// copies.
ConnectionSite::ConnectionSite(const ConnectionSite& original, foundation::Allocator* allocator)
: d_name(original.d_name, allocator)
, d_host(original.d_host, allocator)
, d_connectionParameters(original.d_connectionParameters, allocator)
, d_port(original.d_port)
, d_siteId(original.d_siteId)
, d_priority(original.d_priority)
{
}

ConnectionSite& ConnectionSite::operator=(const ConnectionSite& rhs)
{
    if (this != &rhs) {
        // These three are copied one after another, so a throw part way leaves the fields before
        // it new and those after it old; port, site id and priority change only once all three
        // have succeeded.
        d_name = rhs.d_name;
        d_host = rhs.d_host;
        d_connectionParameters = rhs.d_connectionParameters;
        d_port = rhs.d_port;
        d_siteId = rhs.d_siteId;
        d_priority = rhs.d_priority;
    }
    return *this;
}

ConnectionSite::~ConnectionSite() = default;

std::ostream& ConnectionSite::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("name", d_name.c_str());
    printer.printAttribute("host", d_host.c_str());
    printer.printAttribute("port", d_port);
    printer.printAttribute("siteId", d_siteId);
    printer.printAttribute("priority", d_priority);
    printer.printAttribute("connectionParameters", d_connectionParameters);
    printer.end();
    return stream;
}

// Site id and priority count as well: two sites with the same host and port but priorities 1 and 2
// are unequal. Allocators are not compared.
bool operator==(const ConnectionSite& lhs, const ConnectionSite& rhs)
{
    return lhs.d_name == rhs.d_name && lhs.d_host == rhs.d_host &&
           lhs.d_connectionParameters == rhs.d_connectionParameters &&
           lhs.d_port == rhs.d_port && lhs.d_siteId == rhs.d_siteId &&
           lhs.d_priority == rhs.d_priority;
}

}  // namespace qvlink::api
