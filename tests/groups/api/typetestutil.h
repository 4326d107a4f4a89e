/*
 * Turns message types into text rows, fills their values, checks where their memory comes from and
 * passes them through the BER and XML codecs. The central functions choose a branch at compile
 * time from the member's type or codec category and recurse through the traversal functions of
 * sequences and choices. A typical path is to fill a value with Filler, then encode and decode it
 * or hand it to findForeignMemory. The order of the branches matters, because wrappers and exact
 * types have to be recognised before the broader categories. Filler and ForeignMemoryFinder keep
 * state between calls, while the other functions are stateless.
 */
#ifndef TESTS_GROUPS_API_TYPETESTUTIL_H
#define TESTS_GROUPS_API_TYPETESTUTIL_H

// Helpers that look at generated message types only through the codec
// traversal contract, so that one helper serves every type:
//
//  - `describe<T>()`: one text row per attribute, selection or enumerator,
//    in the column layout of the tables that specify the types;
//  - `Filler`: sets every member of a value to something other than its
//    default (strings long enough to live outside the string object);
//  - `findForeignMemory`: the paths of members whose memory does not come
//    from a given counting allocator;
//  - BER encoding and decoding through the foundation codec, and
//    `openssl asn1parse` (payloadtestutil.h) as an independent reader of
//    the octets;
//  - XML encoding and decoding through the foundation codec.

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/types/generatedtypes.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/payloadtestutil.h"

namespace api_test {

// The primary template has no Value member, so code has to test `value` in an `if constexpr`
// before it names Value.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<qvlink::foundation::NullableValue<T>> : std::true_type {
    using Value = T;
};

template <class T>
struct IsList : std::false_type {};
// A list matches in this exact form alone; a list inside an optional counts as an optional first.
template <class T>
struct IsList<qvlink::api::List<T>> : std::true_type {
    using Value = T;
};

// The name of a value type as the type tables write it.
template <class V>
std::string typeText()
{
    // The types are compared exactly, without conversions, so a type that merely converts to int
    // does not become "int32".
    if constexpr (std::is_same_v<V, int>) {
        return "int32";
    }
    else if constexpr (std::is_same_v<V, std::int64_t>) {
        return "int64";
    }
    else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return "uint64";
    }
    else if constexpr (std::is_same_v<V, std::uint32_t>) {
        return "uint32";
    }
    else if constexpr (std::is_same_v<V, std::uint16_t>) {
        return "uint16";
    }
    else if constexpr (std::is_same_v<V, double>) {
        return "double";
    }
    else if constexpr (std::is_same_v<V, bool>) {
        return "bool";
    }
    else if constexpr (std::is_same_v<V, qvlink::api::String>) {
        return "string";
    }
    else if constexpr (std::is_same_v<V, qvlink::api::ByteArray>) {
        return "byte array";
    }
    else if constexpr (std::is_same_v<V, qvlink::foundation::DatetimeTz>) {
        return "DatetimeTz";
    }
    else if constexpr (std::is_same_v<V, qvlink::foundation::DateTz>) {
        return "DateTz";
    }
    else if constexpr (std::is_same_v<V, qvlink::foundation::TimeTz>) {
        return "TimeTz";
    }
    else if constexpr (std::is_same_v<V, char>) {
        return "char";
    }
    else if constexpr (std::is_enum_v<V>) {
        // An enumeration cannot carry a static member of its own, so its name is taken from the
        // utility class that belongs to it.
        return qvlink::foundation::EnumerationUtil<V>::TYPE_NAME;
    }
    else if constexpr (requires { V::TYPE_NAME; }) {
        // This accepts any class with a TYPE_NAME, so new message types need no branch here.
        return V::TYPE_NAME;
    }
    else {
        // An unknown type gives a visible text in the row and not a compile error, so the
        // comparison with the expected table shows which member it is.
        return "UNKNOWN TYPE";
    }
}

// The prefix is written by hand, so zero gives "0x0" and 10 gives "0xa". A negative value would
// print as its unsigned bit pattern.
inline std::string hexText(int value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// The default column: "null", "empty", the number, the enumerator or "—"
// for a nested type in its own default state.
template <class V>
std::string defaultText(const V& value)
{
    using qvlink::foundation::CodecCategory;
    if constexpr (IsOptional<V>::value) {
        // The capital texts here and below mark a member that does not start in its default state,
        // so they stand out in a failed comparison.
        return value.isNull() ? "null" : "PRESENT";
    }
    else if constexpr (IsList<V>::value) {
        return value.empty() ? "empty" : "NOT EMPTY";
    }
    else if constexpr (std::is_same_v<V, bool>) {
        // bool has to come before the arithmetic branch, because it is an arithmetic type too and
        // std::to_string would write 0 or 1.
        return value ? "true" : "false";
    }
    else if constexpr (std::is_arithmetic_v<V>) {
        // A char lands here as well and is written as its number: 'A' would give "65".
        return std::to_string(value);
    }
    else if constexpr (std::is_same_v<V, qvlink::api::String> || std::is_same_v<V, qvlink::api::ByteArray>) {
        return value.empty() ? "empty" : "NOT EMPTY";
    }
    else if constexpr (std::is_enum_v<V>) {
        // The lookup can return null for a value without an enumerator, and a null pointer must
        // not reach std::string.
        const char* name = qvlink::foundation::EnumerationTraits<V>::toString(value);
        return name ? name : "NO ENUMERATOR";
    }
    else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CUSTOMIZED) {
        // The base value is streamed, so one branch serves both number and text bases. An empty
        // text would leave the column blank and is written as "empty".
        std::ostringstream out;
        out << value.toBaseValue();
        return out.str().empty() ? "empty" : out.str();
    }
    else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CHOICE) {
        // A selection id of -1 means that nothing is selected.
        return value.selectionId() == -1 ? "—" : "SELECTED";
    }
    else {
        // The comparison with a fresh object needs V to have a default constructor and operator==.
        return value == V() ? "—" : "NOT DEFAULT";
    }
}

template <class V>
std::string multiplicityText()
{
    if constexpr (IsOptional<V>::value) {
        return "optional";
    }
    else if constexpr (IsList<V>::value) {
        return "list";
    }
    else {
        return "one";
    }
}

template <class V>
std::string memberTypeText()
{
    // One wrapper is taken off, so a list of int gives "int32" here while multiplicityText gives
    // "list" for the same member.
    if constexpr (IsOptional<V>::value) {
        return typeText<typename IsOptional<V>::Value>();
    }
    else if constexpr (IsList<V>::value) {
        return typeText<typename IsList<V>::Value>();
    }
    else {
        return typeText<V>();
    }
}

// True for the class of a generated enumeration (whose members are of its
// nested type `Value`).
template <class T>
constexpr bool isEnumeration()
{
    // The requires expression makes this false, and not an error, for types without the constant.
    return requires { T::NUM_ENUM_VALUES; };
}

// Rows "id | name | type | multiplicity | default | formatting" of a
// default-constructed sequence, "id | selection | type | formatting" of a
// choice (each selection made on a fresh object; a list selection is
// "list of <type>") and "value | name" of an enumeration.
template <class T>
std::vector<std::string> describe()
{
    std::vector<std::string> rows;
    using qvlink::foundation::CodecCategory;
    // Enumerations are recognised by their constant before any codec category is asked for.
    if constexpr (isEnumeration<T>()) {
        for (int i = 0; i < T::NUM_ENUM_VALUES; ++i) {
            rows.push_back(std::to_string(T::ENUM_VALUE_INFO[i].d_value) + " | " +
                           T::ENUM_VALUE_INFO[i].d_name_p);
        }
    }
    else if constexpr (qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE) {
        // The object is const, so the attributes are visited through the read-only traversal and
        // the rows show exactly what the default constructor left.
        const T object;
        object.accessAttributes([&](const auto& member, const qvlink::api::AttributeInfo& info) {
            using V = std::decay_t<decltype(member)>;
            // An optional text with id 3 and formatting mode 0 gives a row such as "3 | name |
            // string | optional | null | 0x0".
            rows.push_back(std::to_string(info.d_id) + " | " + info.d_name_p + " | " +
                           memberTypeText<V>() + " | " + multiplicityText<V>() + " | " +
                           defaultText(member) + " | " + hexText(info.d_formattingMode));
            return 0;
        });
    }
    else if constexpr (qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
        // The loop takes the ids to run from 0 without gaps. An id that cannot be made becomes a
        // row of its own, so a gap shows up in the comparison.
        for (int id = 0; id < T::NUM_SELECTIONS; ++id) {
            T object;
            if (object.makeSelection(id) != 0) {
                rows.push_back("makeSelection failed for " + std::to_string(id));
                continue;
            }
            object.accessSelection([&](const auto& selection, const qvlink::api::SelectionInfo& info) {
                using V = std::decay_t<decltype(selection)>;
                // memberTypeText drops the list wrapper, and choice rows have no multiplicity
                // column, so the list is named in the type.
                const std::string type = IsList<V>::value ? "list of " + memberTypeText<V>()
                                                          : memberTypeText<V>();
                rows.push_back(std::to_string(info.d_id) + " | " + info.d_name_p + " | " + type +
                               " | " + hexText(info.d_formattingMode));
                return 0;
            });
        }
    }
    // A type that is neither an enumeration, a sequence nor a choice gives no rows.
    return rows;
}

// Sets every member to a value other than its default. Choices take their
// selections in turn, starting from `seed`; lists get two elements.
class Filler {
  public:
    explicit Filler(int seed = 0)
    : d_seed(seed)
    {
    }

    template <class V>
    void fill(V& value, int depth = 0)
    {
        using qvlink::foundation::CodecCategory;
        // The counter rises on every call, wrappers included, so neighbouring members get
        // different values and a mix-up between them shows. In a sequence filled first, the
        // sequence takes 1 and an int as its first member takes 2, giving 100002.
        ++d_counter;
        if constexpr (std::is_same_v<V, bool>) {
            value = true;
        }
        else if constexpr (std::is_same_v<V, int>) {
            value = 100000 + d_counter;
        }
        else if constexpr (std::is_same_v<V, std::int64_t>) {
            // The value lies below the range of 32 bits, so a codec that narrows it changes it.
            value = -(std::int64_t(1) << 40) - d_counter;
        }
        else if constexpr (std::is_same_v<V, std::uint64_t>) {
            // The value is above the largest signed 64-bit number.
            value = (std::uint64_t(1) << 63) + static_cast<std::uint64_t>(d_counter);
        }
        else if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::uint16_t>) {
            // The top bit set, so that a signed reading of the value shows.
            value = static_cast<V>((std::uint64_t(1) << (8 * sizeof(V) - 1)) +
                                   static_cast<std::uint64_t>(d_counter));
        }
        else if constexpr (std::is_same_v<V, double>) {
            // A half has an exact binary form, so the value can be compared for equality after a
            // round trip.
            value = d_counter + 0.5;
        }
        else if constexpr (std::is_same_v<V, qvlink::api::String>) {
            // With a one-digit counter the text has 32 characters, well above the 15 up to which
            // ForeignMemoryFinder leaves the memory unchecked.
            value = ("text number " + std::to_string(d_counter) + " outside the object").c_str();
        }
        else if constexpr (std::is_same_v<V, qvlink::foundation::DatetimeTz>) {
            // The date is a leap day, and the offset stays between 0 and -599 however high the
            // counter climbs.
            value = qvlink::foundation::DatetimeTz(qvlink::foundation::Datetime(2020, 2, 29, 12, 30, 45, 123),
                                           -(d_counter % 600));
        }
        else if constexpr (std::is_same_v<V, qvlink::api::ByteArray>) {
            // The 24 bytes include zeros and values with the top bit set, so treating them as a C
            // string or as signed text would lose or change data.
            const char bytes[] = {0, 0x7F, char(0x80), char(0xFF), char(d_counter), 'x', 'y',
                                  'z', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            value.assign(bytes, bytes + sizeof bytes);
        }
        else if constexpr (std::is_enum_v<V>) {
            using Util = qvlink::foundation::EnumerationUtil<V>;
            // The last enumerator is read from the table, since the numeric values need not be
            // consecutive. The first one would often be the default.
            qvlink::foundation::EnumerationTraits<V>::fromInt(
                &value, Util::ENUM_VALUE_INFO[Util::NUM_ENUM_VALUES - 1].d_value);
        }
        else if constexpr (IsOptional<V>::value) {
            // The depth stays the same because an optional adds no level of its own.
            fill(value.makeDefaultValue(), depth);
        }
        else if constexpr (IsList<V>::value) {
            using E = typename IsList<V>::Value;
            for (int i = 0; i < 2; ++i) {
                if constexpr (std::is_same_v<E, bool>) {
                    // Elements of type bool are pushed by value, true and then false, so no
                    // reference to a single element is needed.
                    value.push_back(i == 0);
                }
                else {
                    fill(qvlink::foundation::CodecValueUtil::appendDefault(&value), depth + 1);
                }
            }
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CUSTOMIZED) {
            using Base = typename V::BaseType;
            if constexpr (std::is_same_v<Base, int>) {
                // The type may restrict its range, so 1 is tried first as the value less likely to
                // be the default, and 0 if 1 is refused.
                if (value.fromBaseValue(1) != 0) {
                    value.fromBaseValue(0);
                }
            }
            else if (value.fromBaseValue(Base("customized text outside the object")) != 0) {
                // A type that limits length or pattern may refuse the long text; the short one is
                // then tried. Such a value is too short for the memory check of
                // ForeignMemoryFinder.
                value.fromBaseValue(Base("abc"));
            }
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_SEQUENCE) {
            // The limit ends the recursion for types that contain themselves. Sequences and
            // choices from depth 8 on keep their defaults.
            if (depth < 8) {
                value.manipulateAttributes([&](auto& member, const qvlink::api::AttributeInfo&) {
                    fill(member, depth + 1);
                    return 0;
                });
            }
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CHOICE) {
            if (depth < 8) {
                // The seed shifts the pick. For a choice with 3 selections filled first, the
                // counter is 1, so seed 0 makes selection 1 and seed 2 makes (2 + 1) % 3 = 0.
                // Running through as many seeds as there are selections thus reaches each of them.
                value.makeSelection((d_seed + d_counter) % V::NUM_SELECTIONS);
                value.manipulateSelection([&](auto& selection, const qvlink::api::SelectionInfo&) {
                    fill(selection, depth + 1);
                    return 0;
                });
            }
        }
    }

  private:
    int d_seed;
    // The counter is not reset between calls to fill, so a second value filled by the same object
    // differs from the first.
    int d_counter = 0;
};

// The paths of the members of `value` that hold memory (strings, byte
// arrays, lists, optionals) but do not take it from `allocator`.
class ForeignMemoryFinder {
  public:
    // The pointer is kept, not a copy, so the allocator has to outlive the finder.
    explicit ForeignMemoryFinder(const testing_support::CountingAllocator* allocator)
    : d_allocator_p(allocator)
    {
    }

    template <class V>
    void check(const V& value, const std::string& path)
    {
        using qvlink::foundation::CodecCategory;
        if constexpr (std::is_same_v<V, qvlink::api::String> || std::is_same_v<V, qvlink::api::ByteArray>) {
            // The allocators are compared by address: another one of the same kind still counts as
            // foreign.
            if (value.get_allocator().allocator() != d_allocator_p) {
                d_paths.push_back(path + " (allocator)");
            }
            // Up to 15 bytes may be stored inside the object itself, so the memory is asked about
            // above that size alone. The allocator is checked in either case, since a short text
            // can grow later.
            if (value.size() > 15 && !d_allocator_p->owns(value.data(), value.size())) {
                d_paths.push_back(path + " (memory)");
            }
        }
        else if constexpr (IsOptional<V>::value) {
            // Optionals of plain types such as int keep no allocator, so there is nothing to
            // compare.
            if constexpr (qvlink::foundation::k_USES_ALLOCATOR<typename IsOptional<V>::Value>) {
                if (value.allocator() != d_allocator_p) {
                    d_paths.push_back(path + " (optional's allocator)");
                }
            }
            if (!value.isNull()) {
                // The path is passed on unchanged, because an optional adds no name of its own.
                check(value.value(), path);
            }
        }
        else if constexpr (IsList<V>::value) {
            if (value.get_allocator().allocator() != d_allocator_p) {
                d_paths.push_back(path + " (list's allocator)");
            }
            // For lists of bool the check ends with the allocator, as single elements are not
            // treated as addressable objects.
            if constexpr (!std::is_same_v<typename IsList<V>::Value, bool>) {
                // One element is enough here, since the elements of a list lie in one block. An
                // empty list may have no block at all.
                if (!value.empty() && !d_allocator_p->owns(value.data(), sizeof(value[0]))) {
                    d_paths.push_back(path + " (list memory)");
                }
                for (std::size_t i = 0; i < value.size(); ++i) {
                    check(value[i], path + "[" + std::to_string(i) + "]");
                }
            }
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CUSTOMIZED) {
            // A customized type with a number as its base holds no memory of its own.
            if constexpr (std::is_same_v<typename V::BaseType, qvlink::api::String>) {
                check(value.toBaseValue(), path);
            }
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_SEQUENCE) {
            value.accessAttributes([&](const auto& member, const qvlink::api::AttributeInfo& info) {
                // The path grows by one name for each level and by an index for each list element,
                // for example ".addressInfo[0].deviceAddress" behind the type name.
                check(member, path + "." + info.d_name_p);
                return 0;
            });
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<V>() == CodecCategory::e_CHOICE) {
            value.accessSelection([&](const auto& selection, const qvlink::api::SelectionInfo& info) {
                check(selection, path + "." + info.d_name_p);
                return 0;
            });
        }
    }

    const std::vector<std::string>& paths() const { return d_paths; }

  private:
    const testing_support::CountingAllocator* d_allocator_p;
    std::vector<std::string> d_paths;
};

// An empty result means that no check failed. Fill the value first: a default one has hardly any
// memory to examine, so little beyond the allocators would be tested.
template <class T>
std::vector<std::string> findForeignMemory(const T& value,
                                           const testing_support::CountingAllocator& allocator)
{
    ForeignMemoryFinder finder(&allocator);
    finder.check(value, T::TYPE_NAME);
    // The paths are returned by value because the finder ends with this function.
    return finder.paths();
}

template <class T>
std::string encodeBer(const T& value, std::string* log = nullptr)
{
    qvlink::foundation::MemOutStreamBuf buffer;
    qvlink::foundation::BerEncoder encoder;
    const int rc = encoder.encode(&buffer, value);
    // The log is replaced on success as well, so it never keeps messages from an earlier call.
    if (log) {
        log->assign(encoder.loggedMessages());
    }
    // The length is passed explicitly because BER octets may contain zeros. An empty result marks
    // a failure without doubt, since a BER value takes at least two octets, the tag and the
    // length.
    return rc == 0 ? std::string(buffer.data(), buffer.length()) : std::string();
}

template <class T>
int decodeBer(const std::string& bytes, T* value, std::string* log = nullptr)
{
    // The buffer is built over the caller's bytes, which stay alive for the whole call.
    qvlink::foundation::FixedMemInStreamBuf buffer(bytes.data(), bytes.size());
    qvlink::foundation::BerDecoder decoder;
    const int rc = decoder.decode(&buffer, value);
    if (log) {
        log->assign(decoder.loggedMessages());
    }
    return rc;
}

// The value as an XML document (root element named by the type), pretty
// printed; empty when the encoder fails, with its messages in `*log`.
template <class T>
std::string encodeXml(const T& value, std::string* log = nullptr)
{
    qvlink::foundation::MemOutStreamBuf buffer;
    // The encoder is given a pointer to the options, so they are declared first and outlive it.
    qvlink::foundation::EncoderOptions options;
    options.setEncodingStyle(qvlink::foundation::EncodingStyle::PRETTY);
    qvlink::foundation::Encoder encoder(&options);
    const int rc = encoder.encode(&buffer, value);
    if (log) {
        log->assign(encoder.loggedMessages());
    }
    return rc == 0 ? std::string(buffer.data(), buffer.length()) : std::string();
}

// The number of errors of decoding the document into `*value`.
template <class T>
int decodeXml(const std::string& text, T* value, std::string* log = nullptr)
{
    // The reader and the options are declared before the decoder that points to them, so they are
    // destroyed after it.
    qvlink::foundation::MiniReader reader;
    qvlink::foundation::DecoderOptions options;
    qvlink::foundation::Decoder decoder(&options, &reader);
    // The size is passed along, so the text need not end in a zero character.
    const int errors = decoder.decode(text.data(), text.size(), value);
    if (log) {
        log->assign(decoder.loggedMessages());
    }
    return errors;
}

template <class T>
std::string printed(const T& value, int level, int spacesPerLevel)
{
    std::ostringstream out;
    // A negative spacing such as -1 asks for the one-line form; 4 gives an indented form that ends
    // in a newline.
    value.print(out, level, spacesPerLevel);
    return out.str();
}

}  // namespace api_test

#endif
