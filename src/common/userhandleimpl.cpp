/*
 * Keeps the authorization state of one identity behind a reader-writer lock and answers questions
 * about it. Updates take the lock exclusively and queries take it shared, so a decision that reads
 * several fields sees them from one moment. The user-info bytes that setAuthorization stores per
 * connection are what setAuthorizationOptions later writes into an outgoing prolog for the same
 * connection, followed by the authorization blob if there is one. Methods with a single short step
 * go through underReadLock or underWriteLock; the longer ones hold a guard themselves.
 */
#include "src/common/userhandleimpl.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "foundation/logging/log.h"

namespace qvlink {

namespace {

// Writes exactly four bytes, most significant first; each cast keeps the low eight bits of the
// shifted value. For example, 0x01020304 becomes 01 02 03 04 on any host byte order.
void writeBigEndian32(unsigned char* out, std::uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// The tag of a new identity: the next sequence number and a 15-bit
// pseudo-random number, the generator seeded once per process.
std::array<unsigned char, 8> makeTag()
{
    // Atomic, so identities created at the same time on different threads still get different
    // numbers; the count wraps to 0 only after 2^32 identities.
    static std::atomic<std::uint32_t> s_sequence{0};
    static std::once_flag s_seeded;
    static std::mutex s_randomMutex;  // the C generator's state is shared

    // Seeding again for each identity would restart the generator, and identities made within the
    // same second would then draw the same number.
    std::call_once(s_seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
    std::uint32_t random;
    {
        std::lock_guard<std::mutex> guard(s_randomMutex);
        // The C standard guarantees a RAND_MAX of at least 32767, so the mask yields the same
        // 15-bit range on every platform.
        random = static_cast<std::uint32_t>(std::rand()) & 0x7FFF;
    }
    std::array<unsigned char, 8> tag;
    writeBigEndian32(tag.data(), s_sequence.fetch_add(1));
    writeBigEndian32(tag.data() + 4, random);
    return tag;
}

}  // namespace

// The plain auto return type yields a value, never a reference, so the result is complete before
// the guard releases the lock. Being deduced, it also requires this definition to stand above the
// first use. The action must not call another locking method of this identity.
template <class Action>
auto UserHandleImpl::underReadLock(const Action& action) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    return action();
}

template <class Action>
auto UserHandleImpl::underWriteLock(const Action& action)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    return action();
}

// Each container is given the chosen allocator explicitly. The six entries for d_entitlements
// match k_NUM_ENTITLEMENT_SETS; a further set needs its own entry here to draw from the same
// allocator.
UserHandleImpl::UserHandleImpl(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_authorizationBlob(d_allocator_p)
, d_authorizedConnections(d_allocator_p)
, d_entitlements{IntSet(d_allocator_p), IntSet(d_allocator_p), IntSet(d_allocator_p),
                 IntSet(d_allocator_p), IntSet(d_allocator_p), IntSet(d_allocator_p)}
, d_userIdentity(d_allocator_p)
, d_identification(d_allocator_p)
, d_authorizedRequestedServiceIds(d_allocator_p)
, d_tag(makeTag())
{
}

UserHandleImpl::~UserHandleImpl() = default;

// Strips the old options first, whether or not the context is known, so a prolog never leaves with
// authorization data meant for another connection. A result of 1 therefore does not mean an
// untouched prolog: the old options are gone, and the user-info option may already have been added
// when the blob does not fit.
int UserHandleImpl::setAuthorizationOptions(api::MessageProlog* prolog,
                                            const ConnectionContext& context) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    // The end is asked for again on each pass because a removal changes the option list. The
    // iterator from removeOption is already the next position, so only the other branch advances.
    for (api::OptionIterator it = prolog->begin(); it != prolog->endOptions();) {
        it = it.type() == k_AUTH_USER_INFO_OPTION || it.type() == k_ENCRYPTED_AUTH_INFO_OPTION
                 ? prolog->removeOption(it)
                 : ++it;
    }
    const ConnectionMap::const_iterator found = d_authorizedConnections.find(context);
    if (found == d_authorizedConnections.end()) {
        return 1;
    }
    // Stored user-info bytes are whole words (value words x 4), fewer than
    // 65535 of them since they came out of a prolog.
    const Bytes& userInfo = found->second;
    if (!prolog->addOption(k_AUTH_USER_INFO_OPTION, userInfo.data(),
                           static_cast<std::uint16_t>(userInfo.size() / 4))) {
        return 1;
    }
    if (!d_authorizationBlob.empty()) {
        // Rounds up to whole words: a blob of 7 bytes gives (7 + 3) / 4 = 2 words, so 8 bytes are
        // sent and the last one is zero.
        const std::size_t numWords = (d_authorizationBlob.size() + 3) / 4;
        // Refused before the padded copy is allocated and before the word count is narrowed to 16
        // bits below.
        if (numWords >= api::MessageProlog::k_MAX_PROLOG_NUM_WORDS) {
            return 1;
        }
        Bytes padded(numWords * 4, 0, d_allocator_p);
        std::copy(d_authorizationBlob.begin(), d_authorizationBlob.end(), padded.begin());
        if (!prolog->addOption(k_ENCRYPTED_AUTH_INFO_OPTION, padded.data(),
                               static_cast<std::uint16_t>(numWords))) {
            return 1;
        }
    }
    return 0;
}

bool UserHandleImpl::isAuthorized() const
{
    return underReadLock([&] { return d_validOnAllConnections || d_authorized; });
}

bool UserHandleImpl::isAuthorizedOn(const ConnectionContext& context) const
{
    return underReadLock([&] {
        return d_validOnAllConnections ||
               d_authorizedConnections.find(context) != d_authorizedConnections.end();
    });
}

void UserHandleImpl::setAuthorization(const ConnectionContext& context,
                                      const api::MessageProlog& prolog)
{
    QV_LOG_SET_CATEGORY("UserHandleImpl.setAuthorization");

    const api::OptionIterator option = prolog.findOption(k_AUTH_USER_INFO_OPTION);
    if (option == prolog.endOptions()) {
        return;
    }
    const std::size_t length = static_cast<std::size_t>(option.numWords()) * 4;
    // An own copy of the value, because it must outlive the prolog that the caller passed in.
    Bytes value(option.value(), option.value() + length, d_allocator_p);
    // Parsed before the lock is taken: the parse needs none of the
    // identity's state.
    api::ScopedUserId parsed(d_allocator_p);
    // Has to run before the bytes are moved into the map below, which leaves the local vector
    // without its contents.
    const bool parsedOk = parsed.decode(value.data(), value.size());

    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    d_authorizedConnections.insert_or_assign(context, std::move(value));
    d_authorizationServiceCode = static_cast<std::int32_t>(prolog.serviceCode());
    d_authorized = true;
    // A failed parse affects only the parsed identity data; the connection, service code and flag
    // above stay recorded.
    if (parsedOk) {
        d_userIdentity = parsed;
    }
    else {
        QV_LOG_WARN << "Failed to parse TAVNUM from option";
    }
}

void UserHandleImpl::setEntitlements(const EntitlementLists& lists)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    insertEntitlements(lists, true);
    d_hasEntitlements = true;
}

void UserHandleImpl::addEntitlements(const EntitlementLists& lists)
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    insertEntitlements(lists, false);
}

// The order of the pointers must match the Entitlement enumeration, since queries index
// d_entitlements by it: the third list, for instance, lands in set 2, e_CONSUMED_ENTITLEMENT_IDS.
// The sets drop repeats, so 7, 7, 9 is kept as 7, 9.
void UserHandleImpl::insertEntitlements(const EntitlementLists& lists, bool replace)
{
    const IntList* const ordered[k_NUM_ENTITLEMENT_SETS] = {
        &lists.d_consumedServiceCodes,   &lists.d_consumedCatalogIds,
        &lists.d_consumedEntitlementIds, &lists.d_publishedServiceCodes,
        &lists.d_publishedCatalogIds,    &lists.d_publishedEntitlementIds};
    for (int i = 0; i < k_NUM_ENTITLEMENT_SETS; ++i) {
        if (replace) {
            d_entitlements[i].clear();
        }
        d_entitlements[i].insert(ordered[i]->begin(), ordered[i]->end());
    }
}

// Leaves the parsed user identity, the identification, the seat type, the requested service ids
// and the valid-on-all and authorized-for-everything flags as they were. An identity with either
// of those flags set still passes the checks that honour it.
void UserHandleImpl::clearAuthorization()
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    d_authorized = false;
    d_hasEntitlements = false;
    for (IntSet& set : d_entitlements) {
        set.clear();
    }
    d_authorizationBlob.clear();
    d_authorizationServiceCode = -1;
    d_authorizedConnections.clear();
}

// Number 1 with three bytes gives a 7-byte blob: 00 00 00 01, then the three. It is built before
// the lock is taken, and the swap hands the old bytes to the local vector, which is destroyed
// after the guard, so readers wait for neither allocation nor release.
void UserHandleImpl::setAuthorizationBlob(std::int32_t number, const void* bytes, int length)
{
    const std::size_t tail = bytes && length > 0 ? static_cast<std::size_t>(length) : 0;
    Bytes blob(4 + tail, 0, d_allocator_p);
    writeBigEndian32(blob.data(), static_cast<std::uint32_t>(number));
    if (tail) {
        const unsigned char* from = static_cast<const unsigned char*>(bytes);
        std::copy(from, from + tail, blob.begin() + 4);
    }
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_WRITE);
    d_authorizationBlob.swap(blob);
}

void UserHandleImpl::setValidOnAllConnections(bool value)
{
    underWriteLock([&] { d_validOnAllConnections = value; });
}

void UserHandleImpl::setVcProtocol(bool value)
{
    underWriteLock([&] { d_usesVcProtocol = value; });
}

// Leaves the authorized flag alone, so isAuthorized may stay true after the last connection is
// gone.
void UserHandleImpl::removeAuthorizedConnection(const ConnectionContext& context)
{
    underWriteLock([&] { d_authorizedConnections.erase(context); });
}

// Narrower than clearAuthorization: the entitlement values, blob, service code and other
// connections remain stored.
void UserHandleImpl::withdrawAuthorization(const ConnectionContext& context)
{
    underWriteLock([&] {
        d_authorizedConnections.erase(context);
        d_authorized = false;
        d_hasEntitlements = false;
    });
}

void UserHandleImpl::setIdentification(const api::CreatorInfo& identification)
{
    underWriteLock([&] { d_identification = identification; });
}

bool UserHandleImpl::hasEntitlements() const
{
    return underReadLock([&] { return d_hasEntitlements; });
}

bool UserHandleImpl::usesVcProtocol() const
{
    return underReadLock([&] { return d_usesVcProtocol; });
}

std::int32_t UserHandleImpl::authorizationServiceCode() const
{
    return underReadLock([&] { return d_authorizationServiceCode; });
}

UserHandleImpl::Bytes UserHandleImpl::authorizationBlob() const
{
    return underReadLock([&] { return Bytes(d_authorizationBlob, d_allocator_p); });
}

// An empty optional means the context is unknown, which differs from a stored value of zero bytes.
// The copy is made under the lock, so a later update cannot affect it.
std::optional<UserHandleImpl::Bytes>
UserHandleImpl::authorizationData(const ConnectionContext& context) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    const ConnectionMap::const_iterator found = d_authorizedConnections.find(context);
    if (found == d_authorizedConnections.end()) {
        return std::nullopt;
    }
    return Bytes(found->second, d_allocator_p);
}

UserHandleImpl::IntList UserHandleImpl::entitlements(Entitlement which) const
{
    return underReadLock([&] {
        const IntSet& values = d_entitlements[which];
        return IntList(values.begin(), values.end());
    });
}

api::ScopedUserId UserHandleImpl::userIdentity() const
{
    return underReadLock([&] { return api::ScopedUserId(d_userIdentity); });
}

api::CreatorInfo UserHandleImpl::identification() const
{
    return underReadLock([&] { return api::CreatorInfo(d_identification); });
}

void UserHandleImpl::setAuthorizedForEverything(bool value)
{
    underWriteLock([&] { d_authorizedForEverything = value; });
}

void UserHandleImpl::setSeatType(int seatType)
{
    underWriteLock([&] { d_seatType = seatType; });
}

void UserHandleImpl::setAuthorizedRequestedServiceIds(const IntList& ids)
{
    underWriteLock([&] {
        d_authorizedRequestedServiceIds.clear();
        d_authorizedRequestedServiceIds.insert(ids.begin(), ids.end());
    });
}

bool UserHandleImpl::isAuthorizedForEverything() const
{
    return underReadLock([&] { return d_authorizedForEverything; });
}

int UserHandleImpl::seatType() const
{
    return underReadLock([&] { return d_seatType; });
}

bool UserHandleImpl::hasAuthorizedRequestedServiceIds() const
{
    return underReadLock([&] { return !d_authorizedRequestedServiceIds.empty(); });
}

// Tests the flags directly instead of calling isAuthorized, which would take the lock a second
// time. Bit 27 is 134217728: id 5 passes for an authorized identity, while 134217733 must be among
// the consumed service codes.
bool UserHandleImpl::mayUseServiceId(std::int32_t serviceId) const
{
    // Service ids with bit 27 clear need no permission of their own.
    constexpr std::uint32_t k_PERMISSIONED_BIT = 1u << 27;
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    if (d_authorizedForEverything) {
        return true;
    }
    if (!d_validOnAllConnections && !d_authorized) {
        return false;
    }
    if ((static_cast<std::uint32_t>(serviceId) & k_PERMISSIONED_BIT) == 0) {
        return true;
    }
    return d_entitlements[e_CONSUMED_SERVICE_CODES].count(serviceId) != 0;
}

bool UserHandleImpl::mayUseRequestedServiceId(std::int32_t requestedServiceId) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    if (d_authorizedForEverything) {
        return true;
    }
    if (!d_validOnAllConnections && !d_authorized) {
        return false;
    }
    return d_authorizedRequestedServiceIds.count(requestedServiceId) != 0;
}

// With failedIds given, numFailed must point to the capacity. For ids 5, 7, 9 with only 7 held and
// a capacity of 1, the result is false, failedIds receives 5 and the count becomes 1. Without
// failedIds the first missing id ends the search.
bool UserHandleImpl::holdsEntitlementIds(const std::int32_t* ids, int count,
                                         std::int32_t* failedIds, int* numFailed) const
{
    foundation::ReaderWriterLockGuard guard(&d_lock, foundation::ReaderWriterLockGuard::e_READ);
    if (!d_validOnAllConnections && !d_authorized) {
        return false;
    }
    const IntSet& held = d_entitlements[e_CONSUMED_ENTITLEMENT_IDS];
    bool all = true;
    int written = 0;
    const int capacity = failedIds ? *numFailed : 0;
    for (int i = 0; i < count; ++i) {
        if (held.count(ids[i]) != 0) {
            continue;
        }
        all = false;
        if (!failedIds) {
            break;
        }
        // A full array stops the writing, not the loop, and the result stays false.
        if (written < capacity) {
            failedIds[written++] = ids[i];
        }
    }
    if (failedIds) {
        *numFailed = written;
    }
    return all;
}

// Needs no lock because the tag never changes after construction. Bytes 00 00 01 02 give 258; the
// unsigned casts keep the shift of the top byte well defined.
std::int32_t UserHandleImpl::sequenceNumber() const
{
    return static_cast<std::int32_t>((std::uint32_t(d_tag[0]) << 24) |
                                     (std::uint32_t(d_tag[1]) << 16) |
                                     (std::uint32_t(d_tag[2]) << 8) | std::uint32_t(d_tag[3]));
}

}  // namespace qvlink
