/*
 * Declares a tree of value records with `IdentificationOption` at its root, shaped alike so that
 * generic code can handle them: numbered members, a table with their names, and a static walk that
 * hands the members to a function object. `ProductSpecific` differs in holding at most one of five
 * client records, and its walk visits just that one. Data enters through accessors that return
 * references or through a walk over a non-const record, and leaves through const accessors, walks
 * and `print`. The walks are templates, so their bodies stand at the end of this header.
 */
#ifndef GROUPS_API_WIRE_IDENTIFICATIONOPTION_H
#define GROUPS_API_WIRE_IDENTIFICATIONOPTION_H

// The identification record of the message layer: the content of the prolog
// option PROTOCOL_OPTION_IDENTIFICATION (21), telling on whose behalf a
// message travels: where it came from, the firm and customer numbers, the
// metering and product types, the kind of client with its identifying
// numbers or host name (`ProductSpecific`), the task name, the application
// version and the creating instance.
//
// The records are written like the generated message types: each presents
// itself through the codec traversal contract (member ids 0, 1, ... in
// declaration order, which are also the members' BER context tags), takes an
// allocator for its texts (copies take the allocator given to the copy, or
// the default one, never the source's), and prints in the generated-record
// layout of `api::PrintLayout` ("name = value" entries, "NULL" for an absent
// optional member, "SELECTION UNDEFINED" for a choice without selection).
//
// `ProductSpecific` selection rules: making a selection that is held resets
// it to its default value; making another one releases the held alternative
// and starts the new one at its default (a text alternative starts empty);
// id -1 clears the selection; any other id returns -1 and changes nothing.
// Assigning one `ProductSpecific` to another takes the source's selection
// (assigned in place when the target holds the same alternative) or clears
// the target's when the source has none.

#include <cstdint>
#include <ostream>

#include "groups/api/types/generatedtypes.h"

namespace qvlink::api {

// `reserved2` of the identification: an enumeration whose only value is 0,
// printed "unknown".
struct IdentificationReserved : api::GeneratedEnumeration<IdentificationReserved> {
    static constexpr char TYPE_NAME[] = "IdentificationReserved";
    // The underlying type is fixed, so casting a number other than 0 to `Value` is well defined;
    // the result simply matches no row of `ENUM_VALUE_INFO`.
    enum Value : int {
        UNKNOWN = 0,
    };
    static constexpr int NUM_ENUMERATORS = 1;
    static constexpr int NUM_ENUM_VALUES = NUM_ENUMERATORS;
    // One row per enumerator. A new enumerator needs its row and a higher `NUM_ENUMERATORS`, from
    // which the array takes its size.
    static const api::EnumeratorInfo ENUM_VALUE_INFO[NUM_ENUM_VALUES];

    // An unqualified call with a `Value` argument finds this function through argument-dependent
    // lookup, and its return type names the enclosing struct. Code that holds only a `Value`, the
    // form in which `reserved2` is stored, can thus get from that type to `ENUM_VALUE_INFO`.
    friend IdentificationReserved codecEnumerationOf(Value);
};

// The application version: four signed numbers, default 0.
class Version : public api::GeneratedSequence<Version> {
  public:
    static constexpr char TYPE_NAME[] = "Version";
    // The ids run from 0 without gaps because they match the row numbers of `MEMBER_INFO` and
    // serve as the encoded tags. A member inserted in the middle would renumber the later ones and
    // change the encoded form.
    enum {
        ATTRIBUTE_ID_MAJOR = 0,
        ATTRIBUTE_ID_MINOR = 1,
        ATTRIBUTE_ID_PATCH = 2,
        ATTRIBUTE_ID_BUILD = 3,
    };
    static constexpr int NUM_ATTRIBUTES = 4;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    // The array takes its size from the member count: a surplus row fails to compile, but a
    // missing one leaves a zeroed row at the end.
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    // With its default argument this is also the default constructor; `explicit` keeps an
    // allocator pointer from converting silently into a `Version`.
    explicit Version(foundation::Allocator* allocator = nullptr);
    // The second parameter has a default, so this still is the copy constructor. Because it is
    // declared by hand, the compiler adds no move operations, and moving a `Version` copies it;
    // the same holds for the other records here.
    Version(const Version& original, foundation::Allocator* allocator = nullptr);
    Version& operator=(const Version& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    // `Self` is deduced as const or non-const, so a single body serves walks that read the members
    // and walks that fill them.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    // The non-const overload returns a reference and so acts as the setter: `version.major() = 3`.
    // On a const record the overload below is chosen and gives the number by value.
    int& major() { return d_major; }
    int major() const { return d_major; }
    int& minor() { return d_minor; }
    int minor() const { return d_minor; }
    int& patch() { return d_patch; }
    int patch() const { return d_patch; }
    int& build() { return d_build; }
    int build() const { return d_build; }

    // Compares field by field in declaration order, so a new field takes part without an edit
    // here.
    friend bool operator==(const Version&, const Version&) = default;

  private:
    // The fields have no initialisers of their own. A new one has to be added to both constructors
    // and `reset` in the source file, and also to the id list, the count, the table and the walk.
    int d_major;
    int d_minor;
    int d_patch;
    int d_build;
};

// The instance that created the identification: two texts, default empty.
class CreatorInfo : public api::GeneratedSequence<CreatorInfo> {
  public:
    static constexpr char TYPE_NAME[] = "CreatorInfo";
    enum {
        ATTRIBUTE_ID_INSTANCE_NAME = 0,
        ATTRIBUTE_ID_HOST_NAME = 1,
    };
    static constexpr int NUM_ATTRIBUTES = 2;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit CreatorInfo(foundation::Allocator* allocator = nullptr);
    // Without a second argument the copy's texts use the default allocator even when `original`
    // was built with another, so code that cares about where the memory comes from has to pass it.
    CreatorInfo(const CreatorInfo& original, foundation::Allocator* allocator = nullptr);
    CreatorInfo& operator=(const CreatorInfo& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    // Gives the text itself, not a copy; the reference is good only as long as the record lives.
    api::String& instanceName() { return d_instanceName; }
    const api::String& instanceName() const { return d_instanceName; }
    api::String& hostName() { return d_hostName; }
    const api::String& hostName() const { return d_hostName; }

    friend bool operator==(const CreatorInfo&, const CreatorInfo&) = default;

  private:
    api::String d_instanceName;
    api::String d_hostName;
};

// A desktop client: its numbers, and those of the primary desktop when the
// client runs as a secondary one.
class DesktopIdentity : public api::GeneratedSequence<DesktopIdentity> {
  public:
    static constexpr char TYPE_NAME[] = "DesktopIdentity";
    enum {
        ATTRIBUTE_ID_UUID = 0,
        ATTRIBUTE_ID_SID = 1,
        ATTRIBUTE_ID_SERIAL_NUMBER = 2,
        ATTRIBUTE_ID_TUID = 3,
        // An absent optional member keeps its id, so the ids do not shift with the content of a
        // record.
        ATTRIBUTE_ID_PRIMARY_SERIAL_NUMBER = 4,
        ATTRIBUTE_ID_PRIMARY_TUID = 5,
    };
    static constexpr int NUM_ATTRIBUTES = 6;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit DesktopIdentity(foundation::Allocator* allocator = nullptr);
    DesktopIdentity(const DesktopIdentity& original, foundation::Allocator* allocator = nullptr);
    DesktopIdentity& operator=(const DesktopIdentity& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    int& uuid() { return d_uuid; }
    int uuid() const { return d_uuid; }
    int& sid() { return d_sid; }
    int sid() const { return d_sid; }
    int& serialNumber() { return d_serialNumber; }
    int serialNumber() const { return d_serialNumber; }
    int& tuid() { return d_tuid; }
    int tuid() const { return d_tuid; }
    // Returns the optional rather than the number, so a caller can tell absent from 0 and has to
    // check for a value before reading it.
    api::Optional<int>& primarySerialNumber() { return d_primarySerialNumber; }
    const api::Optional<int>& primarySerialNumber() const { return d_primarySerialNumber; }
    api::Optional<int>& primaryTuid() { return d_primaryTuid; }
    const api::Optional<int>& primaryTuid() const { return d_primaryTuid; }

    friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;

  private:
    int d_uuid;
    int d_sid;
    int d_serialNumber;
    int d_tuid;
    // Built with the record's allocator like the optional members of `IdentificationOption`,
    // though an `int` needs no memory of its own.
    api::Optional<int> d_primarySerialNumber;
    api::Optional<int> d_primaryTuid;
};

// A server application: its application id and that id's serial number.
class ServerIdentity : public api::GeneratedSequence<ServerIdentity> {
  public:
    static constexpr char TYPE_NAME[] = "ServerIdentity";
    enum {
        ATTRIBUTE_ID_ASID = 0,
        // The constant is spelled with `S_N`, the accessor and the name in the table with `SN`;
        // they all mean the member with id 1.
        ATTRIBUTE_ID_ASID_S_N = 1,
    };
    static constexpr int NUM_ATTRIBUTES = 2;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    // The allocator goes unused, but the parameter lets this record be built with the same call as
    // the alternatives that hold a text.
    explicit ServerIdentity(foundation::Allocator* allocator = nullptr);
    ServerIdentity(const ServerIdentity& original, foundation::Allocator* allocator = nullptr);
    ServerIdentity& operator=(const ServerIdentity& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    int& asid() { return d_asid; }
    int asid() const { return d_asid; }
    int& asidSN() { return d_asidSN; }
    int asidSN() const { return d_asidSN; }

    friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;

  private:
    int d_asid;
    int d_asidSN;
};

// A fan-out node, named by its host.
class FanoutNodeIdentity : public api::GeneratedSequence<FanoutNodeIdentity> {
  public:
    static constexpr char TYPE_NAME[] = "FanoutNodeIdentity";
    enum {
        // This record uses `HOST_NAME` and the table name "hostName", while the next two use
        // `HOSTNAME` and "hostname". Code that matches members by name has to keep the two
        // spellings apart.
        ATTRIBUTE_ID_HOST_NAME = 0,
    };
    static constexpr int NUM_ATTRIBUTES = 1;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit FanoutNodeIdentity(foundation::Allocator* allocator = nullptr);
    FanoutNodeIdentity(const FanoutNodeIdentity& original,
                       foundation::Allocator* allocator = nullptr);
    FanoutNodeIdentity& operator=(const FanoutNodeIdentity& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    api::String& hostName() { return d_hostName; }
    const api::String& hostName() const { return d_hostName; }

    friend bool operator==(const FanoutNodeIdentity&, const FanoutNodeIdentity&) = default;

  private:
    api::String d_hostName;
};

// A hosted client, named by its host.
class HostedIdentity : public api::GeneratedSequence<HostedIdentity> {
  public:
    static constexpr char TYPE_NAME[] = "HostedIdentity";
    enum {
        ATTRIBUTE_ID_HOSTNAME = 0,
    };
    static constexpr int NUM_ATTRIBUTES = 1;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit HostedIdentity(foundation::Allocator* allocator = nullptr);
    HostedIdentity(const HostedIdentity& original, foundation::Allocator* allocator = nullptr);
    // Serves `makeHostedIdentity(value)` when this alternative is already held, since the value is
    // then assigned in place.
    HostedIdentity& operator=(const HostedIdentity& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    api::String& hostname() { return d_hostname; }
    const api::String& hostname() const { return d_hostname; }

    friend bool operator==(const HostedIdentity&, const HostedIdentity&) = default;

  private:
    api::String d_hostname;
};

// A feed client, named by its host.
class FeedClientIdentity : public api::GeneratedSequence<FeedClientIdentity> {
  public:
    // This record has the same fields as `HostedIdentity` but is a type of its own, so the two
    // cannot be mixed up: the choice knows one as id 4 and the other as id 3.
    static constexpr char TYPE_NAME[] = "FeedClientIdentity";
    enum {
        ATTRIBUTE_ID_HOSTNAME = 0,
    };
    static constexpr int NUM_ATTRIBUTES = 1;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    explicit FeedClientIdentity(foundation::Allocator* allocator = nullptr);
    FeedClientIdentity(const FeedClientIdentity& original,
                       foundation::Allocator* allocator = nullptr);
    FeedClientIdentity& operator=(const FeedClientIdentity& rhs);

    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    api::String& hostname() { return d_hostname; }
    const api::String& hostname() const { return d_hostname; }

    friend bool operator==(const FeedClientIdentity&, const FeedClientIdentity&) = default;

  private:
    api::String d_hostname;
};

// The kind of client with its identifying numbers or host name.
class ProductSpecific : public api::GeneratedChoice<ProductSpecific> {
  public:
    static constexpr char TYPE_NAME[] = "ProductSpecific";
    enum {
        // An id is at once the position of the type in `d_selection`, the template argument in the
        // functions below and the row in `SELECTION_INFO`. A new alternative therefore goes at the
        // end of all of them and raises `NUM_SELECTIONS`.
        SELECTION_ID_DESKTOP_IDENTITY = 0,
        SELECTION_ID_SERVER_IDENTITY = 1,
        SELECTION_ID_FANOUT_NODE_IDENTITY = 2,
        SELECTION_ID_HOSTED_IDENTITY = 3,
        SELECTION_ID_FEED_CLIENT_IDENTITY = 4,
    };
    static constexpr int NUM_SELECTIONS = 5;
    static const api::SelectionInfo SELECTION_INFO[NUM_SELECTIONS];

    explicit ProductSpecific(foundation::Allocator* allocator = nullptr);
    // An empty choice gives an empty copy; otherwise the copy gets its own instance of the held
    // alternative, and later changes to one do not show in the other.
    ProductSpecific(const ProductSpecific& original, foundation::Allocator* allocator = nullptr);
    ProductSpecific& operator=(const ProductSpecific& rhs);

    // No selection.
    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    // -1 without a selection.
    int selectionId() const { return d_selection.id(); }
    using GeneratedChoice::makeSelection;
    // 0 to 4: that alternative at its default value; -1: no selection; 0.
    // Any other id: -1, nothing changes.
    int makeSelection(int selectionId);

    template <class Self, class F>
    static int forSelection(Self& self, F&& f);

    // makeX(): alternative X at its default value. makeX(value): alternative
    // X equal to `value` (assigned in place when X is held). x(): the held
    // alternative X, which must be selected.
    DesktopIdentity& makeDesktopIdentity()
    {
        // The id is a template argument, so the result has the right type without a cast. Values
        // set earlier in a held desktop identity are lost; use `desktopIdentity()` to keep them.
        return d_selection.makeDefault<SELECTION_ID_DESKTOP_IDENTITY>();
    }
    DesktopIdentity& makeDesktopIdentity(const DesktopIdentity& value)
    {
        // Unlike the overload without an argument, this takes all members from `value`, including
        // the absent state of the primary numbers.
        return d_selection.makeFrom<SELECTION_ID_DESKTOP_IDENTITY>(value);
    }
    DesktopIdentity& desktopIdentity() { return d_selection.get<SELECTION_ID_DESKTOP_IDENTITY>(); }
    const DesktopIdentity& desktopIdentity() const
    {
        return d_selection.get<SELECTION_ID_DESKTOP_IDENTITY>();
    }
    // The test to make before calling `desktopIdentity()`, which adds no check of its own.
    bool isDesktopIdentityValue() const
    {
        return d_selection.id() == SELECTION_ID_DESKTOP_IDENTITY;
    }

    ServerIdentity& makeServerIdentity()
    {
        // When a hosted client was held, for instance, its host name is gone after this call, and
        // `asid` and `asidSN` are both 0.
        return d_selection.makeDefault<SELECTION_ID_SERVER_IDENTITY>();
    }
    ServerIdentity& makeServerIdentity(const ServerIdentity& value)
    {
        return d_selection.makeFrom<SELECTION_ID_SERVER_IDENTITY>(value);
    }
    ServerIdentity& serverIdentity() { return d_selection.get<SELECTION_ID_SERVER_IDENTITY>(); }
    const ServerIdentity& serverIdentity() const
    {
        return d_selection.get<SELECTION_ID_SERVER_IDENTITY>();
    }
    bool isServerIdentityValue() const
    {
        return d_selection.id() == SELECTION_ID_SERVER_IDENTITY;
    }

    FanoutNodeIdentity& makeFanoutNodeIdentity()
    {
        return d_selection.makeDefault<SELECTION_ID_FANOUT_NODE_IDENTITY>();
    }
    FanoutNodeIdentity& makeFanoutNodeIdentity(const FanoutNodeIdentity& value)
    {
        return d_selection.makeFrom<SELECTION_ID_FANOUT_NODE_IDENTITY>(value);
    }
    FanoutNodeIdentity& fanoutNodeIdentity()
    {
        // A reference from here is tied to the selection: making another alternative or calling
        // `reset()` ends its life.
        return d_selection.get<SELECTION_ID_FANOUT_NODE_IDENTITY>();
    }
    const FanoutNodeIdentity& fanoutNodeIdentity() const
    {
        return d_selection.get<SELECTION_ID_FANOUT_NODE_IDENTITY>();
    }
    bool isFanoutNodeIdentityValue() const
    {
        return d_selection.id() == SELECTION_ID_FANOUT_NODE_IDENTITY;
    }

    HostedIdentity& makeHostedIdentity()
    {
        return d_selection.makeDefault<SELECTION_ID_HOSTED_IDENTITY>();
    }
    HostedIdentity& makeHostedIdentity(const HostedIdentity& value)
    {
        return d_selection.makeFrom<SELECTION_ID_HOSTED_IDENTITY>(value);
    }
    HostedIdentity& hostedIdentity() { return d_selection.get<SELECTION_ID_HOSTED_IDENTITY>(); }
    const HostedIdentity& hostedIdentity() const
    {
        return d_selection.get<SELECTION_ID_HOSTED_IDENTITY>();
    }
    bool isHostedIdentityValue() const
    {
        return d_selection.id() == SELECTION_ID_HOSTED_IDENTITY;
    }

    FeedClientIdentity& makeFeedClientIdentity()
    {
        // The new alternative has an empty host name, so callers normally write through the result
        // at once: `makeFeedClientIdentity().hostname() = name`.
        return d_selection.makeDefault<SELECTION_ID_FEED_CLIENT_IDENTITY>();
    }
    FeedClientIdentity& makeFeedClientIdentity(const FeedClientIdentity& value)
    {
        return d_selection.makeFrom<SELECTION_ID_FEED_CLIENT_IDENTITY>(value);
    }
    FeedClientIdentity& feedClientIdentity()
    {
        return d_selection.get<SELECTION_ID_FEED_CLIENT_IDENTITY>();
    }
    const FeedClientIdentity& feedClientIdentity() const
    {
        return d_selection.get<SELECTION_ID_FEED_CLIENT_IDENTITY>();
    }
    bool isFeedClientIdentityValue() const
    {
        return d_selection.id() == SELECTION_ID_FEED_CLIENT_IDENTITY;
    }

    // True after default construction, `reset()` and `makeSelection(-1)`. The ids differ, so at
    // most one of the six tests is true at a time.
    bool isUndefinedValue() const { return d_selection.id() == SELECTION_ID_UNDEFINED; }

    friend bool operator==(const ProductSpecific&, const ProductSpecific&) = default;

  private:
    // The position in this list is the selection id: `ServerIdentity` stands second and has id 1.
    // Swapping two types here would make the typed functions above refer to the wrong alternative.
    api::SelectionHolder<DesktopIdentity, ServerIdentity, FanoutNodeIdentity, HostedIdentity,
                         FeedClientIdentity>
        d_selection;
};

// The identification of prolog option 21.
class IdentificationOption : public api::GeneratedSequence<IdentificationOption> {
  public:
    static constexpr char TYPE_NAME[] = "IdentificationOption";
    enum {
        // These numbers follow the order of the fields and of the rows in `MEMBER_INFO`; the
        // member walk lists its arguments in the same order.
        ATTRIBUTE_ID_PEER_ADDR = 0,
        ATTRIBUTE_ID_PEER_PORT = 1,
        ATTRIBUTE_ID_FIRM_NUMBER = 2,
        ATTRIBUTE_ID_CUSTOMER_NUMBER = 3,
        ATTRIBUTE_ID_METERING_USER_TYPE = 4,
        ATTRIBUTE_ID_PRODUCT_TYPE = 5,
        ATTRIBUTE_ID_PRODUCT_SPECIFIC = 6,
        ATTRIBUTE_ID_TASK_NAME = 7,
        ATTRIBUTE_ID_APP_VERSION = 8,
        ATTRIBUTE_ID_RESERVED1 = 9,
        ATTRIBUTE_ID_RESERVED2 = 10,
        ATTRIBUTE_ID_CREATOR = 11,
    };
    static constexpr int NUM_ATTRIBUTES = 12;
    static constexpr int NUM_MEMBERS = NUM_ATTRIBUTES;
    static const api::AttributeInfo MEMBER_INFO[NUM_MEMBERS];

    // Every member at its default: numbers 0 except `productType` -1, no
    // product-specific selection, `taskName`, `appVersion` and `creator`
    // absent, `reserved2` 0.
    explicit IdentificationOption(foundation::Allocator* allocator = nullptr);
    // The allocator reaches the nested records too, so the whole tree of the copy draws on the one
    // given here.
    IdentificationOption(const IdentificationOption& original,
                         foundation::Allocator* allocator = nullptr);
    IdentificationOption& operator=(const IdentificationOption& rhs);

    // Every member back to its default.
    void reset();
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f);

    // A plain 32-bit number; no byte order conversion takes place in this record.
    std::uint32_t& peerAddr() { return d_peerAddr; }
    std::uint32_t peerAddr() const { return d_peerAddr; }
    // The reference is to 16 bits of storage, so a larger number assigned through it is cut: 70000
    // becomes 4464.
    std::uint16_t& peerPort() { return d_peerPort; }
    std::uint16_t peerPort() const { return d_peerPort; }
    int& firmNumber() { return d_firmNumber; }
    int firmNumber() const { return d_firmNumber; }
    int& customerNumber() { return d_customerNumber; }
    int customerNumber() const { return d_customerNumber; }
    int& meteringUserType() { return d_meteringUserType; }
    int meteringUserType() const { return d_meteringUserType; }
    // Reads -1 until it is set, so a test against 0 does not tell whether a type is known.
    int& productType() { return d_productType; }
    int productType() const { return d_productType; }
    // An alternative has to be selected before its members can be written, for example
    // `productSpecific().makeServerIdentity().asid() = 7`.
    ProductSpecific& productSpecific() { return d_productSpecific; }
    const ProductSpecific& productSpecific() const { return d_productSpecific; }
    // An absent task name and a present but empty one are different states; the first is the
    // default and prints as NULL.
    api::Optional<api::String>& taskName() { return d_taskName; }
    const api::Optional<api::String>& taskName() const { return d_taskName; }
    // When present, the version is a complete record, so a missing part shows as 0 and cannot be
    // told from a real 0.
    api::Optional<Version>& appVersion() { return d_appVersion; }
    const api::Optional<Version>& appVersion() const { return d_appVersion; }
    std::uint32_t& reserved1() { return d_reserved1; }
    std::uint32_t reserved1() const { return d_reserved1; }
    // Works with the nested `Value`, not with the struct `IdentificationReserved`, which has no
    // data and serves only to describe the enumeration.
    IdentificationReserved::Value& reserved2() { return d_reserved2; }
    IdentificationReserved::Value reserved2() const { return d_reserved2; }
    api::Optional<CreatorInfo>& creator() { return d_creator; }
    const api::Optional<CreatorInfo>& creator() const { return d_creator; }

    // Includes the choice, the optional parts and the reserved members, so two identifications
    // that differ only in `reserved1` are unequal.
    friend bool operator==(const IdentificationOption&, const IdentificationOption&) = default;

  private:
    // Fields are initialised in this order whatever the order of a constructor's list; both lists
    // in the source file keep to it, and it matches the ids 0 to 11.
    std::uint32_t d_peerAddr;
    std::uint16_t d_peerPort;
    int d_firmNumber;
    int d_customerNumber;
    int d_meteringUserType;
    int d_productType;
    // Held directly, not as an optional: the member exists in each record, and the choice
    // expresses "nothing known" by having no selection.
    ProductSpecific d_productSpecific;
    api::Optional<api::String> d_taskName;
    api::Optional<Version> d_appVersion;
    std::uint32_t d_reserved1;
    IdentificationReserved::Value d_reserved2;
    api::Optional<CreatorInfo> d_creator;
};

// ---- member walks ----

template <class Self, class F>
int Version::forEachMember(Self& self, F&& f)
{
    // The arguments stand in row order, so `d_major` goes with row 0, "major". All four have the
    // same type: two of them swapped would still compile and put values under the wrong names.
    return walkMembers(f, MEMBER_INFO, self.d_major, self.d_minor, self.d_patch, self.d_build);
}

template <class Self, class F>
int CreatorInfo::forEachMember(Self& self, F&& f)
{
    return walkMembers(f, MEMBER_INFO, self.d_instanceName, self.d_hostName);
}

template <class Self, class F>
int DesktopIdentity::forEachMember(Self& self, F&& f)
{
    // The last two arguments are the optionals themselves, not their values, so the code behind
    // the walk has to deal with a member that is absent.
    return walkMembers(f, MEMBER_INFO, self.d_uuid, self.d_sid, self.d_serialNumber, self.d_tuid,
                       self.d_primarySerialNumber, self.d_primaryTuid);
}

template <class Self, class F>
int ServerIdentity::forEachMember(Self& self, F&& f)
{
    return walkMembers(f, MEMBER_INFO, self.d_asid, self.d_asidSN);
}

template <class Self, class F>
int FanoutNodeIdentity::forEachMember(Self& self, F&& f)
{
    // A walk with a single member still goes through the table, which keeps this record usable by
    // the same generic code as the larger ones.
    return walkMembers(f, MEMBER_INFO, self.d_hostName);
}

template <class Self, class F>
int HostedIdentity::forEachMember(Self& self, F&& f)
{
    return walkMembers(f, MEMBER_INFO, self.d_hostname);
}

template <class Self, class F>
int FeedClientIdentity::forEachMember(Self& self, F&& f)
{
    return walkMembers(f, MEMBER_INFO, self.d_hostname);
}

template <class Self, class F>
int ProductSpecific::forSelection(Self& self, F&& f)
{
    // The run-time id picks a branch in which the type is fixed, so `f` has to accept each of the
    // five records, usually as a generic lambda or an overloaded call operator. Its result is
    // passed back unchanged.
    switch (self.d_selection.id()) {
    case SELECTION_ID_DESKTOP_IDENTITY:
        // The type of `self` depends on `Self`, so the word `template` is needed; without it the
        // `<` would be parsed as a comparison. The literal 0 equals the id of the case.
        return f(self.d_selection.template get<0>(), SELECTION_INFO[0]);
    case SELECTION_ID_SERVER_IDENTITY:
        return f(self.d_selection.template get<1>(), SELECTION_INFO[1]);
    case SELECTION_ID_FANOUT_NODE_IDENTITY:
        return f(self.d_selection.template get<2>(), SELECTION_INFO[2]);
    case SELECTION_ID_HOSTED_IDENTITY:
        return f(self.d_selection.template get<3>(), SELECTION_INFO[3]);
    case SELECTION_ID_FEED_CLIENT_IDENTITY:
        return f(self.d_selection.template get<4>(), SELECTION_INFO[4]);
    default:
        // Reached when nothing is selected; `f` is not called then. A caller cannot tell this -1
        // from one that `f` returned, so it has to ask `isUndefinedValue()` where the difference
        // matters.
        return -1;
    }
}

template <class Self, class F>
int IdentificationOption::forEachMember(Self& self, F&& f)
{
    // Passes twelve members for twelve rows. Nested records go in whole: `d_productSpecific` is
    // one member at row 6, and its alternative is reached only through its own `forSelection`.
    return walkMembers(f, MEMBER_INFO, self.d_peerAddr, self.d_peerPort, self.d_firmNumber,
                       self.d_customerNumber, self.d_meteringUserType, self.d_productType,
                       self.d_productSpecific, self.d_taskName, self.d_appVersion, self.d_reserved1,
                       self.d_reserved2, self.d_creator);
}

}  // namespace qvlink::api

#endif
