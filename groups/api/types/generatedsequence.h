#ifndef GROUPS_API_TYPES_GENERATEDSEQUENCE_H
#define GROUPS_API_TYPES_GENERATEDSEQUENCE_H

// `GeneratedSequence<S>`: the base of every generated sequence type. It
// adds to the codec traversal contract the names by which the protocol
// layer looks up and visits attributes, and the lookup rule of a sequence
// that holds an inline (untagged) choice.
//
// A generated sequence `S` supplies what `foundation::SequenceContract`
// asks for (TYPE_NAME, NUM_MEMBERS, MEMBER_INFO, forEachMember). A sequence
// with an inline choice member also declares
//     using UntaggedChoice = <the choice type>;
//     static constexpr int UNTAGGED_CHOICE_ID = <the member's id>;
// and then a name lookup first compares the name with the choice's
// selection names, ignoring the case of A to Z (same length required), and
// answers the inline member's own descriptor on a match; every other name
// must equal an attribute name exactly.
//
// Manipulators and accessors are called as f(member, descriptor); an
// optional member is handed over as its `Optional`. Their int result is
// passed back unchanged; a walk over all attributes stops at the first
// non-zero result.

#include "foundation/codec/memberinfo.h"
#include "foundation/codec/typecontract.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

// The walk of a hand-written record's `forEachMember`: calls f(member,
// info[i]) for each member in order, i counting from 0, and stops at the
// first non-zero result, which it returns; 0 when every call gave 0.
template <class F, class... Members>
int walkMembers(F& f, const AttributeInfo* info, Members&... members)
{
    int rc = 0;
    int index = 0;
    (void)(((rc = f(members, info[index++])) == 0) && ...);
    return rc;
}

struct AttributeLookup {
    // True when one of the `count` selections of `table` has a name of
    // exactly `nameLength` bytes equal to `name` ignoring the case of A to Z.
    static bool hasSelectionCaseless(const SelectionInfo* table, int count, const char* name,
                                     int nameLength);
};

template <class Derived>
class GeneratedSequence : public foundation::SequenceContract<Derived> {
    using Contract = foundation::SequenceContract<Derived>;

  public:
    // The descriptor of the attribute with that id; null when none.
    static const AttributeInfo* findMemberInfo(int id) { return Contract::findMemberInfo(id); }

    // The descriptor for an element name, by the rule above; null when none.
    static const AttributeInfo* findMemberInfo(const char* name, int nameLength)
    {
        if constexpr (requires { Derived::UNTAGGED_CHOICE_ID; }) {
            using Choice = typename Derived::UntaggedChoice;
            if (AttributeLookup::hasSelectionCaseless(Choice::SELECTION_INFO,
                                                      Choice::NUM_SELECTIONS, name, nameLength)) {
                return Contract::findMemberInfo(Derived::UNTAGGED_CHOICE_ID);
            }
        }
        return Contract::findMemberInfo(name, nameLength);
    }

    static const AttributeInfo* lookupAttributeInfo(int id) { return Derived::findMemberInfo(id); }
    static const AttributeInfo* lookupAttributeInfo(const char* name, int nameLength)
    {
        return Derived::findMemberInfo(name, nameLength);
    }

    template <class Manipulator>
    int manipulateAttributes(Manipulator&& manipulator)
    {
        return this->visitMembers(manipulator);
    }
    // -1 for an id or name that no attribute has.
    template <class Manipulator>
    int manipulateAttribute(Manipulator&& manipulator, int id)
    {
        return this->visitMember(manipulator, id);
    }
    template <class Manipulator>
    int manipulateAttribute(Manipulator&& manipulator, const char* name, int nameLength)
    {
        return this->visitMember(manipulator, name, nameLength);
    }

    template <class Accessor>
    int accessAttributes(Accessor&& accessor) const
    {
        return this->readMembers(accessor);
    }
    template <class Accessor>
    int accessAttribute(Accessor&& accessor, int id) const
    {
        return this->readMember(accessor, id);
    }
    template <class Accessor>
    int accessAttribute(Accessor&& accessor, const char* name, int nameLength) const
    {
        return this->readMember(accessor, name, nameLength);
    }

    friend constexpr bool operator==(const GeneratedSequence&, const GeneratedSequence&)
    {
        return true;
    }
};

}  // namespace qvlink::api

#endif
