#ifndef SRC_COMMON_USERHANDLEIMPL_H
#define SRC_COMMON_USERHANDLEIMPL_H

// An identity (a user, an application or both): the object behind Identity
// handles, shared and reference counted. The authorization manager records
// here what each authorization response grants (the user information per
// connection, the entitlements, the authorization byte string); before a
// request is handed to a connection the platform proxy lets the identity
// rewrite the request's authorization options for that connection, and
// routing asks on which connections it is authorized.
//
// Every field but the tag and the session-generated flag is guarded by the
// identity's reader-writer lock; each operation takes it itself, so callers
// hold no lock of the identity. The three routing operations stay virtual
// so that tests of the routing layers can script an identity.
//
// The 8-byte tag, fixed at construction: a process-wide sequence number
// (the first identity gets 0) and a 15-bit C-library pseudo-random number
// (the generator seeded once per process with the calendar time in
// seconds), both as big-endian 32-bit values. The first four bytes, read as
// a big-endian signed number, are the identity's sequence number.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/readerwriterlock.h"
#include "groups/api/messages/identificationoption.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/scopeduserid.h"
#include "src/common/connectioncontext.h"
#include "src/common/sharedhandle.h"

namespace qvlink {

class UserHandleImpl : public SharedHandle {
  public:
    // Prolog option types the identity reads and writes.
    static constexpr int k_AUTH_USER_INFO_OPTION = 13;
    static constexpr int k_ENCRYPTED_AUTH_INFO_OPTION = 4;

    // The six entitlement sets, in the order `EntitlementLists` holds them.
    enum Entitlement {
        e_CONSUMED_SERVICE_CODES = 0,
        e_CONSUMED_CATALOG_IDS = 1,
        e_CONSUMED_ENTITLEMENT_IDS = 2,
        e_PUBLISHED_SERVICE_CODES = 3,
        e_PUBLISHED_CATALOG_IDS = 4,
        e_PUBLISHED_ENTITLEMENT_IDS = 5
    };
    static constexpr int k_NUM_ENTITLEMENT_SETS = 6;

    using Bytes = std::vector<unsigned char, foundation::StlAllocator<unsigned char>>;
    using IntList = std::vector<int>;

    // The values for the six entitlement sets, one list a set, in the order
    // of `Entitlement`.
    struct EntitlementLists {
        IntList d_consumedServiceCodes;
        IntList d_consumedCatalogIds;
        IntList d_consumedEntitlementIds;
        IntList d_publishedServiceCodes;
        IntList d_publishedCatalogIds;
        IntList d_publishedEntitlementIds;
    };

    // Unauthorized, without entitlements, authorization service code -1,
    // no data; a fresh tag. A null allocator means the default allocator.
    explicit UserHandleImpl(foundation::Allocator* allocator = nullptr);
    virtual ~UserHandleImpl();

    UserHandleImpl(const UserHandleImpl&) = delete;
    UserHandleImpl& operator=(const UserHandleImpl&) = delete;

    // --- routing (under the read lock)

    // Removes every user-info option (13) and encrypted authorization
    // option (4) from `prolog` and, when the identity holds authorization
    // data for `context`, appends its user-info option and, when it holds
    // an authorization byte string, that string as option 4 (zero-padded to
    // whole words): 0 when found, 1 otherwise (also when the prolog has no
    // room left for the options).
    virtual int setAuthorizationOptions(api::MessageProlog* prolog,
                                        const ConnectionContext& context) const;

    // True when the identity needs no per-connection authorization or has
    // been authorized at least once.
    virtual bool isAuthorized() const;

    // True when the identity needs no per-connection authorization or has
    // been authorized on `context` (compared by platform id and number).
    virtual bool isAuthorizedOn(const ConnectionContext& context) const;

    // --- updates applied from authorization responses (under the write lock)

    // When `prolog` carries a user-info option (13): stores its value
    // bytes (value words x 4) under `context`, replacing earlier ones,
    // stores the prolog's service code, sets the authorized flag and parses
    // the value as user identity data, keeping the earlier data (WARN
    // "Failed to parse TAVNUM from option") when it does not parse. Without
    // the option nothing changes.
    void setAuthorization(const ConnectionContext& context, const api::MessageProlog& prolog);

    // Replaces the six entitlement sets with the values of `lists`
    // (repeats count once) and sets the entitlements-present flag.
    void setEntitlements(const EntitlementLists& lists);

    // Adds the values of `lists` to the six entitlement sets; nothing is
    // removed and the entitlements-present flag is unchanged.
    void addEntitlements(const EntitlementLists& lists);

    // Forgets the whole authorization in one hold of the lock: the
    // authorized and entitlements-present flags, the six entitlement sets,
    // the authorization byte string, the authorization service code (back
    // to -1) and the authorized connections.
    void clearAuthorization();

    // Replaces the authorization byte string with `number` as 4 big-endian
    // bytes followed by the `length` bytes at `bytes` (nothing follows the
    // number when `bytes` is null or `length` is not positive).
    void setAuthorizationBlob(std::int32_t number, const void* bytes, int length);

    // Marks the identity as needing no per-connection authorization.
    void setValidOnAllConnections(bool value);

    // Whether the identity's back-end authorization requests use the VC
    // protocol (else V2).
    void setVcProtocol(bool value);

    // Forgets `context` from the authorized connections.
    void removeAuthorizedConnection(const ConnectionContext& context);

    // Forgets `context` from the authorized connections and clears the
    // authorized and entitlements-present flags, in one hold of the lock.
    void withdrawAuthorization(const ConnectionContext& context);

    // Sets the identification record (instance name, host name).
    void setIdentification(const api::CreatorInfo& identification);

    // Marks the identity as authorized for every service and entitlement.
    void setAuthorizedForEverything(bool value);

    // Sets the seat type (-1 until set).
    void setSeatType(int seatType);

    // Replaces the authorized requested service ids with the values of
    // `ids` (repeats count once).
    void setAuthorizedRequestedServiceIds(const IntList& ids);

    // --- queries (under the read lock)

    bool hasEntitlements() const;
    bool usesVcProtocol() const;
    // The prolog service code of the last response that authorized the
    // identity; -1 before.
    std::int32_t authorizationServiceCode() const;
    // The authorization byte string; empty before `setAuthorizationBlob`.
    Bytes authorizationBlob() const;
    // The user-info bytes stored for `context`, if any.
    std::optional<Bytes> authorizationData(const ConnectionContext& context) const;
    // The values of one entitlement set, ascending.
    IntList entitlements(Entitlement which) const;
    // The user identity data parsed from the last parsable user-info option.
    api::ScopedUserId userIdentity() const;
    api::CreatorInfo identification() const;

    bool isAuthorizedForEverything() const;
    int seatType() const;
    bool hasAuthorizedRequestedServiceIds() const;

    // Whether the identity may use the service of `serviceId`: true when
    // it is authorized for everything; otherwise false unless it is
    // authorized (`isAuthorized`); otherwise true when bit 27 of
    // `serviceId` is clear, else whether `serviceId` is one of the
    // consumed service codes. One hold of the lock.
    bool mayUseServiceId(std::int32_t serviceId) const;

    // As `mayUseServiceId` for a requested service id, which is looked up
    // in the authorized requested service ids whatever its bits.
    bool mayUseRequestedServiceId(std::int32_t requestedServiceId) const;

    // Whether every one of the `count` ids (none when `count` is not
    // positive) is a consumed entitlement id, under one hold of the lock:
    // false, writing nothing, when the identity is not authorized.
    // Otherwise, with `failedIds`, the missing ids are written there in
    // order while places remain (`*numFailed` on entry is the array's
    // capacity) and `*numFailed` becomes the number written.
    bool holdsEntitlementIds(const std::int32_t* ids, int count, std::int32_t* failedIds,
                             int* numFailed) const;

    // --- without the lock

    // When set, the identity's authorization outcomes are delivered as
    // authorization status events instead of response events.
    void setSessionGenerated(bool value) { d_sessionGenerated.store(value); }
    bool isSessionGenerated() const { return d_sessionGenerated.load(); }

    // The 8-byte tag and its first four bytes as a number.
    const std::array<unsigned char, 8>& tag() const { return d_tag; }
    std::int32_t sequenceNumber() const;

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    using IntSet = std::set<int, std::less<int>, foundation::StlAllocator<int>>;
    using ConnectionMap = std::map<ConnectionContext, Bytes, std::less<ConnectionContext>,
                                   foundation::StlAllocator<std::pair<const ConnectionContext, Bytes>>>;

    // Adds the values of `lists` to the six entitlement sets, emptying each
    // set first when `replace` is set. Called with the write lock held.
    void insertEntitlements(const EntitlementLists& lists, bool replace);

    // Runs `action` with the lock held shared (`underReadLock`) or
    // exclusively (`underWriteLock`) and returns what it returns: the one
    // body of the accessors that read or write a single piece of state.
    template <class Action>
    auto underReadLock(const Action& action) const;
    template <class Action>
    auto underWriteLock(const Action& action);

    foundation::Allocator* d_allocator_p;
    mutable foundation::ReaderWriterLock d_lock;
    bool d_authorized = false;                // under d_lock
    bool d_hasEntitlements = false;           // under d_lock
    bool d_validOnAllConnections = false;     // under d_lock
    bool d_usesVcProtocol = false;            // under d_lock
    std::int32_t d_authorizationServiceCode = -1;  // under d_lock
    Bytes d_authorizationBlob;                // under d_lock
    ConnectionMap d_authorizedConnections;    // under d_lock
    std::array<IntSet, k_NUM_ENTITLEMENT_SETS> d_entitlements;  // under d_lock
    api::ScopedUserId d_userIdentity;         // under d_lock
    api::CreatorInfo d_identification;        // under d_lock
    bool d_authorizedForEverything = false;   // under d_lock
    int d_seatType = -1;                      // under d_lock
    IntSet d_authorizedRequestedServiceIds;   // under d_lock
    std::atomic<bool> d_sessionGenerated{false};
    std::array<unsigned char, 8> d_tag;
};

}  // namespace qvlink

#endif
