#ifndef TESTS_GROUPS_API_ALLTYPESCHECKS_H
#define TESTS_GROUPS_API_ALLTYPESCHECKS_H

// The checks that the tests run over every generated type. Compiled for all
// types at once, they make a translation unit that takes many minutes and
// gigabytes under the sanitizers; so each part of the type list (see
// alltypes.h) compiles them for its own types in a unit of its own, which
// the build generates, and a test runs its check over every part through
// `checkAllTypes`. A part's unit instantiates only what differs by type
// (the codecs, the filler, printing, comparison) behind a `TypeOps` table
// of plain functions; the checks themselves are compiled once, in
// alltypeschecks.cpp.
//
// A type's codecs, filler and foreign-memory walk are compiled in one unit
// only, the unit of the part that lists it, which instantiates them
// explicitly (QV_API_DEFINE_TYPES_PART). Every other unit, where the type
// is a member of its own types, calls that copy (QV_API_ALL_TYPES with
// QV_API_EXTERN_TYPE_CODE below) instead of compiling the type again and,
// through it, the types nested in it.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "tests/groups/api/alltypes.h"
#include "tests/groups/api/typetestutil.h"

namespace api_test {

using qvlink::foundation::CodecCategory;
using testing_support::CountingAllocator;

// The check that `checkAllTypes` runs over every type.
enum class TypeCheck {
    e_TABLES,          // the descriptors against the type tables
    e_DESCRIPTORS,     // the rules that every descriptor keeps
    e_BER_ROUND_TRIP,  // BER round trips of filled values and every selection
    e_ASN1_READABLE,   // `openssl asn1parse` reads the BER encoding
    e_ALLOCATOR_USE,   // copies, assignments and resets keep to their allocator
    e_XML_ROUND_TRIP,  // XML round trips; the documents are collected
};

// An XML document that a round trip wrote, for validation against the
// grouping's schema.
struct Document {
    std::string d_grouping;
    std::string d_type;
    std::string d_text;
};

// Runs `check` over every generated type, in the order of QV_API_ALL_TYPES;
// the XML round trip adds the documents it writes to `documents`.
void checkAllTypes(TypeCheck check, std::vector<Document>* documents = nullptr);

// Skips the calling test when this build left the type-wide checks out
// (QV_TYPE_WIDE_TESTS off).
#define QV_API_SKIP_UNLESS_TYPE_WIDE()                                                            \
    do {                                                                                          \
        if (!QV_API_TYPE_WIDE_TESTS) {                                                            \
            GTEST_SKIP() << "this build leaves the checks over every generated type out";         \
        }                                                                                         \
    } while (false)

// The type tables (descriptors_test.cpp): the rows of the table of
// grouping::type in the layout of `describe`, or null when the type has no
// table; the table's rows in that layout; the base type of a customized
// type.
const char* findTable(const std::string& grouping, const std::string& type);
std::vector<std::string> tableRows(const char* rows);
std::string customizedBase(const std::string& grouping, const std::string& type);

// True for the types that hold a byte array, for which the generic XML
// codec has no text form (alltypesxml_test.cpp).
bool isByteArrayHolder(const std::string& qualifiedName);

template <class T>
constexpr bool isRecord()
{
    if constexpr (api_test::isEnumeration<T>()) {
        return false;
    }
    else {
        return qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE ||
               qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE;
    }
}

// What the checks need of one generated type, as plain functions over
// untyped objects, so that the checks themselves (alltypeschecks.cpp) are
// compiled once rather than once for every type. `TypeOps` of a type that is
// not a record (an enumeration or a customized type) fill only the members
// above `d_record`.
struct TypeOps {
    enum Kind { e_ENUMERATION, e_CUSTOMIZED, e_SEQUENCE, e_CHOICE };

    Kind d_kind;
    const char* d_typeName;
    // The type tables' layout of the type (`describe`).
    std::vector<std::string> (*d_describe)();
    // A customized type's base: "int32", "string" or "other".
    const char* d_customizedBase;
    // The descriptors: enumerators, attributes or selections.
    const qvlink::api::EnumeratorInfo* d_enumerators;
    int d_enumeratorCount;
    const qvlink::api::AttributeInfo* d_attributes;
    int d_attributeCount;
    const qvlink::api::AttributeInfo* (*d_attributeById)(int id);
    const qvlink::api::AttributeInfo* (*d_attributeByName)(const char* text, int length);
    const qvlink::api::SelectionInfo* d_selections;
    int d_selectionCount;
    const qvlink::api::SelectionInfo* (*d_selectionById)(int id);
    const qvlink::api::SelectionInfo* (*d_selectionByName)(const char* text, int length);

    bool d_record;
    // Objects: made with `new`, given back to `destroy`.
    void* (*d_create)(qvlink::foundation::Allocator* allocator);
    void* (*d_copy)(const void* original, qvlink::foundation::Allocator* allocator);
    void (*d_destroy)(void* object);
    void (*d_assign)(void* target, const void* source);
    void (*d_reset)(void* object);
    bool (*d_equal)(const void* left, const void* right);
    std::string (*d_print)(const void* object);
    void (*d_fill)(void* object, int seed);
    // A choice's selection `id`, made; then its value filled.
    int (*d_makeSelection)(void* object, int id);
    void (*d_fillSelection)(void* object);
    std::vector<std::string> (*d_findForeignMemory)(
        const void* object, const testing_support::CountingAllocator& allocator);
    std::string (*d_encodeBer)(const void* object, std::string* log);
    int (*d_decodeBer)(const std::string& bytes, void* object, std::string* log);
    std::string (*d_encodeXml)(const void* object, std::string* log);
    int (*d_decodeXml)(const std::string& text, void* object, std::string* log);
};

template <class T>
void fillTypeOps(TypeOps* ops)
{
    ops->d_typeName = T::TYPE_NAME;
    ops->d_describe = [] { return api_test::describe<T>(); };
    if constexpr (api_test::isEnumeration<T>()) {
        ops->d_kind = TypeOps::e_ENUMERATION;
        ops->d_enumerators = T::ENUM_VALUE_INFO;
        ops->d_enumeratorCount = T::NUM_ENUM_VALUES;
        return;
    }
    else if constexpr (qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_CUSTOMIZED) {
        ops->d_kind = TypeOps::e_CUSTOMIZED;
        ops->d_customizedBase = std::is_same_v<typename T::BaseType, int>           ? "int32"
                                : std::is_same_v<typename T::BaseType, qvlink::api::String> ? "string"
                                                                                     : "other";
        return;
    }
    else {
        if constexpr (qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE) {
            ops->d_kind = TypeOps::e_SEQUENCE;
            ops->d_attributes = T::MEMBER_INFO;
            ops->d_attributeCount = T::NUM_ATTRIBUTES;
            ops->d_attributeById = [](int id) { return T::lookupAttributeInfo(id); };
            ops->d_attributeByName = [](const char* text, int length) {
                return T::lookupAttributeInfo(text, length);
            };
        }
        else if constexpr (qvlink::foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
            ops->d_kind = TypeOps::e_CHOICE;
            ops->d_selections = T::SELECTION_INFO;
            ops->d_selectionCount = T::NUM_SELECTIONS;
            ops->d_selectionById = [](int id) { return T::lookupSelectionInfo(id); };
            ops->d_selectionByName = [](const char* text, int length) {
                return T::lookupSelectionInfo(text, length);
            };
            ops->d_makeSelection = [](void* object, int id) {
                return static_cast<T*>(object)->makeSelection(id);
            };
            ops->d_fillSelection = [](void* object) {
                static_cast<T*>(object)->manipulateSelection(
                    [](auto& selection, const qvlink::api::SelectionInfo&) {
                        api_test::Filler().fill(selection);
                        return 0;
                    });
            };
        }
        static_assert(isRecord<T>(), "a generated type is an enumeration, customized or a record");
        {
            ops->d_record = true;
            ops->d_create = [](qvlink::foundation::Allocator* allocator) -> void* {
                return new T(allocator);
            };
            ops->d_copy = [](const void* original, qvlink::foundation::Allocator* allocator) -> void* {
                return new T(*static_cast<const T*>(original), allocator);
            };
            ops->d_destroy = [](void* object) { delete static_cast<T*>(object); };
            ops->d_assign = [](void* target, const void* source) {
                *static_cast<T*>(target) = *static_cast<const T*>(source);
            };
            ops->d_reset = [](void* object) { static_cast<T*>(object)->reset(); };
            ops->d_equal = [](const void* left, const void* right) {
                return *static_cast<const T*>(left) == *static_cast<const T*>(right);
            };
            ops->d_print = [](const void* object) {
                return api_test::printed(*static_cast<const T*>(object), 0, -1);
            };
            ops->d_fill = [](void* object, int seed) {
                api_test::Filler(seed).fill(*static_cast<T*>(object));
            };
            ops->d_findForeignMemory = [](const void* object,
                                          const testing_support::CountingAllocator& allocator) {
                return api_test::findForeignMemory(*static_cast<const T*>(object), allocator);
            };
            ops->d_encodeBer = [](const void* object, std::string* log) {
                return api_test::encodeBer(*static_cast<const T*>(object), log);
            };
            ops->d_decodeBer = [](const std::string& bytes, void* object, std::string* log) {
                return api_test::decodeBer(bytes, static_cast<T*>(object), log);
            };
            ops->d_encodeXml = [](const void* object, std::string* log) {
                return api_test::encodeXml(*static_cast<const T*>(object), log);
            };
            ops->d_decodeXml = [](const std::string& text, void* object, std::string* log) {
                return api_test::decodeXml(text, static_cast<T*>(object), log);
            };
        }
    }
}

// The value type that the codecs see for a listed type: the members of an
// enumeration are of its nested `Value`.
template <class T>
struct CodecValueOfType {
    using Type = T;
};
template <class T>
    requires(api_test::isEnumeration<T>())
struct CodecValueOfType<T> {
    using Type = typename T::Value;
};
template <class T>
using CodecValueOf = typename CodecValueOfType<T>::Type;

// Runs `check` over the type that `ops` describe (alltypeschecks.cpp).
void checkType(TypeCheck check, const char* grouping, const char* name, const TypeOps& ops,
               std::vector<Document>* documents);

template <class T>
void checkType(TypeCheck check, const char* grouping, const char* name,
               std::vector<Document>* documents)
{
    TypeOps ops{};
    fillTypeOps<T>(&ops);
    checkType(check, grouping, name, ops, documents);
}

// The checks of one part of the type list, compiled in the part's own unit,
// where QV_API_DEFINE_TYPES_PART registers them under the part's number.
// Returns the number of types it checked.
using TypesPart = int (*)(TypeCheck check, std::vector<Document>* documents);
int registerTypesPart(int number, TypesPart part);

}  // namespace api_test

// The entry points through which the codecs, the filler and the walk reach
// a value of type V, members and list elements included: `prefix` is
// `template` where V's part instantiates them, `extern template` elsewhere.
#define QV_API_TYPE_CODE(prefix, V)                                                               \
    prefix int qvlink::foundation::BerEncoder::encodeValue<V>(const V&, int, int, int);                   \
    prefix int qvlink::foundation::BerDecoderNode::decodeValue<V>(V*);                                    \
    prefix int qvlink::foundation::XmlEncoderContext::encodeElement<V>(const V&, std::string_view, int);  \
    prefix int qvlink::foundation::Decoder_ParseUtil::parseValue<V>(qvlink::foundation::Decoder*, V*, int,        \
                                                            const char*, bool);                   \
    prefix void api_test::Filler::fill<V>(V&, int);                                               \
    prefix void api_test::ForeignMemoryFinder::check<V>(const V&, const std::string&);
#define QV_API_EXTERN_TYPE_CODE(grouping, Type)                                                   \
    QV_API_TYPE_CODE(extern template, api_test::CodecValueOf<qvlink::api::grouping::Type>)
#define QV_API_OWN_TYPE_CODE(grouping, Type)                                                      \
    QV_API_TYPE_CODE(template, api_test::CodecValueOf<qvlink::api::grouping::Type>)

// Without the parts' units (QV_TYPE_WIDE_TESTS off) nothing instantiates
// them explicitly, so each unit compiles those of the types it uses.
#if QV_API_TYPE_WIDE_TESTS
QV_API_ALL_TYPES(QV_API_EXTERN_TYPE_CODE)
#endif

#define QV_API_CHECK_TYPE(grouping, Type)                                                        \
    checkType<qvlink::api::grouping::Type>(check, #grouping, #Type, documents);                           \
    ++count;
#define QV_API_DEFINE_TYPES_PART(N)                                                               \
    namespace {                                                                                   \
    int checkTypesPart(api_test::TypeCheck check, std::vector<api_test::Document>* documents)     \
    {                                                                                             \
        using namespace api_test;                                                                 \
        int count = 0;                                                                            \
        QV_API_TYPES_PART##N(QV_API_CHECK_TYPE)                                                   \
        return count;                                                                             \
    }                                                                                             \
    const int k_PART = api_test::registerTypesPart(N, &checkTypesPart);                           \
    }                                                                                             \
    QV_API_TYPES_PART##N(QV_API_OWN_TYPE_CODE)

#endif
