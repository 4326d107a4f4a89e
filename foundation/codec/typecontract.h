#ifndef FOUNDATION_CODEC_TYPECONTRACT_H
#define FOUNDATION_CODEC_TYPECONTRACT_H

// The traversal contract through which a value type presents itself to the
// generic codecs, written once over each type's constant description table
// so that a type (hand-written or generated) supplies only its table and
// one function that lists its members.
//
// A sequence `S` derives from `SequenceContract<S>` and provides
//     static constexpr char TYPE_NAME[] = "S";
//     static constexpr int NUM_MEMBERS = n;
//     static const MemberInfo MEMBER_INFO[NUM_MEMBERS];     // member order
//     template <class Self, class F>
//     static int forEachMember(Self& self, F&& f);
// where forEachMember calls f(member, MEMBER_INFO[i]) for every member in
// member order (Self is S or const S) and returns the first non-zero result,
// or 0.
//
// A choice `C` derives from `ChoiceContract<C>` and provides TYPE_NAME,
// NUM_SELECTIONS, SELECTION_INFO, `int selectionId() const`,
// `int makeSelection(int id)` (a default value of that selection; -1 resets;
// any other id returns -1 and changes nothing) together with
// `using ChoiceContract<C>::makeSelection;`, and
//     template <class Self, class F>
//     static int forSelection(Self& self, F&& f);
// which calls f(selection, its SelectionInfo) and returns the result, or -1
// when nothing is selected.
//
// An enumeration is a class `U` deriving from `EnumerationContract<U>` with
// a nested `enum Value`, NUM_ENUM_VALUES, ENUM_VALUE_INFO and the friend
// declaration `friend U codecEnumerationOf(Value);` by which the codecs find
// `U` from a `U::Value` member.
//
// A customized type declares
//     static constexpr CodecCategory CODEC_CATEGORY = CodecCategory::e_CUSTOMIZED;
//     using BaseType = ...;                     // an integer or a string
//     int fromBaseValue(const BaseType& value); // 0, or -1 and no change
//     const BaseType& toBaseValue() const;
//
// Every type also offers construction from an allocator, copy, assignment
// and `reset`.

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/memberinfo.h"

namespace qvlink::foundation {

template <class Derived>
class SequenceContract {
  public:
    static constexpr CodecCategory CODEC_CATEGORY = CodecCategory::e_SEQUENCE;

    // The member whose name has exactly `nameLength` bytes equal to `name`
    // (case-sensitive); null when none.
    static const MemberInfo* findMemberInfo(const char* name, int nameLength)
    {
        return MemberInfoUtil::findByName(Derived::MEMBER_INFO, Derived::NUM_MEMBERS, name,
                                          nameLength);
    }

    // The member with that id; null when none.
    static const MemberInfo* findMemberInfo(int id)
    {
        return MemberInfoUtil::findById(Derived::MEMBER_INFO, Derived::NUM_MEMBERS, id);
    }

    // f(member, info) for every member in member order; the first non-zero
    // result stops the walk and is returned.
    template <class F>
    int visitMembers(F&& f)
    {
        return Derived::forEachMember(self(), f);
    }
    template <class F>
    int readMembers(F&& f) const
    {
        return Derived::forEachMember(self(), f);
    }

    // f(member, info) for one member and its result; -1 when the type has no
    // such member.
    template <class F>
    int visitMember(F&& f, int id)
    {
        return memberById(self(), f, id);
    }
    template <class F>
    int visitMember(F&& f, const char* name, int nameLength)
    {
        const MemberInfo* info = Derived::findMemberInfo(name, nameLength);
        return info ? memberById(self(), f, info->d_id) : -1;
    }
    template <class F>
    int readMember(F&& f, int id) const
    {
        return memberById(self(), f, id);
    }
    template <class F>
    int readMember(F&& f, const char* name, int nameLength) const
    {
        const MemberInfo* info = Derived::findMemberInfo(name, nameLength);
        return info ? memberById(self(), f, info->d_id) : -1;
    }

    // The base holds no state, so that a derived type may default its
    // comparisons.
    friend constexpr bool operator==(const SequenceContract&, const SequenceContract&)
    {
        return true;
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    template <class Self, class F>
    static int memberById(Self& object, F& f, int id)
    {
        if (!Derived::findMemberInfo(id)) {
            return -1;
        }
        int result = 0;
        Derived::forEachMember(object, [&](auto& member, const MemberInfo& info) -> int {
            if (info.d_id != id) {
                return 0;
            }
            result = f(member, info);
            return 1;
        });
        return result;
    }
};

template <class Derived>
class ChoiceContract {
  public:
    static constexpr CodecCategory CODEC_CATEGORY = CodecCategory::e_CHOICE;
    static constexpr int NO_SELECTION = -1;

    static const SelectionInfo* lookupSelectionInfo(const char* name, int nameLength)
    {
        return MemberInfoUtil::findByName(Derived::SELECTION_INFO, Derived::NUM_SELECTIONS, name,
                                          nameLength);
    }
    static const SelectionInfo* lookupSelectionInfo(int id)
    {
        return MemberInfoUtil::findById(Derived::SELECTION_INFO, Derived::NUM_SELECTIONS, id);
    }

    // Looks the name up (exact, case-sensitive) and makes that selection;
    // -1 and no change when the name is unknown.
    int makeSelection(const char* name, int nameLength)
    {
        const SelectionInfo* info = Derived::lookupSelectionInfo(name, nameLength);
        return info ? self().makeSelection(info->d_id) : -1;
    }

    // f(selection, info) and its result; -1 when nothing is selected.
    template <class F>
    int visitSelection(F&& f)
    {
        return Derived::forSelection(self(), f);
    }
    template <class F>
    int readSelection(F&& f) const
    {
        return Derived::forSelection(self(), f);
    }

    friend constexpr bool operator==(const ChoiceContract&, const ChoiceContract&) { return true; }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <class Derived>
struct EnumerationContract {
    template <class E>
    static int toInt(E value)
    {
        return static_cast<int>(value);
    }

    // The enumerator's name; null for a value that is no enumerator.
    template <class E>
    static const char* toString(E value)
    {
        const EnumValueInfo* info = MemberInfoUtil::findByValue(
            Derived::ENUM_VALUE_INFO, Derived::NUM_ENUM_VALUES, static_cast<int>(value));
        return info ? info->d_name_p : nullptr;
    }

    // 0 and the value when `number` is an enumerator's value; -1 and no
    // change otherwise.
    template <class E>
    static int fromInt(E* result, int number)
    {
        if (!MemberInfoUtil::findByValue(Derived::ENUM_VALUE_INFO, Derived::NUM_ENUM_VALUES,
                                         number)) {
            return -1;
        }
        *result = static_cast<E>(number);
        return 0;
    }

    // 0 and the value when the text equals an enumerator's name exactly; -1
    // and no change otherwise.
    template <class E>
    static int fromString(E* result, const char* name, int nameLength)
    {
        const EnumValueInfo* info = MemberInfoUtil::findByName(
            Derived::ENUM_VALUE_INFO, Derived::NUM_ENUM_VALUES, name, nameLength);
        if (!info) {
            return -1;
        }
        *result = static_cast<E>(info->d_value);
        return 0;
    }
};

}  // namespace qvlink::foundation

#endif
