/*
 * Holds the name tables and the out-of-line members of the identification records, which nest:
 * `IdentificationOption` contains a `ProductSpecific` choice among five client records and
 * optional `Version` and `CreatorInfo` parts. Constructors pass one allocator down to the parts
 * that take one, `reset` returns a record to the state its default constructor gives, and `print`
 * hands the record to `PrintLayout`. The rows of each table stand in the order of the ids declared
 * in the header, so tables, ids and member walks have to change together.
 */
#include "groups/api/wire/identificationoption.h"

#include "foundation/codec/formattingmode.h"
#include "groups/api/types/printlayout.h"

namespace qvlink::api {

using foundation::FormattingMode;

// ---- IdentificationReserved ----

const api::EnumeratorInfo
    IdentificationReserved::ENUM_VALUE_INFO[IdentificationReserved::NUM_ENUM_VALUES] = {
        {UNKNOWN, "unknown", 7, ""},
};

// ---- Version ----

const api::AttributeInfo Version::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_MAJOR, "major", 5, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_MINOR, "minor", 5, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PATCH, "patch", 5, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_BUILD, "build", 5, "", FormattingMode::DEC},
};

// The allocator is accepted but left unnamed, since four integers need no memory; callers can
// still build this record like those with texts. The empty parentheses set the numbers to 0.
Version::Version(foundation::Allocator*)
: d_major()
, d_minor()
, d_patch()
, d_build()
{
}

// Ignores the allocator as well, so a caller may pass one without knowing that this record holds
// no texts.
Version::Version(const Version& original, foundation::Allocator*)
: d_major(original.d_major)
, d_minor(original.d_minor)
, d_patch(original.d_patch)
, d_build(original.d_build)
{
}

// Memberwise assignment: a new field is picked up without an edit, unlike in the constructors and
// `reset`.
Version& Version::operator=(const Version& rhs) = default;

// Has to give the same values as the default constructor, so a field added to one belongs in the
// other too.
void Version::reset()
{
    d_major = 0;
    d_minor = 0;
    d_patch = 0;
    d_build = 0;
}

std::ostream& Version::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- CreatorInfo ----

const api::AttributeInfo CreatorInfo::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_INSTANCE_NAME, "instanceName", 12, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_HOST_NAME, "hostName", 8, "", FormattingMode::TEXT},
};

// Both texts get the same allocator; when the caller gives none, the null from the declaration's
// default argument is what they receive.
CreatorInfo::CreatorInfo(foundation::Allocator* allocator)
: d_instanceName(allocator)
, d_hostName(allocator)
{
}

// Both texts are built from the allocator passed here, so the copy does not depend on the lifetime
// of the allocator behind `original`.
CreatorInfo::CreatorInfo(const CreatorInfo& original, foundation::Allocator* allocator)
: d_instanceName(original.d_instanceName, allocator)
, d_hostName(original.d_hostName, allocator)
{
}

CreatorInfo& CreatorInfo::operator=(const CreatorInfo& rhs) = default;

void CreatorInfo::reset()
{
    d_instanceName.clear();
    d_hostName.clear();
}

std::ostream& CreatorInfo::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- DesktopIdentity ----

const api::AttributeInfo DesktopIdentity::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_UUID, "uuid", 4, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_SID, "sid", 3, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_SERIAL_NUMBER, "serialNumber", 12, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_TUID, "tuid", 4, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PRIMARY_SERIAL_NUMBER, "primarySerialNumber", 19, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PRIMARY_TUID, "primaryTuid", 11, "", FormattingMode::DEC},
};

// The four plain numbers start at 0, while the two primary numbers start absent, which is a
// different state from a present 0.
DesktopIdentity::DesktopIdentity(foundation::Allocator* allocator)
: d_uuid()
, d_sid()
, d_serialNumber()
, d_tuid()
, d_primarySerialNumber(allocator)
, d_primaryTuid(allocator)
{
}

// Only the two optional members take the allocator. An absent primary number stays absent in the
// copy.
DesktopIdentity::DesktopIdentity(const DesktopIdentity& original, foundation::Allocator* allocator)
: d_uuid(original.d_uuid)
, d_sid(original.d_sid)
, d_serialNumber(original.d_serialNumber)
, d_tuid(original.d_tuid)
, d_primarySerialNumber(original.d_primarySerialNumber, allocator)
, d_primaryTuid(original.d_primaryTuid, allocator)
{
}

DesktopIdentity& DesktopIdentity::operator=(const DesktopIdentity& rhs) = default;

void DesktopIdentity::reset()
{
    d_uuid = 0;
    d_sid = 0;
    d_serialNumber = 0;
    d_tuid = 0;
    // Resetting an optional removes its value instead of setting it to 0, so the two primary
    // numbers print as NULL again.
    d_primarySerialNumber.reset();
    d_primaryTuid.reset();
}

std::ostream& DesktopIdentity::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- ServerIdentity ----

const api::AttributeInfo ServerIdentity::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_ASID, "asid", 4, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_ASID_S_N, "asidSN", 6, "", FormattingMode::DEC},
};

// As in `Version`, the allocator goes unused because both members are integers.
ServerIdentity::ServerIdentity(foundation::Allocator*)
: d_asid()
, d_asidSN()
{
}

ServerIdentity::ServerIdentity(const ServerIdentity& original, foundation::Allocator*)
: d_asid(original.d_asid)
, d_asidSN(original.d_asidSN)
{
}

ServerIdentity& ServerIdentity::operator=(const ServerIdentity& rhs) = default;

void ServerIdentity::reset()
{
    d_asid = 0;
    d_asidSN = 0;
}

std::ostream& ServerIdentity::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- FanoutNodeIdentity ----

const api::AttributeInfo FanoutNodeIdentity::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_HOST_NAME, "hostName", 8, "", FormattingMode::TEXT},
};

FanoutNodeIdentity::FanoutNodeIdentity(foundation::Allocator* allocator)
: d_hostName(allocator)
{
}

FanoutNodeIdentity::FanoutNodeIdentity(const FanoutNodeIdentity& original,
                                       foundation::Allocator* allocator)
: d_hostName(original.d_hostName, allocator)
{
}

FanoutNodeIdentity& FanoutNodeIdentity::operator=(const FanoutNodeIdentity& rhs) = default;

// Uses `clear`, not `reset`: the host name is a plain text, so its default is empty rather than
// absent.
void FanoutNodeIdentity::reset()
{
    d_hostName.clear();
}

std::ostream& FanoutNodeIdentity::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- HostedIdentity ----

const api::AttributeInfo HostedIdentity::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_HOSTNAME, "hostname", 8, "", FormattingMode::TEXT},
};

HostedIdentity::HostedIdentity(foundation::Allocator* allocator)
: d_hostname(allocator)
{
}

HostedIdentity::HostedIdentity(const HostedIdentity& original, foundation::Allocator* allocator)
: d_hostname(original.d_hostname, allocator)
{
}

HostedIdentity& HostedIdentity::operator=(const HostedIdentity& rhs) = default;

void HostedIdentity::reset()
{
    d_hostname.clear();
}

std::ostream& HostedIdentity::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- FeedClientIdentity ----

const api::AttributeInfo FeedClientIdentity::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_HOSTNAME, "hostname", 8, "", FormattingMode::TEXT},
};

FeedClientIdentity::FeedClientIdentity(foundation::Allocator* allocator)
: d_hostname(allocator)
{
}

FeedClientIdentity::FeedClientIdentity(const FeedClientIdentity& original,
                                       foundation::Allocator* allocator)
: d_hostname(original.d_hostname, allocator)
{
}

FeedClientIdentity& FeedClientIdentity::operator=(const FeedClientIdentity& rhs) = default;

void FeedClientIdentity::reset()
{
    d_hostname.clear();
}

std::ostream& FeedClientIdentity::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

// ---- ProductSpecific ----

const api::SelectionInfo ProductSpecific::SELECTION_INFO[NUM_SELECTIONS] = {
    {SELECTION_ID_DESKTOP_IDENTITY, "desktopIdentity", 15, "", FormattingMode::DEFAULT},
    {SELECTION_ID_SERVER_IDENTITY, "serverIdentity", 14, "", FormattingMode::DEFAULT},
    {SELECTION_ID_FANOUT_NODE_IDENTITY, "fanoutNodeIdentity", 18, "", FormattingMode::DEFAULT},
    {SELECTION_ID_HOSTED_IDENTITY, "hostedIdentity", 14, "", FormattingMode::DEFAULT},
    {SELECTION_ID_FEED_CLIENT_IDENTITY, "feedClientIdentity", 18, "", FormattingMode::DEFAULT},
};

// The allocator goes to the holder, as no alternative exists yet that could take it.
ProductSpecific::ProductSpecific(foundation::Allocator* allocator)
: d_selection(allocator)
{
}

// Copies the held alternative, if there is one, using the allocator meant for the copy.
ProductSpecific::ProductSpecific(const ProductSpecific& original, foundation::Allocator* allocator)
: d_selection(original.d_selection, allocator)
{
}

ProductSpecific& ProductSpecific::operator=(const ProductSpecific& rhs) = default;

// Releases the held alternative, so a reference obtained earlier, for example from
// `desktopIdentity()`, must not be used afterwards.
void ProductSpecific::reset()
{
    d_selection.reset();
}

// Turns an id known only at run time into the matching compile-time `makeX` call. For example, 3
// selects a `HostedIdentity` with an empty host name and returns 0, while 5 returns -1 and leaves
// the held alternative as it was.
int ProductSpecific::makeSelection(int selectionId)
{
    switch (selectionId) {
    case SELECTION_ID_DESKTOP_IDENTITY:
        // The reference that the call returns is dropped here; a caller reaches the new
        // alternative through its accessor or through `forSelection`.
        makeDesktopIdentity();
        return 0;
    case SELECTION_ID_SERVER_IDENTITY:
        makeServerIdentity();
        return 0;
    case SELECTION_ID_FANOUT_NODE_IDENTITY:
        makeFanoutNodeIdentity();
        return 0;
    case SELECTION_ID_HOSTED_IDENTITY:
        makeHostedIdentity();
        return 0;
    case SELECTION_ID_FEED_CLIENT_IDENTITY:
        makeFeedClientIdentity();
        return 0;
    // Clearing counts as success: -1 as an argument gives 0, while -1 as a result means an unknown
    // id.
    case SELECTION_ID_UNDEFINED:
        reset();
        return 0;
    default:
        return -1;
    }
}

std::ostream& ProductSpecific::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return api::PrintLayout::printChoice(stream, *this, level, spacesPerLevel);
}

// ---- IdentificationOption ----

const api::AttributeInfo IdentificationOption::MEMBER_INFO[NUM_MEMBERS] = {
    {ATTRIBUTE_ID_PEER_ADDR, "peerAddr", 8, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PEER_PORT, "peerPort", 8, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_FIRM_NUMBER, "firmNumber", 10, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_CUSTOMER_NUMBER, "customerNumber", 14, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_METERING_USER_TYPE, "meteringUserType", 16, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PRODUCT_TYPE, "productType", 11, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_PRODUCT_SPECIFIC, "productSpecific", 15, "", FormattingMode::DEFAULT},
    {ATTRIBUTE_ID_TASK_NAME, "taskName", 8, "", FormattingMode::TEXT},
    {ATTRIBUTE_ID_APP_VERSION, "appVersion", 10, "", FormattingMode::DEFAULT},
    {ATTRIBUTE_ID_RESERVED1, "reserved1", 9, "", FormattingMode::DEC},
    {ATTRIBUTE_ID_RESERVED2, "reserved2", 9, "", FormattingMode::DEFAULT},
    {ATTRIBUTE_ID_CREATOR, "creator", 7, "", FormattingMode::DEFAULT},
};

// `productType` is the one number that starts at -1, so a record nobody has filled in can be told
// from one whose type is 0.
IdentificationOption::IdentificationOption(foundation::Allocator* allocator)
: d_peerAddr(0)
, d_peerPort(0)
, d_firmNumber(0)
, d_customerNumber(0)
, d_meteringUserType(0)
, d_productType(-1)
, d_productSpecific(allocator)
, d_taskName(allocator)
, d_appVersion(allocator)
, d_reserved1(0)
, d_reserved2(IdentificationReserved::UNKNOWN)
, d_creator(allocator)
{
}

// The choice and the three optional members take the allocator; the numbers and the enumerator are
// plain copies.
IdentificationOption::IdentificationOption(const IdentificationOption& original,
                                           foundation::Allocator* allocator)
: d_peerAddr(original.d_peerAddr)
, d_peerPort(original.d_peerPort)
, d_firmNumber(original.d_firmNumber)
, d_customerNumber(original.d_customerNumber)
, d_meteringUserType(original.d_meteringUserType)
, d_productType(original.d_productType)
, d_productSpecific(original.d_productSpecific, allocator)
, d_taskName(original.d_taskName, allocator)
, d_appVersion(original.d_appVersion, allocator)
, d_reserved1(original.d_reserved1)
, d_reserved2(original.d_reserved2)
, d_creator(original.d_creator, allocator)
{
}

IdentificationOption& IdentificationOption::operator=(const IdentificationOption& rhs) = default;

// Mirrors the default constructor member by member. The -1 for `productType` has to match in both,
// or a reused record would compare unequal to a fresh one.
void IdentificationOption::reset()
{
    d_peerAddr = 0;
    d_peerPort = 0;
    d_firmNumber = 0;
    d_customerNumber = 0;
    d_meteringUserType = 0;
    d_productType = -1;
    d_productSpecific.reset();
    // The task name becomes absent here, not empty, unlike the plain texts of `CreatorInfo`.
    d_taskName.reset();
    d_appVersion.reset();
    d_reserved1 = 0;
    d_reserved2 = IdentificationReserved::UNKNOWN;
    d_creator.reset();
}

std::ostream& IdentificationOption::print(std::ostream& stream, int level,
                                          int spacesPerLevel) const
{
    return api::PrintLayout::printSequence(stream, *this, level, spacesPerLevel);
}

}  // namespace qvlink::api
