/*
 * Keeps copies of an enumeration's constants and finds them by name, position or value. The name
 * map owns the copies, while the position and value indices hold pointers into it, so an entry
 * must keep its address while it is listed. Adding updates all of them together or leaves them as
 * they were. Lists of type STRING have no value index; numbers select their constants by position
 * instead.
 */
#include "src/schema/constantlistimpl.h"

#include <type_traits>
#include <variant>

#include "src/common/datetimeutil.h"
#include "src/schema/datatype.h"

namespace qvlink {
namespace {

// Room for the values of an ordinary enumeration.
constexpr std::size_t k_CONSTANT_VALUE_INDEX_ROOM = 100;

}  // namespace

// Mixes in the alternative's index, so equal numbers of different types usually hash apart: an
// int32 starts from 2 * 31 = 62, an int64 from 93.
std::size_t ConstantListImpl::ValueHash::operator()(const ConstantImpl::Value& value) const
{
    const std::size_t kind = value.index();
    return std::visit(
        [kind](const auto& held) -> std::size_t {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, HighPrecisionDatetime>) {
                // Equal date-times may differ in their fields (equal
                // instants at two offsets): hash the parts alone.
                return kind * 31 + held.datetime.parts;
            } else {
                // std::hash gives 0.0 and -0.0 one hash, as equality needs.
                return kind * 31 + std::hash<T>()(held);
            }
        },
        value);
}

bool ConstantListImpl::ValueEqual::operator()(const ConstantImpl::Value& lhs,
                                              const ConstantImpl::Value& rhs) const
{
    // Besides separating the types, this keeps the std::get below from throwing, as both sides
    // then hold the same alternative.
    if (lhs.index() != rhs.index()) {
        return false;
    }
    return std::visit(
        [&rhs](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(rhs);
            if constexpr (std::is_same_v<T, HighPrecisionDatetime>) {
                // The parts must match because the hash uses them; values that are equal but hash
                // differently would break the map.
                return left.datetime.parts == right.datetime.parts &&
                       DatetimeUtil::compare(left, right) == 0;
            } else {
                // Floats compare by IEEE equality, so a NaN never matches.
                return left == right;
            }
        },
        lhs);
}

ConstantListImpl::ConstantListImpl(Name name, std::string_view description, int datatype,
                                   int status)
: d_name(name), d_description(description), d_datatype(datatype), d_status(status)
{
    if (d_datatype != DataType::STRING) {
        d_byValue.reserve(k_CONSTANT_VALUE_INDEX_ROOM);
    }
}

ConstantListImpl::~ConstantListImpl() = default;

// Returns -1 and changes nothing when the name is taken. The position is set on the stored copy,
// not on the caller's constant: the first added gets 0, the next 1.
int ConstantListImpl::add(const ConstantImpl& constant)
{
    if (d_constants.count(constant.name())) {
        return -1;
    }
    // Growing first means the push_back below cannot throw once the constant is in the name map.
    d_byIndex.reserve(d_byIndex.size() + 1);
    if (d_datatype != DataType::STRING) {
        d_byValue.reserve(d_byValue.size() + 1);
    }
    auto inserted = d_constants.emplace(constant.name(), constant).first;
    ConstantImpl* copy = &inserted->second;
    copy->d_index = int(d_byIndex.size());
    d_byIndex.push_back(copy);
    if (d_datatype != DataType::STRING) {
        try {
            // A repeated value replaces the earlier pointer, so a lookup by value gives the
            // constant added last; the earlier one stays reachable by name and position.
            d_byValue[copy->value()] = copy;
        } catch (...) {
            // The value index may still fail to allocate its entry, so the two steps already done
            // are undone before rethrowing.
            d_byIndex.pop_back();
            d_constants.erase(inserted);
            throw;
        }
    }
    return 0;
}

const ConstantImpl* ConstantListImpl::findConstant(Name name) const
{
    const auto found = d_constants.find(name);
    return found == d_constants.end() ? nullptr : &found->second;
}

const ConstantImpl* ConstantListImpl::constantAt(std::size_t index) const
{
    return index < d_byIndex.size() ? d_byIndex[index] : nullptr;
}

// Needs the same alternative as well as the same value, and finds nothing in a STRING list, whose
// value index stays empty.
const ConstantImpl* ConstantListImpl::findConstantByValue(const ConstantImpl::Value& value) const
{
    const auto found = d_byValue.find(value);
    return found == d_byValue.end() ? nullptr : found->second;
}

// In a STRING list the number is a position. Elsewhere it matches only constants that hold an
// int32, so 5 does not find an INT64 5.
const ConstantImpl* ConstantListImpl::findConstantByValue(std::int32_t value) const
{
    if (d_datatype == DataType::STRING) {
        return value < 0 ? nullptr : constantAt(std::size_t(value));
    }
    return findConstantByValue(ConstantImpl::Value(value));
}

// A text never selects a constant, whatever the list's type. Other values are matched exactly,
// except in a STRING list, where they are read as positions and a date-time gives null.
const ConstantImpl* ConstantListImpl::findConstantForTickValue(
    const ConstantImpl::Value& value) const
{
    if (std::holds_alternative<std::string>(value)) {
        return nullptr;
    }
    if (d_datatype != DataType::STRING) {
        return findConstantByValue(value);
    }
    // A position: a float selects the position of its whole part when it
    // is not negative and below the count (casting NaN or an out-of-range
    // float to an integer would be undefined).
    const double limit = double(d_constants.size());
    // With three constants, 2.9 selects position 2, while 3.0, -0.5 and NaN give null; the negated
    // test is what catches NaN.
    const auto at = [this, limit](double position) -> const ConstantImpl* {
        if (!(position >= 0 && position < limit)) {
            return nullptr;
        }
        return constantAt(std::size_t(position));
    };
    return std::visit(
        [&](const auto& v) -> const ConstantImpl* {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return constantAt(v ? 1 : 0);
            }
            else if constexpr (std::is_same_v<T, char>) {
                // The character's code is the position, not its digit: '1' means 49 in ASCII. The
                // signed cast makes byte 0xFF -1, and so null, even where char is unsigned.
                return at(double(static_cast<signed char>(v)));
            }
            else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                return v < 0 ? nullptr : constantAt(std::size_t(v));
            }
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                return at(double(v));
            }
            else {
                return nullptr;
            }
        },
        value);
}

}  // namespace qvlink
