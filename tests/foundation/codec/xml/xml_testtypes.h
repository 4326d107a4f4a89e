/*
 * Defines record types that describe themselves to the XML codec, plus a builder for a filled
 * sample document. Each record pairs a constant table of member descriptors with a static
 * forEachMember, which hands its members one by one to a callable together with the matching table
 * entry. A codec can therefore read, write or look up members without knowing the concrete type.
 * Table order, walk order and the ids in the table have to agree. The records nest: a catalog
 * holds items, and items hold texts, arrays, nullable values and choices, so one sampleCatalog
 * value takes a codec through most member kinds at once.
 */
#ifndef TESTS_FOUNDATION_CODEC_XML_XML_TESTTYPES_H
#define TESTS_FOUNDATION_CODEC_XML_XML_TESTTYPES_H

// Hand-written value types that exercise the XML codec the way generated
// message types do: attributes, element text, nested records, arrays,
// lists, nillable and optional members, choices (tagged and untagged) and
// dates. Shared by the XML tests, the XML benchmark and the XML fuzz
// targets.

#include <cstring>
#include <string>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/codec/typecontract.h"
#include "foundation/time/datetimetz.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace xml_test {

using codec_test::Color;
using codec_test::Shape;
using codec_test::Small;
using codec_test::String;
using codec_test::Vector;
using qvlink::foundation::Allocator;
using qvlink::foundation::FormattingMode;
using qvlink::foundation::MemberInfo;
using qvlink::foundation::NullableValue;

constexpr int k_ATTR = FormattingMode::IS_ATTRIBUTE;

// The root "Root" with one text attribute.
class Root : public qvlink::foundation::SequenceContract<Root> {
  public:
    static constexpr char TYPE_NAME[] = "Root";
    static constexpr int NUM_MEMBERS = 1;
    // A descriptor gives the member's id, its XML name, the length of that name and its formatting
    // mode. The length is written by hand, so renaming a member means changing the number too:
    // "name" goes with 4.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "name", 4, "", k_ATTR | FormattingMode::TEXT}};
    void reset() { name.clear(); }
    // Self is deduced, so the same walk serves a const record being encoded and a mutable one
    // being decoded.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return f(self.name, MEMBER_INFO[0]);
    }
    String name;
};

// One child element holding an int.
class Counted : public qvlink::foundation::SequenceContract<Counted> {
  public:
    static constexpr char TYPE_NAME[] = "Counted";
    static constexpr int NUM_MEMBERS = 2;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "count", 5, "", FormattingMode::DEC},
        {1, "label", 5, "", FormattingMode::TEXT},
    };
    // Assigning a fresh object brings back the default member initializers, so count returns to 0
    // without being named here.
    void reset() { *this = Counted(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        // The chained || stops at the first callable that returns non-zero and keeps that code in
        // rc. If f fails on count, label is not visited and the caller gets the code from count.
        if ((rc = f(self.count, MEMBER_INFO[0])) || (rc = f(self.label, MEMBER_INFO[1]))) {
            return rc;
        }
        return 0;
    }
    int count = 0;
    String label;
};

// Attributes of every simple kind, one optional.
class Attributes : public qvlink::foundation::SequenceContract<Attributes> {
  public:
    static constexpr char TYPE_NAME[] = "Attributes";
    static constexpr int NUM_MEMBERS = 6;
    // The entry for color has the attribute bit alone, without a text or decimal mode, while flag
    // asks for TEXT. The entry for maybe looks like that of count; what makes it optional is the
    // NullableValue type of the member, not a bit in the table.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "name", 4, "", k_ATTR | FormattingMode::TEXT},
        {1, "count", 5, "", k_ATTR | FormattingMode::DEC},
        {2, "ratio", 5, "", k_ATTR | FormattingMode::DEC},
        {3, "color", 5, "", k_ATTR},
        {4, "flag", 4, "", k_ATTR | FormattingMode::TEXT},
        {5, "maybe", 5, "", k_ATTR | FormattingMode::DEC},
    };
    void reset() { *this = Attributes(); }
    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        const MemberInfo* m = MEMBER_INFO;
        if ((rc = f(s.name, m[0])) || (rc = f(s.count, m[1])) || (rc = f(s.ratio, m[2])) ||
            (rc = f(s.color, m[3])) || (rc = f(s.flag, m[4])) || (rc = f(s.maybe, m[5]))) {
            return rc;
        }
        return 0;
    }
    // The defaulted comparison covers each data member, so one added later is compared without a
    // change here.
    friend bool operator==(const Attributes&, const Attributes&) = default;
    String name;
    int count = 0;
    double ratio = 0;
    Color::Value color = Color::RED;
    bool flag = false;
    // Null stands for an attribute that did not occur, which a plain int could not tell apart from
    // a 0 that was written out.
    NullableValue<int> maybe;
};

// A record with text content: an attribute and the element's own text.
class Priced : public qvlink::foundation::SequenceContract<Priced> {
  public:
    static constexpr char TYPE_NAME[] = "Priced";
    static constexpr int NUM_MEMBERS = 2;
    // SIMPLE_CONTENT binds amount to the element's own text instead of a child element. In <Priced
    // currency='EUR'>42</Priced> the attribute fills currency and the 42 fills amount.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "currency", 8, "", k_ATTR | FormattingMode::TEXT},
        {1, "amount", 6, "", FormattingMode::SIMPLE_CONTENT | FormattingMode::DEC},
    };
    void reset() { *this = Priced(); }
    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        if ((rc = f(s.currency, MEMBER_INFO[0])) || (rc = f(s.amount, MEMBER_INFO[1]))) {
            return rc;
        }
        return 0;
    }
    friend bool operator==(const Priced&, const Priced&) = default;
    String currency;
    int amount = 0;
};

// An item of a catalog: every kind of member the encoder writes.
class Item : public qvlink::foundation::SequenceContract<Item> {
  public:
    static constexpr char TYPE_NAME[] = "Item";
    static constexpr int NUM_MEMBERS = 12;
    // Entry 10 is UNTAGGED: the name "Choice" labels the descriptor, while in a document the
    // selections of that choice stand directly inside the item. Position 10 is also used by
    // findMemberInfo below, so inserting an entry ahead of it means changing that index and the
    // ids that follow.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "id", 2, "", k_ATTR | FormattingMode::DEC},
        {1, "code", 4, "", k_ATTR | FormattingMode::TEXT},
        {2, "title", 5, "", FormattingMode::TEXT},
        {3, "price", 5, "", FormattingMode::DEC},
        {4, "when", 4, "", FormattingMode::DEFAULT},
        {5, "tags", 4, "", FormattingMode::TEXT},
        {6, "sizes", 5, "", FormattingMode::DEC | FormattingMode::LIST},
        {7, "note", 4, "", FormattingMode::TEXT | FormattingMode::NILLABLE},
        {8, "extra", 5, "", FormattingMode::DEC},
        {9, "shape", 5, "", FormattingMode::DEFAULT},
        {10, "Choice", 6, "", FormattingMode::UNTAGGED},
        {11, "color", 5, "", FormattingMode::DEFAULT},
    };

    // The allocator goes to the members that are constructed with one; id, price, when, extra and
    // color take their defaults.
    explicit Item(Allocator* allocator = nullptr)
    : code(allocator)
    , title(allocator)
    , tags(allocator)
    , sizes(allocator)
    , note(allocator)
    , shape(allocator)
    , inlineShape(allocator)
    {
    }
    // With its second parameter defaulted this still is the copy constructor. It names each member
    // by hand, so a new member left out here would silently be default-constructed in copies, such
    // as those made when an item is pushed into a catalog.
    Item(const Item& other, Allocator* allocator = nullptr)
    : id(other.id)
    , code(other.code, allocator)
    , title(other.title, allocator)
    , price(other.price)
    , when(other.when)
    , tags(other.tags, allocator)
    , sizes(other.sizes, allocator)
    , note(other.note, allocator)
    , extra(other.extra)
    , shape(other.shape, allocator)
    , inlineShape(other.inlineShape, allocator)
    , color(other.color)
    {
    }
    // Declaring the copy constructor suppresses the implicit move operations, so the assignment in
    // reset copies from the temporary.
    Item& operator=(const Item&) = default;
    void reset() { *this = Item(); }

    // An element named like a selection of the untagged choice belongs to
    // that choice (as in generated types).
    static const MemberInfo* findMemberInfo(const char* name, int nameLength)
    {
        // The selections of the untagged choice are tried first. For "circle" this returns the
        // descriptor of inlineShape, and for "title" the lookup falls through to the base class.
        // The using declaration after this function keeps the base overloads visible, which this
        // one would otherwise hide.
        if (Shape::lookupSelectionInfo(name, nameLength)) {
            return &MEMBER_INFO[10];
        }
        return SequenceContract<Item>::findMemberInfo(name, nameLength);
    }
    using SequenceContract<Item>::findMemberInfo;

    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        const MemberInfo* m = MEMBER_INFO;
        // The member inlineShape is paired with m[10], the entry called "Choice"; the pairing goes
        // by position and not by the C++ name.
        if ((rc = f(s.id, m[0])) || (rc = f(s.code, m[1])) || (rc = f(s.title, m[2])) ||
            (rc = f(s.price, m[3])) || (rc = f(s.when, m[4])) || (rc = f(s.tags, m[5])) ||
            (rc = f(s.sizes, m[6])) || (rc = f(s.note, m[7])) || (rc = f(s.extra, m[8])) ||
            (rc = f(s.shape, m[9])) || (rc = f(s.inlineShape, m[10])) ||
            (rc = f(s.color, m[11]))) {
            return rc;
        }
        return 0;
    }
    friend bool operator==(const Item&, const Item&) = default;

    int id = 0;
    String code;
    String title;
    double price = 0;
    qvlink::foundation::DatetimeTz when;
    Vector<String> tags;
    Vector<int> sizes;
    NullableValue<String> note;
    NullableValue<int> extra;
    Shape shape;
    Shape inlineShape;
    Color::Value color = Color::RED;
};

// The root of the nested documents: attributes, a description and items.
class Catalog : public qvlink::foundation::SequenceContract<Catalog> {
  public:
    static constexpr char TYPE_NAME[] = "Catalog";
    static constexpr int NUM_MEMBERS = 5;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "name", 4, "", k_ATTR | FormattingMode::TEXT},
        {1, "version", 7, "", k_ATTR | FormattingMode::TEXT},
        {2, "owner", 5, "", k_ATTR | FormattingMode::TEXT},
        {3, "description", 11, "", FormattingMode::TEXT},
        {4, "item", 4, "", FormattingMode::DEFAULT},
    };
    explicit Catalog(Allocator* allocator = nullptr)
    : name(allocator)
    , version(allocator)
    , owner(allocator)
    , description(allocator)
    , items(allocator)
    {
    }
    // As in Item, the members are copied by hand to pass the allocator on, so a new member has to
    // be added here as well.
    Catalog(const Catalog& other, Allocator* allocator = nullptr)
    : name(other.name, allocator)
    , version(other.version, allocator)
    , owner(other.owner, allocator)
    , description(other.description, allocator)
    , items(other.items, allocator)
    {
    }
    Catalog& operator=(const Catalog&) = default;
    void reset() { *this = Catalog(); }
    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        const MemberInfo* m = MEMBER_INFO;
        // The member is called items but its descriptor says "item": each entry of the vector is
        // one <item> element.
        if ((rc = f(s.name, m[0])) || (rc = f(s.version, m[1])) || (rc = f(s.owner, m[2])) ||
            (rc = f(s.description, m[3])) || (rc = f(s.items, m[4]))) {
            return rc;
        }
        return 0;
    }
    friend bool operator==(const Catalog&, const Catalog&) = default;

    String name;
    String version;
    String owner;
    NullableValue<String> description;
    Vector<Item> items;
};

// A catalog of `count` items, every member of each set.
inline Catalog sampleCatalog(int count)
{
    Catalog catalog;
    // The quotes and the ampersand have to be escaped in an attribute value, so a round trip shows
    // whether escaping and unescaping agree.
    catalog.name = "spring \"sale\" & more";
    catalog.version = "1.0.5.17";
    // The two hex escapes are the UTF-8 bytes of one accented letter. The blank after them ends
    // the second escape, since a hex escape takes in all hex digits that follow it.
    catalog.owner = "Ren\xC3\xA9 <shop>";
    catalog.description.makeValue(String("Seasonal items"));
    for (int i = 0; i < count; ++i) {
        Item item;
        item.id = 1000 + i;
        item.code = ("C" + std::to_string(i)).c_str();
        item.title = ("Item 'number' " + std::to_string(i)).c_str();
        item.price = 12.5 + i;
        // A leap day with a fractional second and a non-zero offset, so that a codec dropping any
        // of these parts would be noticed on comparison.
        item.when = qvlink::foundation::DatetimeTz(qvlink::foundation::Datetime(2024, 2, 29, 13, 45, 30, 250), 60);
        item.tags.emplace_back("new");
        item.tags.emplace_back("a<b");
        // The last size depends on i, which makes the lists differ: item 3 has 36, 38 and 43.
        item.sizes = {36, 38, 40 + i};
        // Items with an even i get a note and the others keep it null. Of five items, 0, 2 and 4
        // have one, so a single catalog shows both states of the nillable member.
        if (i % 2 == 0) {
            item.note.makeValue(String("limited"));
        }
        item.extra.makeValue(i);
        // The selection has to be made before box() is used, because the accessor refers to the
        // selection that is currently active.
        item.shape.makeSelection(Shape::SELECTION_ID_BOX);
        item.shape.box().number() = i;
        item.shape.box().text() = "boxed";
        item.inlineShape.makeSelection(Shape::SELECTION_ID_LABEL);
        item.inlineShape.label() = "tagged";
        item.color = i % 2 ? Color::GREEN : Color::BLUE;
        catalog.items.push_back(item);
    }
    return catalog;
}

}  // namespace xml_test

#endif
