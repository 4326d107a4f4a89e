#ifndef SRC_SCHEMA_CONSTANTLISTIMPL_H
#define SRC_SCHEMA_CONSTANTLISTIMPL_H

// `ConstantListImpl`: the constants of one enumeration type, found by name
// (an ordered map on the name's identity), by position (insertion order)
// and, unless the constants are texts, by value (a hash index in which a
// later constant of an equal value replaces the earlier one, which stays
// reachable by name and position).
//
// Values compare per kind: bool, char and integers exactly, floats by IEEE
// equality (a NaN never matches), date-time values when their parts masks
// are equal and they compare equal, texts by their bytes; values of two
// different kinds never match.
//
// Built on one thread and afterwards only read (the user data excepted).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "src/common/name.h"
#include "src/schema/constantimpl.h"

namespace qvlink {

class ConstantListImpl {
  public:
    // The owning type's name, description and status and the data type of
    // every constant's value.
    ConstantListImpl(Name name, std::string_view description, int datatype, int status);
    ~ConstantListImpl();

    ConstantListImpl(const ConstantListImpl&) = delete;
    ConstantListImpl& operator=(const ConstantListImpl&) = delete;

    // Adds a copy of `constant` at the next position: 0, or -1 (and nothing
    // changed) when a constant of that name is there.
    int add(const ConstantImpl& constant);

    // The constant of that name; null when there is none.
    const ConstantImpl* findConstant(Name name) const;

    // The constant added at `index`; null past the end.
    const ConstantImpl* constantAt(std::size_t index) const;

    // The last constant added with a value equal to `value`; null when there
    // is none or the constants are texts.
    const ConstantImpl* findConstantByValue(const ConstantImpl::Value& value) const;

    // The integer form of an enumeration value: the constant at position
    // `value` when the constants are texts, else the last constant added
    // whose value is the int32 `value` (a constant of another kind never
    // matches); null when there is none.
    const ConstantImpl* findConstantByValue(std::int32_t value) const;

    // The constant a decoded tick value selects: in a list of text
    // constants the value is a position (a char as a signed byte, an
    // integer, a bool as 0 or 1, a float or double when it is a whole
    // number that fits; NaN, negative and out-of-range values, date-times
    // and texts select nothing); in any other list the constant whose value
    // equals `value` (`findConstantByValue`), a text finding nothing.
    const ConstantImpl* findConstantForTickValue(const ConstantImpl::Value& value) const;

    // Any other number would narrow silently to the integer form: give it
    // as a `ConstantImpl::Value` to find it by value.
    template <class NUMBER>
        requires std::is_arithmetic_v<NUMBER> && (!std::is_same_v<NUMBER, std::int32_t>)
    const ConstantImpl* findConstantByValue(NUMBER value) const = delete;

    std::size_t numConstants() const { return d_constants.size(); }

    Name name() const { return d_name; }
    const std::string& description() const { return d_description; }
    int datatype() const { return d_datatype; }
    int status() const { return d_status; }
    void* userData() const { return d_userData_p; }
    void setUserData(void* userData) { d_userData_p = userData; }

  private:
    struct NameOrder {
        bool operator()(Name lhs, Name rhs) const
        {
            return std::less<const void*>()(lhs.record(), rhs.record());
        }
    };
    struct ValueHash {
        std::size_t operator()(const ConstantImpl::Value& value) const;
    };
    struct ValueEqual {
        bool operator()(const ConstantImpl::Value& lhs, const ConstantImpl::Value& rhs) const;
    };
    using ValueIndex =
        std::unordered_map<ConstantImpl::Value, const ConstantImpl*, ValueHash, ValueEqual>;

    Name d_name;
    std::string d_description;
    std::map<Name, ConstantImpl, NameOrder> d_constants;
    int d_datatype;
    int d_status;
    std::vector<const ConstantImpl*> d_byIndex;
    ValueIndex d_byValue;
    void* d_userData_p = nullptr;
};

}  // namespace qvlink

#endif
