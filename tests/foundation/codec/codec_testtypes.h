/*
 * Gives codecs small values to walk. A codec passes a visitor to forEachMember() or
 * forSelection(), which calls it with a member, or with the selected alternative, and the matching
 * info entry, and hands back the first non-zero result. Customized types take a base value through
 * fromBaseValue(), which checks it before storing it. Info tables and traversals are matched by
 * position alone, so a member that is added, removed or moved must change in both. sampleRecord()
 * fills a Record whose operator== can then tell whether a copy of it kept every member.
 */
#ifndef TESTS_FOUNDATION_CODEC_CODEC_TESTTYPES_H
#define TESTS_FOUNDATION_CODEC_CODEC_TESTTYPES_H

// Small hand-written value types that follow the codec traversal contract
// the way generated message types do: a sequence, a choice, an enumeration,
// customized types over an int and a string, nullable members with and
// without NILLABLE, arrays, a recursive tree and a member of a type with no
// BER form. Shared by the codec tests, the codec benchmark and the BER
// decoder's fuzz target.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/memberinfo.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/codec/typecontract.h"
#include "foundation/memory/allocator.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace codec_test {

using qvlink::foundation::Allocator;
using qvlink::foundation::FormattingMode;
using qvlink::foundation::MemberInfo;
using qvlink::foundation::NullableValue;
using qvlink::foundation::SelectionInfo;
using String = std::basic_string<char, std::char_traits<char>, qvlink::foundation::StlAllocator<char>>;
// Takes an Allocator* where the container expects its allocator argument; the constructors below
// rely on that conversion.
template <class T>
using Vector = std::vector<T, qvlink::foundation::StlAllocator<T>>;

// An enumeration with a gap between its values.
struct Color : qvlink::foundation::EnumerationContract<Color> {
    // 1, 3 and 4 lie inside the range but name no enumerator, so a range check alone cannot
    // validate a number.
    enum Value { RED = 0, GREEN = 2, BLUE = 5 };
    static constexpr int NUM_ENUM_VALUES = 3;
    // The number after each name is its length and is counted by hand: change "BLUE" and the 4
    // must follow.
    static constexpr qvlink::foundation::EnumValueInfo ENUM_VALUE_INFO[NUM_ENUM_VALUES] = {
        {RED, "RED", 3, ""}, {GREEN, "GREEN", 5, ""}, {BLUE, "BLUE", 4, ""}};
    // Argument-dependent lookup finds this friend from a bare Value, because the enumeration is a
    // member of Color. The return type leads generic code back to Color; with no body here, it
    // serves unevaluated uses such as decltype.
    friend Color codecEnumerationOf(Value);
};

// A customized int of at most 2.
class Limited {
  public:
    static constexpr qvlink::foundation::CodecCategory CODEC_CATEGORY =
        qvlink::foundation::CodecCategory::e_CUSTOMIZED;
    using BaseType = int;

    // Only the upper bound is checked: 2 and -5 give 0, while 3 gives -1.
    static int checkRestrictions(int value) { return value <= 2 ? 0 : -1; }
    int fromBaseValue(const int& value)
    {
        // Checking before the assignment means a rejected value leaves the old one in place.
        if (checkRestrictions(value) != 0) {
            return -1;
        }
        d_value = value;
        return 0;
    }
    const int& toBaseValue() const { return d_value; }
    // 0 satisfies the restriction, so a reset object is valid without a check.
    void reset() { d_value = 0; }
    friend bool operator==(const Limited&, const Limited&) = default;

  private:
    int d_value = 0;
};

// A customized string of at most 4 characters.
class Code {
  public:
    static constexpr qvlink::foundation::CodecCategory CODEC_CATEGORY =
        qvlink::foundation::CodecCategory::e_CUSTOMIZED;
    using BaseType = String;

    explicit Code(Allocator* allocator = nullptr)
    : d_value(allocator)
    {
    }
    // The defaulted second parameter makes this the copy constructor too. A plain copy passes a
    // null allocator, not the one `other` uses. Declaring it also suppresses the implicit move, so
    // moving a Code copies it.
    Code(const Code& other, Allocator* allocator = nullptr)
    : d_value(other.d_value, allocator)
    {
    }
    Code& operator=(const Code&) = default;

    // The limit counts chars, not characters: a letter that takes two octets in UTF-8 uses up two
    // of the four.
    static int checkRestrictions(const String& value) { return value.size() <= 4 ? 0 : -1; }
    int fromBaseValue(const String& value)
    {
        // As in Limited, a string that is too long returns -1 and leaves d_value as it was.
        if (checkRestrictions(value) != 0) {
            return -1;
        }
        d_value = value;
        return 0;
    }
    const String& toBaseValue() const { return d_value; }
    void reset() { d_value.clear(); }
    friend bool operator==(const Code&, const Code&) = default;

  private:
    String d_value;
};

// The sequence {1: int, 2: string}.
class Small : public qvlink::foundation::SequenceContract<Small> {
  public:
    static constexpr char TYPE_NAME[] = "Small";
    static constexpr int NUM_MEMBERS = 2;
    // Ids start at 1 here, so id and table index differ: "text" has id 2 but sits at index 1. Code
    // that confuses the two fails on this type.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {1, "number", 6, "", FormattingMode::DEC},
        {2, "text", 4, "", FormattingMode::DEFAULT},
    };

    explicit Small(Allocator* allocator = nullptr)
    : d_text(allocator)
    {
    }
    Small(const Small& other, Allocator* allocator = nullptr)
    : d_number(other.d_number)
    , d_text(other.d_text, allocator)
    {
    }
    Small& operator=(const Small&) = default;

    void reset()
    {
        d_number = 0;
        d_text.clear();
    }

    // Self deduces to Small or const Small, so one body serves a decoder that writes the members
    // and an encoder that only reads them.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        // The || chain stops at the first non-zero result, so after a failure on d_number the
        // visitor never sees d_text. The assignment inside the condition keeps that exact code for
        // the caller.
        if ((rc = f(self.d_number, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_text, MEMBER_INFO[1])) != 0) {
            return rc;
        }
        return 0;
    }

    int& number() { return d_number; }
    String& text() { return d_text; }
    int number() const { return d_number; }
    const String& text() const { return d_text; }

    friend bool operator==(const Small&, const Small&) = default;

  private:
    int d_number = 0;
    String d_text;
};

// A choice of an int, a text and a nested sequence.
class Shape : public qvlink::foundation::ChoiceContract<Shape> {
  public:
    static constexpr char TYPE_NAME[] = "Shape";
    // These ids are one less than the index of the matching alternative in d_value, and equal to
    // the position in SELECTION_INFO.
    enum { SELECTION_ID_CIRCLE = 0, SELECTION_ID_LABEL = 1, SELECTION_ID_BOX = 2 };
    static constexpr int NUM_SELECTIONS = 3;
    static constexpr SelectionInfo SELECTION_INFO[NUM_SELECTIONS] = {
        {0, "circle", 6, "", FormattingMode::DEC},
        {1, "label", 5, "", FormattingMode::TEXT},
        {2, "box", 3, "", FormattingMode::DEFAULT},
    };

    // The allocator is stored because makeSelection() builds the string or the Small later and
    // needs it then.
    explicit Shape(Allocator* allocator = nullptr)
    : d_allocator_p(qvlink::foundation::AllocatorDefaults::choose(allocator))
    {
    }
    Shape(const Shape& other, Allocator* allocator = nullptr)
    : d_value(other.d_value)
    , d_allocator_p(qvlink::foundation::AllocatorDefaults::choose(allocator))
    {
    }
    Shape& operator=(const Shape&) = default;

    using ChoiceContract<Shape>::makeSelection;
    // Index 0 is the empty state, so it yields -1; a label sits at index 2 and yields 1.
    int selectionId() const { return static_cast<int>(d_value.index()) - 1; }
    // Declaring this overload would hide those of the base class, hence the using-declaration
    // above. Selecting the current id again replaces its value with a fresh default, and an
    // unknown id returns -1 with the present selection untouched.
    int makeSelection(int id)
    {
        switch (id) {
        case NO_SELECTION:
            d_value = std::monostate();
            return 0;
        case SELECTION_ID_CIRCLE:
            d_value.emplace<1>(0);
            return 0;
        case SELECTION_ID_LABEL:
            // The argument is the new string's allocator, not its contents, so the label starts
            // empty.
            d_value.emplace<2>(d_allocator_p);
            return 0;
        case SELECTION_ID_BOX:
            d_value.emplace<3>(d_allocator_p);
            return 0;
        default:
            return -1;
        }
    }
    void reset() { d_value = std::monostate(); }

    // Returns whatever the visitor returns. With nothing selected it returns -1 without calling
    // the visitor, so an empty choice counts as a failure.
    template <class Self, class F>
    static int forSelection(Self& self, F&& f)
    {
        // The variant index is one above the table position: index 3, the box, goes with
        // SELECTION_INFO[2].
        switch (self.d_value.index()) {
        case 1:
            return f(std::get<1>(self.d_value), SELECTION_INFO[0]);
        case 2:
            return f(std::get<2>(self.d_value), SELECTION_INFO[1]);
        case 3:
            return f(std::get<3>(self.d_value), SELECTION_INFO[2]);
        default:
            return -1;
        }
    }

    // These accessors do not switch the selection: std::get throws std::bad_variant_access unless
    // the matching makeSelection() call came first.
    int& circle() { return std::get<1>(d_value); }
    String& label() { return std::get<2>(d_value); }
    Small& box() { return std::get<3>(d_value); }
    const Small& box() const { return std::get<3>(d_value); }

    // Written out rather than defaulted so that d_allocator_p takes no part: equal values built
    // with different allocators compare equal.
    friend bool operator==(const Shape& lhs, const Shape& rhs) { return lhs.d_value == rhs.d_value; }

  private:
    // The order of alternatives is fixed by selectionId(), makeSelection() and forSelection(),
    // which address them by number. std::monostate must stay first to represent no selection.
    std::variant<std::monostate, int, String, Small> d_value;
    Allocator* d_allocator_p;
};

// A tree of any depth: a value and a list of subtrees.
class Tree : public qvlink::foundation::SequenceContract<Tree> {
  public:
    static constexpr char TYPE_NAME[] = "Tree";
    static constexpr int NUM_MEMBERS = 2;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "value", 5, "", FormattingMode::DEC},
        {1, "children", 8, "", FormattingMode::DEFAULT},
    };

    explicit Tree(Allocator* allocator = nullptr)
    : d_children(allocator)
    {
    }
    Tree(const Tree& other, Allocator* allocator = nullptr)
    : d_value(other.d_value)
    , d_children(other.d_children, allocator)
    {
    }
    Tree& operator=(const Tree&) = default;

    void reset()
    {
        d_value = 0;
        d_children.clear();
    }

    // The visitor gets the whole vector of children in one call; descending into the subtrees is
    // up to the visitor, so depth is not limited here.
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.d_value, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.d_children, MEMBER_INFO[1])) != 0) {
            return rc;
        }
        return 0;
    }

    int& value() { return d_value; }
    Vector<Tree>& children() { return d_children; }
    const Vector<Tree>& children() const { return d_children; }

    // The defaulted comparison recurses through the vector, so its stack use grows with the depth
    // of the tree.
    friend bool operator==(const Tree&, const Tree&) = default;

  private:
    int d_value = 0;
    // Tree is still incomplete at this point; std::vector allows such an element type as long as
    // its allocator does too.
    Vector<Tree> d_children;
};

// A message with a member of every kind the codecs handle.
class Record : public qvlink::foundation::SequenceContract<Record> {
  public:
    static constexpr char TYPE_NAME[] = "Record";
    static constexpr int NUM_MEMBERS = 35;
    // Index and id agree from 0 to 33, then the last entry, at index 34, has id 200. A lookup that
    // uses the id as an index would run past the end of the table.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "flag", 4, "", FormattingMode::TEXT},
        {1, "letter", 6, "", FormattingMode::DEFAULT},
        {2, "initial", 7, "", FormattingMode::TEXT},
        {3, "small", 5, "", FormattingMode::DEC},
        {4, "count", 5, "", FormattingMode::DEC},
        {5, "big", 3, "", FormattingMode::DEC},
        {6, "huge", 4, "", FormattingMode::DEC},
        {7, "ratio", 5, "", FormattingMode::DEC},
        {8, "price", 5, "", FormattingMode::DEC},
        {9, "name", 4, "", FormattingMode::DEFAULT},
        {10, "hexName", 7, "", FormattingMode::HEX},
        {11, "data", 4, "", FormattingMode::HEX},
        {12, "date", 4, "", FormattingMode::DEFAULT},
        {13, "dateTz", 6, "", FormattingMode::DEFAULT},
        {14, "time", 4, "", FormattingMode::DEFAULT},
        {15, "timeTz", 6, "", FormattingMode::DEFAULT},
        {16, "stamp", 5, "", FormattingMode::DEFAULT},
        {17, "stampTz", 7, "", FormattingMode::DEFAULT},
        {18, "color", 5, "", FormattingMode::DEFAULT},
        {19, "limited", 7, "", FormattingMode::DEFAULT},
        {20, "code", 4, "", FormattingMode::TEXT},
        {21, "optionalInt", 11, "", FormattingMode::DEC},
        {22, "nillableText", 12, "", FormattingMode::NILLABLE},
        {23, "numbers", 7, "", FormattingMode::DEC},
        {24, "labels", 6, "", FormattingMode::DEFAULT},
        {25, "smalls", 6, "", FormattingMode::DEFAULT},
        {26, "shape", 5, "", FormattingMode::DEFAULT},
        {27, "Choice", 6, "", FormattingMode::UNTAGGED},
        {28, "optionalSmall", 13, "", FormattingMode::DEFAULT},
        {29, "nillableSmall", 13, "", FormattingMode::NILLABLE},
        {30, "flags", 5, "", FormattingMode::DEFAULT},
        {31, "colors", 6, "", FormattingMode::DEFAULT},
        {32, "u16", 3, "", FormattingMode::DEC},
        {33, "u32", 3, "", FormattingMode::DEC},
        {200, "far", 3, "", FormattingMode::DEC},
    };

    // Passes the allocator to the members that take one; the others get their values from the
    // initializers at their declarations.
    explicit Record(Allocator* allocator = nullptr)
    : name(allocator)
    , hexName(allocator)
    , data(allocator)
    , code(allocator)
    , nillableText(allocator)
    , numbers(allocator)
    , labels(allocator)
    , smalls(allocator)
    , shape(allocator)
    , inlineShape(allocator)
    , optionalSmall(allocator)
    , nillableSmall(allocator)
    , flags(allocator)
    , colors(allocator)
    {
    }
    Record(const Record&) = default;
    Record& operator=(const Record&) = default;

    // Assigning a fresh Record covers every member, so a new one needs no extra line here.
    void reset() { *this = Record(); }

    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        const MemberInfo* m = MEMBER_INFO;
        // Any non-zero result ends the chain and is returned unchanged. The last member uses
        // m[34], its position, and not its id 200.
        if ((rc = f(s.flag, m[0])) || (rc = f(s.letter, m[1])) || (rc = f(s.initial, m[2])) ||
            (rc = f(s.small, m[3])) || (rc = f(s.count, m[4])) || (rc = f(s.big, m[5])) ||
            (rc = f(s.huge, m[6])) || (rc = f(s.ratio, m[7])) || (rc = f(s.price, m[8])) ||
            (rc = f(s.name, m[9])) || (rc = f(s.hexName, m[10])) || (rc = f(s.data, m[11])) ||
            (rc = f(s.date, m[12])) || (rc = f(s.dateTz, m[13])) || (rc = f(s.time, m[14])) ||
            (rc = f(s.timeTz, m[15])) || (rc = f(s.stamp, m[16])) ||
            (rc = f(s.stampTz, m[17])) || (rc = f(s.color, m[18])) ||
            (rc = f(s.limited, m[19])) || (rc = f(s.code, m[20])) ||
            (rc = f(s.optionalInt, m[21])) || (rc = f(s.nillableText, m[22])) ||
            (rc = f(s.numbers, m[23])) || (rc = f(s.labels, m[24])) ||
            (rc = f(s.smalls, m[25])) || (rc = f(s.shape, m[26])) ||
            (rc = f(s.inlineShape, m[27])) || (rc = f(s.optionalSmall, m[28])) ||
            (rc = f(s.nillableSmall, m[29])) || (rc = f(s.flags, m[30])) ||
            (rc = f(s.colors, m[31])) || (rc = f(s.u16, m[32])) || (rc = f(s.u32, m[33])) ||
            (rc = f(s.far, m[34]))) {
            return rc;
        }
        return 0;
    }

    friend bool operator==(const Record&, const Record&) = default;

    // Plain public members keep the tests short.
    bool flag = false;
    // letter and initial have the same type and differ only in the formatting mode of their
    // entries, DEFAULT against TEXT.
    char letter = 0;
    char initial = 0;
    short small = 0;
    int count = 0;
    long long big = 0;
    unsigned long long huge = 0;
    float ratio = 0;
    double price = 0;
    String name;
    String hexName;
    Vector<char> data;
    qvlink::foundation::Date date;
    qvlink::foundation::DateTz dateTz;
    qvlink::foundation::Time time;
    qvlink::foundation::TimeTz timeTz;
    qvlink::foundation::Datetime stamp;
    qvlink::foundation::DatetimeTz stampTz;
    // Stored as the bare enumeration, so nothing in this member restricts it to the listed values.
    Color::Value color = Color::RED;
    Limited limited;
    Code code;
    NullableValue<int> optionalInt;
    NullableValue<String> nillableText;
    Vector<int> numbers;
    Vector<String> labels;
    Vector<Small> smalls;
    Shape shape;
    // Same type as shape; only the UNTAGGED mode in its table entry sets it apart.
    Shape inlineShape;
    NullableValue<Small> optionalSmall;
    NullableValue<Small> nillableSmall;
    // std::vector<bool> packs its elements and returns proxies, so a visitor cannot bind a bool&
    // to one of them.
    Vector<bool> flags;
    Vector<Color::Value> colors;
    unsigned short u16 = 0;
    unsigned int u32 = 0;
    int far = 0;
};

// A Record with every member set to a value that is not its default (all
// times to whole milliseconds, so that every date form keeps them).
inline Record sampleRecord(Allocator* allocator = nullptr)
{
    Record r(allocator);
    r.flag = true;
    r.letter = 'x';
    r.initial = 'Q';
    r.small = -1234;
    r.count = 2000000000;
    r.big = -9000000000000000000LL;
    // The top bit is set, so the value exceeds the largest signed 64-bit integer and would turn
    // negative if handled as one.
    r.huge = 0xFEDCBA9876543210ULL;
    // 0.15625 is 5/32 and exact in binary, so widening it to double and back loses nothing.
    r.ratio = 0.15625f;
    // Has no exact binary form, so a text form must carry enough digits to restore the same
    // double.
    r.price = -1234.5678;
    // The two escapes are one character in UTF-8. The second one ends before "llo" because l is
    // not a hexadecimal digit.
    r.name = "h\xC3\xA9llo world";
    r.hexName = "hex";
    // Covers all 256 octet values, including zero and those that are negative where char is
    // signed.
    for (int i = 0; i < 256; ++i) {
        r.data.push_back(static_cast<char>(i));
    }
    r.date = qvlink::foundation::Date(2021, 3, 4);
    r.dateTz = qvlink::foundation::DateTz(qvlink::foundation::Date(1999, 12, 31), -300);
    r.time = qvlink::foundation::Time(23, 59, 58, 999);
    r.timeTz = qvlink::foundation::TimeTz(qvlink::foundation::Time(1, 2, 3, 4), 90);
    // 29 February exists because 2020 is a leap year.
    r.stamp = qvlink::foundation::Datetime(2020, 2, 29, 12, 0, 0, 1);
    r.stampTz = qvlink::foundation::DatetimeTz(qvlink::foundation::Datetime(1970, 1, 1, 0, 0, 0, 0), 1439);
    r.color = Color::BLUE;
    // Exactly the upper limit, so the call succeeds and its result can be ignored; the same holds
    // for the four characters of code below.
    r.limited.fromBaseValue(2);
    r.code.fromBaseValue(String("abcd"));
    r.optionalInt.makeValue(-7);
    r.nillableText.makeValue(String("nil?"));
    // Values around the size steps of two's complement: 127 fits one octet, 128 and -129 need two,
    // 65536 needs three.
    r.numbers = {0, 1, -1, 127, 128, -129, 65536};
    r.labels.emplace_back("one");
    // An empty string between two others shows whether an element without content keeps its place.
    r.labels.emplace_back("");
    r.labels.emplace_back("three");
    // Yields numbers 0, 100 and 200 with texts of 0, 5 and 10 letters; the first element therefore
    // equals a default Small.
    for (int i = 0; i < 3; ++i) {
        Small small;
        small.number() = i * 100;
        // Goes through c_str() because std::string and String have different allocator types and
        // do not convert to each other.
        small.text() = std::string(static_cast<std::size_t>(i) * 5, 'a').c_str();
        r.smalls.push_back(small);
    }
    // The selection has to come first: box() on an empty Shape throws.
    r.shape.makeSelection(Shape::SELECTION_ID_BOX);
    r.shape.box().number() = 42;
    r.shape.box().text() = "boxed";
    r.inlineShape.makeSelection(Shape::SELECTION_ID_LABEL);
    r.inlineShape.label() = "inline";
    // Only number is set here and only text in nillableSmall, so each nested value also has one
    // member at its default.
    r.optionalSmall.makeDefaultValue().number() = 9;
    r.nillableSmall.makeDefaultValue().text() = "inside";
    r.flags = {true, false, true};
    r.colors = {Color::GREEN, Color::RED};
    r.u16 = 0xFFFF;
    // One more than the largest 32-bit signed integer, so it must be treated as unsigned
    // throughout.
    r.u32 = 0x80000000U;
    r.far = 200;
    return r;
}

// A stand-in for the decimal layer's 64-bit decimal, which has no BER form.
struct Decimal64 {
    std::uint64_t bits = 0;
    friend bool operator==(const Decimal64&, const Decimal64&) = default;
};

class Priced : public qvlink::foundation::SequenceContract<Priced> {
  public:
    static constexpr char TYPE_NAME[] = "Priced";
    static constexpr int NUM_MEMBERS = 2;
    // The ordinary int precedes the decimal, so a traversal visits quantity before it reaches the
    // member without a BER form.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "quantity", 8, "", FormattingMode::DEC},
        {1, "price", 5, "", FormattingMode::DEFAULT},
    };
    void reset() { *this = Priced(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.quantity, MEMBER_INFO[0])) != 0 ||
            (rc = f(self.price, MEMBER_INFO[1])) != 0) {
            return rc;
        }
        return 0;
    }
    int quantity = 0;
    Decimal64 price;
};

}  // namespace codec_test

// Stands outside codec_test because a specialization must be declared in a namespace that encloses
// the primary template. It must also precede any use that would instantiate the traits for
// Decimal64.
template <>
struct qvlink::foundation::SimpleTypeTraits<codec_test::Decimal64>
: qvlink::foundation::SimpleTypeTraitsBase<qvlink::foundation::SimpleKind::e_DECIMAL64> {};

#endif
