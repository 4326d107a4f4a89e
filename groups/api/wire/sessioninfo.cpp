/*
 * Keeps what is known about one platform session, such as versions, addresses, identity numbers,
 * features and compression, and prints it as a single log line. One allocator is chosen at
 * construction and handed to the members that take one, and it stays with the record through
 * assignment. The feature map needs separate handling: construction, copy and assignment all go
 * through `addFeature` or an empty map, so that its texts use that allocator as well. A new data
 * member has to be added to both constructors, the assignment and, if it is to be logged, `print`.
 */
#include "groups/api/wire/sessioninfo.h"

#include <functional>

#include "groups/api/types/versionbytes.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

namespace {

// The name that goes with the initial `d_compressionUsed` of 0, so `print` has a text to show
// before any compression is set.
const char k_NO_COMPRESSION_NAME[] = "e_NONE";

// " <label> = [ <name> <name> ... ]" for every set bit from the lowest;
// nothing for an empty mask.
void printSchemes(std::ostream& stream, const char* label, std::uint32_t mask)
{
    // The label is skipped together with the list, so an empty mask leaves no trace in the line.
    if (mask == 0) {
        return;
    }
    stream << label << " = [";
    for (int bit = 0; bit < 32; ++bit) {
        // The bit number itself is the scheme's code: a mask of 5 prints the names of schemes 0
        // and 2. Shifting an unsigned mask keeps bit 31 well defined.
        if ((mask >> bit) & 1U) {
            stream << ' ' << CompressionScheme::toString(bit);
        }
    }
    stream << " ]";
}

}  // namespace

// Hashes the characters alone, so a stored text and a plain view with the same characters give the
// same hash whatever allocator the text uses.
std::size_t SessionInfo::FeatureNameHash::operator()(std::string_view name) const noexcept
{
    return std::hash<std::string_view>()(name);
}

// Members are initialized in the order of their declaration, not of this list, so `d_allocator_p`
// must be declared before the members that receive it. The addresses are not listed and start from
// their own default constructors.
SessionInfo::SessionInfo(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_applicationVersion{}
, d_protocolVersion{}
, d_aliveInterval(0)
, d_identification(d_allocator_p)
, d_asid(0)
, d_serialNumber(0)
, d_productType(0)
, d_sid(0)
, d_sidType(0)
, d_customerNumber(0)
, d_firmNumber(0)
, d_salesRegion(0)
, d_isJqa(0)
, d_authorizationId(0)
, d_features(d_allocator_p)
, d_rawFeatureText(d_allocator_p)
, d_instanceHandle(d_allocator_p)
, d_processId(0)
, d_userAgentInfo(d_allocator_p)
, d_connectionType(0)
, d_instanceHandleNotification(false)
, d_authorizationState(0)
, d_extraText(d_allocator_p)
, d_negotiatedCipher(d_allocator_p)
, d_sslState(0)
, d_reportedHostName(d_allocator_p)
, d_reportedTaskName(d_allocator_p)
, d_compressionSchemesAsked(0)
, d_compressionSchemesGranted(0)
, d_compressionUsed(0)
, d_compressionUsedName(k_NO_COMPRESSION_NAME, d_allocator_p)
, d_extraValue(0)
, d_isSdk(false)
{
    // Makes room up front, so that adding up to this many features does not make the table grow.
    d_features.reserve(k_FEATURE_CAPACITY);
}

// The allocator comes from the argument and not from `original`, so a copy can outlive the
// allocator of its source. The authorization state is read through its accessor, unlike the other
// members, which are copied directly.
SessionInfo::SessionInfo(const SessionInfo& original, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_applicationVersion(original.d_applicationVersion)
, d_protocolVersion(original.d_protocolVersion)
, d_aliveInterval(original.d_aliveInterval)
, d_localAddress(original.d_localAddress)
, d_peerAddress(original.d_peerAddress)
, d_identification(original.d_identification, d_allocator_p)
, d_asid(original.d_asid)
, d_serialNumber(original.d_serialNumber)
, d_productType(original.d_productType)
, d_sid(original.d_sid)
, d_sidType(original.d_sidType)
, d_customerNumber(original.d_customerNumber)
, d_firmNumber(original.d_firmNumber)
, d_salesRegion(original.d_salesRegion)
, d_isJqa(original.d_isJqa)
, d_authorizationId(original.d_authorizationId)
, d_features(d_allocator_p)
, d_rawFeatureText(original.d_rawFeatureText, d_allocator_p)
, d_instanceHandle(original.d_instanceHandle, d_allocator_p)
, d_processId(original.d_processId)
, d_userAgentInfo(original.d_userAgentInfo, d_allocator_p)
, d_connectionType(original.d_connectionType)
, d_instanceHandleNotification(original.d_instanceHandleNotification)
, d_authorizationState(original.authorizationState())
, d_extraText(original.d_extraText, d_allocator_p)
, d_negotiatedCipher(original.d_negotiatedCipher, d_allocator_p)
, d_sslState(original.d_sslState)
, d_reportedPeerAddress(original.d_reportedPeerAddress)
, d_reportedHostName(original.d_reportedHostName, d_allocator_p)
, d_reportedTaskName(original.d_reportedTaskName, d_allocator_p)
, d_compressionSchemesAsked(original.d_compressionSchemesAsked)
, d_compressionSchemesGranted(original.d_compressionSchemesGranted)
, d_compressionUsed(original.d_compressionUsed)
, d_compressionUsedName(original.d_compressionUsedName, d_allocator_p)
, d_extraValue(original.d_extraValue)
, d_isSdk(original.d_isSdk)
{
    // The map starts empty in the initializer list and is filled here, once the allocator and the
    // reserved room are in place.
    d_features.reserve(k_FEATURE_CAPACITY);
    copyFeatures(original.d_features);
}

// `d_allocator_p` is deliberately not among the assigned members: the record goes on using the
// allocator it was built with.
SessionInfo& SessionInfo::operator=(const SessionInfo& rhs)
{
    // Needed for more than speed: clearing the features below would otherwise empty the source
    // before it is copied.
    if (this == &rhs) {
        return *this;
    }
    d_applicationVersion = rhs.d_applicationVersion;
    d_protocolVersion = rhs.d_protocolVersion;
    d_aliveInterval = rhs.d_aliveInterval;
    d_localAddress = rhs.d_localAddress;
    d_peerAddress = rhs.d_peerAddress;
    d_identification = rhs.d_identification;
    d_asid = rhs.d_asid;
    d_serialNumber = rhs.d_serialNumber;
    d_productType = rhs.d_productType;
    d_sid = rhs.d_sid;
    d_sidType = rhs.d_sidType;
    d_customerNumber = rhs.d_customerNumber;
    d_firmNumber = rhs.d_firmNumber;
    d_salesRegion = rhs.d_salesRegion;
    d_isJqa = rhs.d_isJqa;
    d_authorizationId = rhs.d_authorizationId;
    // Cleared first because `addFeature` does not replace existing entries; without this, old
    // features would remain and keep their old values.
    d_features.clear();
    copyFeatures(rhs.d_features);
    d_rawFeatureText = rhs.d_rawFeatureText;
    d_instanceHandle = rhs.d_instanceHandle;
    d_processId = rhs.d_processId;
    d_userAgentInfo = rhs.d_userAgentInfo;
    d_connectionType = rhs.d_connectionType;
    d_instanceHandleNotification = rhs.d_instanceHandleNotification;
    // Goes through the accessor pair, as in the copy constructor, so reading and storing the state
    // stay in one place each.
    setAuthorizationState(rhs.authorizationState());
    d_extraText = rhs.d_extraText;
    d_negotiatedCipher = rhs.d_negotiatedCipher;
    d_sslState = rhs.d_sslState;
    d_reportedPeerAddress = rhs.d_reportedPeerAddress;
    d_reportedHostName = rhs.d_reportedHostName;
    d_reportedTaskName = rhs.d_reportedTaskName;
    d_compressionSchemesAsked = rhs.d_compressionSchemesAsked;
    d_compressionSchemesGranted = rhs.d_compressionSchemesGranted;
    d_compressionUsed = rhs.d_compressionUsed;
    d_compressionUsedName = rhs.d_compressionUsedName;
    d_extraValue = rhs.d_extraValue;
    d_isSdk = rhs.d_isSdk;
    return *this;
}

SessionInfo::~SessionInfo() = default;

void SessionInfo::copyFeatures(const FeatureMap& source)
{
    // The entries are built here, on this record's allocator: the map's own
    // copy would give every text the default allocator.
    for (const auto& [name, value] : source) {
        // The views passed here point into `source`, and `addFeature` makes its own copies of the
        // characters.
        addFeature(name, value);
    }
}

// An entry already present under the same name is left as it is, so a caller that wants a new
// value has to remove the old entry first.
void SessionInfo::addFeature(std::string_view name, std::string_view value)
{
    // Both texts name the allocator explicitly, because a text built without one would fall back
    // to the default allocator. The length is passed too, so the views need no terminating zero.
    d_features.emplace(String(name.data(), name.size(), d_allocator_p),
                       String(value.data(), value.size(), d_allocator_p));
}

// Writes no line break of its own. Labels carry their leading blank, so an optional part can be
// left out without leaving a gap.
std::ostream& SessionInfo::print(std::ostream& stream) const
{
    stream << "Application Version = ";
    metadata::printVersionBytes(stream, d_applicationVersion.data());
    stream << " Protocol Version = ";
    metadata::printVersionBytes(stream, d_protocolVersion.data());
    // Any non-zero `d_isJqa` prints as "Yes".
    stream << " Alive Interval =  " << d_aliveInterval << " ASID = " << d_asid
           << " Serial Number = " << d_serialNumber << " Product Type = " << d_productType
           << " Connection Type = " << d_connectionType << " SID = " << d_sid
           << " SID Type = " << d_sidType << " Cust Number = " << d_customerNumber
           << " Firm Number = " << d_firmNumber << " Sales Region = " << d_salesRegion
           << " IsJQA = " << (d_isJqa ? "Yes" : "No")
           << " AuthorizationId = " << d_authorizationId << " Local Address = " << d_localAddress
           << " Peer Address = " << d_peerAddress;
    // The three reported values are nullable and are read only after the null check; a null one is
    // omitted together with its label.
    if (!d_reportedPeerAddress.isNull()) {
        stream << " Reported Peer Address = " << d_reportedPeerAddress.value();
    }
    if (!d_reportedHostName.isNull()) {
        stream << " Reported Hostname = " << d_reportedHostName.value();
    }
    if (!d_reportedTaskName.isNull()) {
        stream << " Reported Taskname = " << d_reportedTaskName.value();
    }
    stream << " Pid = " << d_processId << " UserAgentInfo = " << d_userAgentInfo;
    // Printed only when the product-specific part has a selection. The negative `spacesPerLevel`
    // keeps the nested record on the same line.
    if (!d_identification.productSpecific().isUndefinedValue()) {
        stream << " Identification = ";
        d_identification.print(stream, 0, -1);
    }
    // Features appear in the map's iteration order, so two records with equal features may list
    // them differently.
    for (const auto& [name, value] : d_features) {
        stream << ' ' << name << " = " << value;
    }
    // Only the size of the instance handle is written, never its bytes. The flag is turned into 1
    // or 0 so that the stream's `boolalpha` setting does not change the output.
    stream << " instanceHandleSize = " << d_instanceHandle.size()
           << " instanceHandleNotification = " << (d_instanceHandleNotification ? 1 : 0)
           << " authorizationState = " << authorizationState();
    // An empty cipher name is left out instead of printing a label without a value.
    if (!d_negotiatedCipher.empty()) {
        stream << " negotiatedCipher = " << d_negotiatedCipher;
    }
    printSchemes(stream, " compressionSchemesAsked", d_compressionSchemesAsked);
    printSchemes(stream, " compressionSchemesGranted", d_compressionSchemesGranted);
    // Prints the stored name and does not derive it from `d_compressionUsed`, so whoever changes
    // the number must set the name as well.
    stream << " compressionUsed = " << d_compressionUsedName << " isSDK = " << (d_isSdk ? 1 : 0);
    return stream;
}

}  // namespace qvlink::api
