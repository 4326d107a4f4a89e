#ifndef GROUPS_API_WIRE_SESSIONINFO_H
#define GROUPS_API_WIRE_SESSIONINFO_H

// `SessionInfo`: everything known about one platform session. The session
// negotiation fills it (the versions and addresses it settles, the peer's
// process id, product type and features, the agreed compression scheme);
// later layers fill the identification, the user agent, the authorization
// state and the cipher. The platform session keeps it in a shared pointer
// for its whole life; the connection layers print it and look features up
// in it by exact name.
//
// Features are the peer's "name: value" lines (see `SessionInfoUtil`), kept
// in an unordered multimap under the name as written: names are
// case-sensitive here and a repeated name adds another entry next to the
// first. Lookups may use any text (`features().find(std::string_view)`).
//
// Thread safety: one thread fills the record (the negotiation), after which
// it is shared read-only, except the authorization state, which other
// threads change and which is read atomically. Copies are member-wise.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/codec/nullablevalue.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "groups/api/messages/identificationoption.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

class SessionInfo {
  public:
    // Hash and equality of feature names over their bytes and length, so
    // that any text can be looked up without building a `String`.
    struct FeatureNameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept;
    };
    struct FeatureNameEqual {
        using is_transparent = void;
        bool operator()(std::string_view lhs, std::string_view rhs) const noexcept
        {
            return lhs == rhs;
        }
    };

    using FeatureMap =
        std::unordered_multimap<String, String, FeatureNameHash, FeatureNameEqual,
                                foundation::StlAllocator<std::pair<const String, String>>>;

    // Major, minor, patch, build.
    using VersionBytes = std::array<std::uint8_t, 4>;
    using ByteVector = std::vector<std::uint8_t, foundation::StlAllocator<std::uint8_t>>;

    // The number of feature entries the map is prepared for.
    static constexpr std::size_t k_FEATURE_CAPACITY = 100;

    // Every member at its initial value: numbers 0, versions 0.0.0.0,
    // addresses 0.0.0.0:0, an identification without product-specific
    // selection, no features, empty texts, the three reported values null,
    // compression used 0 named "e_NONE", flags false.
    explicit SessionInfo(foundation::Allocator* allocator = nullptr);

    // A member-wise copy on `allocator` (the default allocator when null).
    SessionInfo(const SessionInfo& original, foundation::Allocator* allocator = nullptr);

    // Member-wise; the allocator stays this record's own.
    SessionInfo& operator=(const SessionInfo& rhs);

    ~SessionInfo();

    // Inserts one (name, value) entry into the features.
    void addFeature(std::string_view name, std::string_view value);

    // Writes the one-line description of the record and returns the stream.
    std::ostream& print(std::ostream& stream) const;

    // The peer's software version.
    VersionBytes& applicationVersion() { return d_applicationVersion; }
    const VersionBytes& applicationVersion() const { return d_applicationVersion; }
    // Bytes 0 and 1: major and minor.
    VersionBytes& protocolVersion() { return d_protocolVersion; }
    const VersionBytes& protocolVersion() const { return d_protocolVersion; }
    std::uint32_t& aliveInterval() { return d_aliveInterval; }
    std::uint32_t aliveInterval() const { return d_aliveInterval; }
    foundation::IPv4Address& localAddress() { return d_localAddress; }
    const foundation::IPv4Address& localAddress() const { return d_localAddress; }
    foundation::IPv4Address& peerAddress() { return d_peerAddress; }
    const foundation::IPv4Address& peerAddress() const { return d_peerAddress; }
    IdentificationOption& identification() { return d_identification; }
    const IdentificationOption& identification() const { return d_identification; }
    std::uint32_t& asid() { return d_asid; }
    std::uint32_t asid() const { return d_asid; }
    std::uint32_t& serialNumber() { return d_serialNumber; }
    std::uint32_t serialNumber() const { return d_serialNumber; }
    std::uint32_t& productType() { return d_productType; }
    std::uint32_t productType() const { return d_productType; }
    std::uint32_t& sid() { return d_sid; }
    std::uint32_t sid() const { return d_sid; }
    std::uint32_t& sidType() { return d_sidType; }
    std::uint32_t sidType() const { return d_sidType; }
    std::uint32_t& customerNumber() { return d_customerNumber; }
    std::uint32_t customerNumber() const { return d_customerNumber; }
    std::uint32_t& firmNumber() { return d_firmNumber; }
    std::uint32_t firmNumber() const { return d_firmNumber; }
    std::uint32_t& salesRegion() { return d_salesRegion; }
    std::uint32_t salesRegion() const { return d_salesRegion; }
    // Printed as a yes/no flag.
    std::int32_t& isJqa() { return d_isJqa; }
    std::int32_t isJqa() const { return d_isJqa; }
    std::uint64_t& authorizationId() { return d_authorizationId; }
    std::uint64_t authorizationId() const { return d_authorizationId; }
    FeatureMap& features() { return d_features; }
    const FeatureMap& features() const { return d_features; }
    // The peer's feature text as received.
    String& rawFeatureText() { return d_rawFeatureText; }
    const String& rawFeatureText() const { return d_rawFeatureText; }
    ByteVector& instanceHandle() { return d_instanceHandle; }
    const ByteVector& instanceHandle() const { return d_instanceHandle; }
    // The peer's process id.
    std::uint32_t& processId() { return d_processId; }
    std::uint32_t processId() const { return d_processId; }
    String& userAgentInfo() { return d_userAgentInfo; }
    const String& userAgentInfo() const { return d_userAgentInfo; }
    std::uint32_t& connectionType() { return d_connectionType; }
    std::uint32_t connectionType() const { return d_connectionType; }
    bool& instanceHandleNotification() { return d_instanceHandleNotification; }
    bool instanceHandleNotification() const { return d_instanceHandleNotification; }
    // Read and written atomically, from any thread.
    std::int32_t authorizationState() const
    {
        return d_authorizationState.load(std::memory_order_relaxed);
    }
    void setAuthorizationState(std::int32_t state)
    {
        d_authorizationState.store(state, std::memory_order_relaxed);
    }
    // A text that the layers above give their own meaning.
    String& extraText() { return d_extraText; }
    const String& extraText() const { return d_extraText; }
    String& negotiatedCipher() { return d_negotiatedCipher; }
    const String& negotiatedCipher() const { return d_negotiatedCipher; }
    // The TLS state of the connection: 0 none, 1 TLS was used for the
    // authorization and then stopped, 2 the connection continues in TLS.
    std::int32_t& sslState() { return d_sslState; }
    std::int32_t sslState() const { return d_sslState; }
    // What the peer reported about itself in its features.
    foundation::NullableValue<foundation::IPv4Address>& reportedPeerAddress()
    {
        return d_reportedPeerAddress;
    }
    const foundation::NullableValue<foundation::IPv4Address>& reportedPeerAddress() const
    {
        return d_reportedPeerAddress;
    }
    foundation::NullableValue<String>& reportedHostName() { return d_reportedHostName; }
    const foundation::NullableValue<String>& reportedHostName() const
    {
        return d_reportedHostName;
    }
    foundation::NullableValue<String>& reportedTaskName() { return d_reportedTaskName; }
    const foundation::NullableValue<String>& reportedTaskName() const
    {
        return d_reportedTaskName;
    }
    // Bit n stands for compression scheme n (`CompressionScheme`).
    std::uint32_t& compressionSchemesAsked() { return d_compressionSchemesAsked; }
    std::uint32_t compressionSchemesAsked() const { return d_compressionSchemesAsked; }
    std::uint32_t& compressionSchemesGranted() { return d_compressionSchemesGranted; }
    std::uint32_t compressionSchemesGranted() const { return d_compressionSchemesGranted; }
    std::int32_t& compressionUsed() { return d_compressionUsed; }
    std::int32_t compressionUsed() const { return d_compressionUsed; }
    String& compressionUsedName() { return d_compressionUsedName; }
    const String& compressionUsedName() const { return d_compressionUsedName; }
    // A number that the layers above give their own meaning.
    std::uint32_t& extraValue() { return d_extraValue; }
    std::uint32_t extraValue() const { return d_extraValue; }
    // True when the product type is 9 or 11.
    bool& isSdk() { return d_isSdk; }
    bool isSdk() const { return d_isSdk; }

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    void copyFeatures(const FeatureMap& source);

    foundation::Allocator* d_allocator_p;
    VersionBytes d_applicationVersion;
    VersionBytes d_protocolVersion;
    std::uint32_t d_aliveInterval;
    foundation::IPv4Address d_localAddress;
    foundation::IPv4Address d_peerAddress;
    IdentificationOption d_identification;
    std::uint32_t d_asid;
    std::uint32_t d_serialNumber;
    std::uint32_t d_productType;
    std::uint32_t d_sid;
    std::uint32_t d_sidType;
    std::uint32_t d_customerNumber;
    std::uint32_t d_firmNumber;
    std::uint32_t d_salesRegion;
    std::int32_t d_isJqa;
    std::uint64_t d_authorizationId;
    FeatureMap d_features;
    String d_rawFeatureText;
    ByteVector d_instanceHandle;
    std::uint32_t d_processId;
    String d_userAgentInfo;
    std::uint32_t d_connectionType;
    bool d_instanceHandleNotification;
    std::atomic<std::int32_t> d_authorizationState;
    String d_extraText;
    String d_negotiatedCipher;
    std::int32_t d_sslState;
    foundation::NullableValue<foundation::IPv4Address> d_reportedPeerAddress;
    foundation::NullableValue<String> d_reportedHostName;
    foundation::NullableValue<String> d_reportedTaskName;
    std::uint32_t d_compressionSchemesAsked;
    std::uint32_t d_compressionSchemesGranted;
    std::int32_t d_compressionUsed;
    String d_compressionUsedName;
    std::uint32_t d_extraValue;
    bool d_isSdk;
};

}  // namespace qvlink::api

#endif
