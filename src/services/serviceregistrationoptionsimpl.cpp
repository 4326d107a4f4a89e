/*
 * Prints and logs ranges that a range set refuses, copies registration options, works out and
 * applies changes to their active code ranges, and makes process-wide unique ids. The range
 * operations pass data one way: two sets are compared into activation and deactivation lists, and
 * such lists are then applied to an options object. The id maker keeps its host address, process
 * id and last time value in one lock-guarded state, and hands copies of them to a formatter that
 * needs no state. A reader undoes the formatter's byte shuffle to recover the time value.
 */
#include "src/services/serviceregistrationoptionsimpl.h"

#include <array>
#include <charconv>
#include <cstring>

#include "foundation/logging/log.h"
#include "foundation/platform/processes.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/threads/qlock.h"
#include "foundation/time/systemtime.h"

namespace qvlink {

namespace rangeSetDetail {

// A bound equal to `k_MAX_CODE` is printed as a word, so a range from 5 to that limit reads
// "(5,max)" instead of ending in a long number.
std::string printRange(std::uint64_t begin, std::uint64_t end)
{
    const auto bound = [](std::uint64_t value) {
        return value == RangeSet<int>::k_MAX_CODE ? std::string("max") : std::to_string(value);
    };
    return "(" + bound(begin) + "," + bound(end) + ")";
}

void logMalformedRange(std::uint64_t begin, std::uint64_t end)
{
    QV_LOG_SET_CATEGORY("RangeSet<Value>::doAddRangeValue");
    QV_LOG_ERROR << "Not adding malformed range: " << printRange(begin, end);
}

}  // namespace rangeSetDetail

ServiceRegistrationOptionsImpl::ServiceRegistrationOptionsImpl()
: d_servicePriority(k_DEFAULT_SERVICE_PRIORITY)
, d_partsToRegister(PART_DEFAULT)
{
}

ServiceRegistrationOptionsImpl::ServiceRegistrationOptionsImpl(
    const ServiceRegistrationOptionsImpl& other) = default;

ServiceRegistrationOptionsImpl& ServiceRegistrationOptionsImpl::operator=(
    const ServiceRegistrationOptionsImpl& other)
{
    // The members are copied by hand here, so a field added to the class must be added to this
    // list too; the defaulted copy constructor picks it up by itself.
    if (this != &other) {
        d_groupId = other.d_groupId;
        d_servicePriority = other.d_servicePriority;
        d_partsToRegister = other.d_partsToRegister;
        d_activeRanges = other.d_activeRanges;
    }
    return *this;
}

ServiceRegistrationOptionsImpl::~ServiceRegistrationOptionsImpl() = default;

// --- ServiceRegistrationOptionsImplUtil

std::vector<SubServiceCodeActivation> ServiceRegistrationOptionsImplUtil::activeRangeList(
    const ServiceRegistrationOptionsImpl& options)
{
    std::vector<SubServiceCodeActivation> result;
    result.reserve(options.numActiveSubServiceCodeRanges());
    options.activeSubServiceCodeRanges().forEachEntry(
        [&result](const SubServiceCodeRanges::Entry& entry) {
            result.push_back({entry.begin, entry.end, entry.value});
        });
    return result;
}

void ServiceRegistrationOptionsImplUtil::difference(
    std::vector<SubServiceCodeActivation>* activate,
    std::vector<SubServiceCodeDeactivation>* deactivate, const SubServiceCodeRanges& oldSet,
    const SubServiceCodeRanges& newSet)
{
    SubServiceCodeRanges toActivate;
    SubServiceCodeRanges toDeactivate;
    // The outer walk cuts the whole code space by the new set, and the inner one cuts each of
    // those segments by the old set, so each piece has one state on either side. A segment without
    // a value is a gap.
    newSet.forEachSegment(
        0, SubServiceCodeRanges::k_MAX_CODE, [&](const SubServiceCodeRanges::Segment& fresh) {
            oldSet.forEachSegment(
                fresh.begin, fresh.end, [&](const SubServiceCodeRanges::Segment& held) {
                    // A changed priority needs only an activation: with 1 to 10 held at priority 5
                    // and wanted at 7, the range goes to `toActivate` with 7 and nothing is
                    // deactivated.
                    if (fresh.value && (!held.value || *held.value != *fresh.value)) {
                        toActivate.add(held.begin, held.end, *fresh.value);
                    }
                    else if (!fresh.value && held.value) {
                        // The 0 is a filler that is dropped on output; giving each piece the same
                        // value lets touching pieces merge whatever priorities they had.
                        toDeactivate.add(held.begin, held.end, 0);
                    }
                });
        });
    toActivate.forEachEntry([activate](const SubServiceCodeRanges::Entry& entry) {
        activate->push_back({entry.begin, entry.end, entry.value});
    });
    toDeactivate.forEachEntry([deactivate](const SubServiceCodeRanges::Entry& entry) {
        deactivate->push_back({entry.begin, entry.end});
    });
}

void ServiceRegistrationOptionsImplUtil::applyChange(
    ServiceRegistrationOptionsImpl* options, std::vector<SubServiceCodeActivation>* activated,
    std::vector<SubServiceCodeDeactivation>* deactivated,
    const std::vector<SubServiceCodeActivation>& activate,
    const std::vector<SubServiceCodeDeactivation>& deactivate)
{
    activated->insert(activated->end(), activate.begin(), activate.end());
    deactivated->insert(deactivated->end(), deactivate.begin(), deactivate.end());
    SubServiceCodeRanges& ranges = options->activeSubServiceCodeRanges();
    // Both loops walk the accumulated lists, so entries the caller already had in them are applied
    // as well.
    for (const SubServiceCodeDeactivation& range : *deactivated) {
        ranges.remove(range.begin, range.end);
    }
    for (const SubServiceCodeActivation& range : *activated) {
        ranges.add(range.begin, range.end, range.priority);
    }
}

namespace {

// Where each of the 16 id bytes (address 0-3, process id 4-7, time 8-15)
// is written: a fixed shuffle, every byte once.
constexpr std::array<int, 16> k_ID_BYTE_ORDER = {11, 2, 14, 5, 8, 0, 13, 7,
                                                  3, 10, 15, 1, 6, 12, 4, 9};

// `lock` guards the other fields. `lastTime` holds the time value of the latest id and never
// decreases.
struct UniqueIdState {
    foundation::QLock lock;
    std::uint32_t address = 0;    // network order, 0 until resolved
    std::uint32_t processId = 0;  // big-endian
    std::uint64_t lastTime = 0;
};

UniqueIdState& uniqueIdState()
{
    // Built on the first call; the language makes this initialization happen once even when
    // threads race to it.
    static UniqueIdState state;
    return state;
}

std::uint32_t toBigEndian(std::uint32_t value)
{
    // Shifts work on the value, not on its memory, so the result is the same on any host: 0x1234
    // is stored as the bytes 00 00 12 34.
    const std::array<unsigned char, 4> bytes = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    std::uint32_t result;
    static_assert(sizeof result == bytes.size());
    std::memcpy(&result, bytes.data(), sizeof result);
    return result;
}

}  // namespace

std::string ServiceRegistrationOptionsImplUtil::formatUniqueId(std::uint32_t address,
                                                               std::uint32_t processId,
                                                               std::uint64_t timeValue)
{
    std::array<unsigned char, 16> bytes{};
    // `address` and `processId` arrive already in big-endian memory order, so their bytes are
    // copied as they lie.
    std::memcpy(bytes.data(), &address, 4);
    std::memcpy(bytes.data() + 4, &processId, 4);
    for (int i = 0; i < 8; ++i) {
        // The time is split with its highest byte first, shifting by 56 for `i` = 0 down to 0 for
        // `i` = 7.
        bytes[8 + i] = static_cast<unsigned char>(timeValue >> (56 - 8 * i));
    }
    static constexpr char k_DIGITS[] = "0123456789ABCDEF";
    std::string id(32, '0');
    for (int i = 0; i < 16; ++i) {
        // The table maps text position to source byte: the first two digits come from byte 11,
        // which is bits 32 to 39 of the time value.
        const unsigned char byte = bytes[k_ID_BYTE_ORDER[i]];
        id[2 * i] = k_DIGITS[byte >> 4];
        id[2 * i + 1] = k_DIGITS[byte & 0xF];
    }
    return id;
}

bool ServiceRegistrationOptionsImplUtil::timeValueOfUniqueId(std::uint64_t* timeValue,
                                                             std::string_view id)
{
    if (id.size() != 32) {
        return false;
    }
    std::array<unsigned char, 16> bytes{};
    for (int i = 0; i < 16; ++i) {
        unsigned int byte = 0;
        const auto [end, ec] = std::from_chars(id.data() + 2 * i, id.data() + 2 * i + 2, byte, 16);
        // Checking `end` catches a pair such as "4G", which parses as 4 without an error but stops
        // one character early. Lower-case digits are accepted.
        if (ec != std::errc() || end != id.data() + 2 * i + 2) {
            return false;
        }
        // Using the table on the target side inverts the shuffle made by `formatUniqueId`, so both
        // must share the same table.
        bytes[k_ID_BYTE_ORDER[i]] = static_cast<unsigned char>(byte);
    }
    std::uint64_t value = 0;
    for (int i = 8; i < 16; ++i) {
        value = (value << 8) | bytes[i];
    }
    *timeValue = value;
    return true;
}

std::string ServiceRegistrationOptionsImplUtil::localHostName()
{
    foundation::SocketImpUtil::startup();
    std::string hostName;
    if (foundation::SocketImpUtil::getHostName(&hostName) != 0) {
        // A new empty string is returned so that nothing a failed lookup may have left in
        // `hostName` gets out.
        return std::string();
    }
    return hostName;
}

std::string ServiceRegistrationOptionsImplUtil::makeUniqueId()
{
    QV_LOG_SET_CATEGORY("qvlink.ServiceRegistrationOptionsImplUtil");
    UniqueIdState& state = uniqueIdState();
    std::uint32_t address;
    std::uint32_t processId;
    std::uint64_t timeValue;
    {
        foundation::QLockGuard guard(&state.lock);
        // A failed lookup leaves the address 0: the id is still made, with zero address bytes, and
        // the next call tries again. Once resolved, the address is kept for later calls.
        if (state.address == 0) {
            foundation::SocketImpUtil::startup();
            std::string hostName;
            if (foundation::SocketImpUtil::getHostName(&hostName) != 0) {
                QV_LOG_ERROR << "Failed to determine local hostname!";
            }
            else {
                foundation::IPv4Address resolved;
                if (foundation::ResolveUtil::getAddress(&resolved, hostName.c_str()) != 0) {
                    QV_LOG_ERROR << "Failed to resolve hostname:" << hostName;
                }
                else {
                    state.address = resolved.ipAddress();
                }
            }
            // Set outside the lookup branches, so the id carries the process id even when the host
            // could not be resolved.
            state.processId = toBigEndian(static_cast<std::uint32_t>(foundation::platform::currentProcessId()));
        }
        const foundation::TimeInterval now = foundation::SystemTime::realtimeNow();
        // Widening the seconds before multiplying keeps the product in 64 bits. 5 s and 1,234,567
        // ns give 5,001,234.
        std::uint64_t micros = static_cast<std::uint64_t>(now.seconds()) * 1000000u +
                               static_cast<std::uint64_t>(now.nanoseconds() / 1000);
        // Covers two calls within one microsecond and a clock that was set back: with `lastTime`
        // 1000 and a reading of 998, the id gets 1001.
        if (micros <= state.lastTime) {
            micros = state.lastTime + 1;
        }
        state.lastTime = micros;
        // Copied while the lock is held, so the formatting below can run without it.
        address = state.address;
        processId = state.processId;
        timeValue = micros;
    }
    return formatUniqueId(address, processId, timeValue);
}

}  // namespace qvlink
