#ifndef TESTS_GROUPS_API_ALLTYPESCHECKS_H
#define TESTS_GROUPS_API_ALLTYPESCHECKS_H

// The checks that the tests run over every generated type. Compiled for all
// types at once, they make a translation unit that takes many minutes and
// gigabytes under the sanitizers; so each part of the type list (see
// alltypes.h) compiles them for its own types in a unit of its own, which
// the build generates, and a test runs its check over every part through
// `checkAllTypes`.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "tests/groups/api/alltypes.h"
#include "tests/groups/api/typetestutil.h"

namespace api_test {

using foundation::CodecCategory;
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
        return foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE ||
               foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE;
    }
}

template <class T>
void expectTable(const char* grouping, const char* name)
{
    SCOPED_TRACE(std::string(grouping) + "::" + name);
    EXPECT_STREQ(name, T::TYPE_NAME);
    if constexpr (api_test::isEnumeration<T>()) {
        const char* rows = findTable(grouping, name);
        ASSERT_NE(nullptr, rows);
        EXPECT_EQ(tableRows(rows), api_test::describe<T>());
    }
    else if constexpr (foundation::codecCategoryOf<T>() ==
                       foundation::CodecCategory::e_CUSTOMIZED) {
        // Specified by a sentence, not a table: its base type.
        const std::string base = std::is_same_v<typename T::BaseType, int> ? "int32"
                                 : std::is_same_v<typename T::BaseType, api::String>
                                     ? "string"
                                     : "other";
        EXPECT_EQ(customizedBase(grouping, name), base);
        EXPECT_EQ(nullptr, findTable(grouping, name));
    }
    else {
        const char* rows = findTable(grouping, name);
        ASSERT_NE(nullptr, rows);
        EXPECT_EQ(tableRows(rows), api_test::describe<T>());
    }
}

inline bool isProtocolMode(int mode)
{
    return mode == 0x0 || mode == 0x1 || mode == 0x2 || mode == 0x4 || mode == 0x10000;
}

// Ids equal to the index, exact lengths, empty annotations, the modes the
// generated types use, and lookups by id and name that find each record.
template <class Info, class ById, class ByName>
void expectDescriptors(const Info* table, int count, ById byId, ByName byName)
{
    for (int i = 0; i < count; ++i) {
        const Info& info = table[i];
        SCOPED_TRACE(info.d_name_p);
        EXPECT_EQ(i, info.d_id);
        EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
        EXPECT_STREQ("", info.d_annotation_p);
        EXPECT_TRUE(isProtocolMode(info.d_formattingMode)) << info.d_formattingMode;
        EXPECT_EQ(&info, byId(i));
        EXPECT_EQ(&info, byName(info.d_name_p, info.d_nameLength));
        // One byte short finds nothing, unless that shorter text is itself
        // a name.
        const Info* shorter = byName(info.d_name_p, info.d_nameLength - 1);
        if (shorter) {
            EXPECT_EQ(std::string(info.d_name_p, info.d_nameLength - 1), shorter->d_name_p);
        }
    }
    EXPECT_EQ(nullptr, byId(-1));
    EXPECT_EQ(nullptr, byId(count));
    EXPECT_EQ(nullptr, byName("", 0));
    EXPECT_EQ(nullptr, byName(nullptr, 0));
}

template <class T>
void expectTypeDescriptors(const char* name)
{
    SCOPED_TRACE(name);
    using foundation::CodecCategory;
    if constexpr (api_test::isEnumeration<T>()) {
        for (int i = 0; i < T::NUM_ENUM_VALUES; ++i) {
            const api::EnumeratorInfo& info = T::ENUM_VALUE_INFO[i];
            EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
            EXPECT_STREQ("", info.d_annotation_p);
        }
    }
    else if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE) {
        expectDescriptors(
            T::MEMBER_INFO, T::NUM_ATTRIBUTES, [](int id) { return T::lookupAttributeInfo(id); },
            [](const char* text, int length) { return T::lookupAttributeInfo(text, length); });
    }
    else if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
        expectDescriptors(
            T::SELECTION_INFO, T::NUM_SELECTIONS,
            [](int id) { return T::lookupSelectionInfo(id); },
            [](const char* text, int length) { return T::lookupSelectionInfo(text, length); });
    }
}

template <class T>
void expectRoundTrip(const T& value, const std::string& what)
{
    std::string log;
    const std::string bytes = api_test::encodeBer(value, &log);
    ASSERT_FALSE(bytes.empty()) << what << ": " << log;
    CountingAllocator allocator;
    {
        T decoded(&allocator);
        ASSERT_EQ(0, api_test::decodeBer(bytes, &decoded, &log)) << what << ": " << log;
        EXPECT_EQ(value, decoded) << what << "\n"
                                  << api_test::printed(value, 0, -1) << "\n"
                                  << api_test::printed(decoded, 0, -1);
        const std::vector<std::string> foreign = api_test::findForeignMemory(decoded, allocator);
        EXPECT_TRUE(foreign.empty()) << what << ": " << testing::PrintToString(foreign);
    }
    EXPECT_EQ(0u, allocator.outstanding()) << what;
}

template <class T>
void expectRoundTrips(const char* name)
{
    if constexpr (isRecord<T>()) {
        SCOPED_TRACE(name);
        expectRoundTrip(T(), std::string(name) + " default");
        for (int seed = 0; seed < 3; ++seed) {
            T value;
            api_test::Filler(seed).fill(value);
            expectRoundTrip(value, std::string(name) + " seed " + std::to_string(seed));
        }
        if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
            for (int id = 0; id < T::NUM_SELECTIONS; ++id) {
                T value;
                value.makeSelection(id);
                expectRoundTrip(value, std::string(name) + " default selection " +
                                           std::to_string(id));
                value.manipulateSelection([](auto& selection, const api::SelectionInfo&) {
                    api_test::Filler().fill(selection);
                    return 0;
                });
                expectRoundTrip(value, std::string(name) + " selection " + std::to_string(id));
            }
        }
    }
}

template <class T>
void expectAsn1Readable(const char* name)
{
    if constexpr (isRecord<T>()) {
        T value;
        api_test::Filler().fill(value);
        const std::string bytes = api_test::encodeBer(value);
        int status = -1;
        const std::string parsed = api_test::asn1parse(bytes, &status);
        EXPECT_EQ(0, status) << name << "\n" << parsed;
        EXPECT_EQ(std::string::npos, parsed.find("rror")) << name << "\n" << parsed;
        // The outermost element is a constructed universal SEQUENCE.
        EXPECT_NE(std::string::npos, parsed.find("d=0  hl=2 l=inf  cons: SEQUENCE"))
            << name << "\n" << parsed;
    }
}

template <class T>
void expectAllocatorUse(const char* name)
{
    if constexpr (isRecord<T>()) {
        SCOPED_TRACE(name);
        for (int seed = 0; seed < 2; ++seed) {
            CountingAllocator sourceAllocator;
            CountingAllocator copyAllocator;
            CountingAllocator targetAllocator;
            {
                T source(&sourceAllocator);
                api_test::Filler(seed).fill(source);
                EXPECT_TRUE(api_test::findForeignMemory(source, sourceAllocator).empty());
                const std::size_t sourceRequests = sourceAllocator.allocations();

                const T copy(source, &copyAllocator);
                EXPECT_EQ(source, copy);
                const std::vector<std::string> foreign =
                    api_test::findForeignMemory(copy, copyAllocator);
                EXPECT_TRUE(foreign.empty()) << testing::PrintToString(foreign);
                EXPECT_EQ(sourceRequests, sourceAllocator.allocations());

                T target(&targetAllocator);
                target = source;
                EXPECT_EQ(source, target);
                const std::vector<std::string> foreignTarget =
                    api_test::findForeignMemory(target, targetAllocator);
                EXPECT_TRUE(foreignTarget.empty()) << testing::PrintToString(foreignTarget);

                target.reset();
                EXPECT_EQ(T(), target);
                EXPECT_EQ(api_test::printed(T(), 0, -1), api_test::printed(target, 0, -1));
            }
            EXPECT_EQ(0u, sourceAllocator.outstanding());
            EXPECT_EQ(0u, copyAllocator.outstanding());
            EXPECT_EQ(0u, targetAllocator.outstanding());
        }
    }
}

template <class T>
void expectXmlRoundTrip(const T& value, const std::string& what, std::string* text)
{
    std::string log;
    *text = api_test::encodeXml(value, &log);
    ASSERT_FALSE(text->empty()) << what << ": " << log;
    CountingAllocator allocator;
    {
        T decoded(&allocator);
        ASSERT_EQ(0, api_test::decodeXml(*text, &decoded, &log)) << what << ": " << log << "\n"
                                                                 << *text;
        EXPECT_EQ(value, decoded) << what << "\n"
                                  << *text << "\n"
                                  << api_test::printed(value, 0, -1) << "\n"
                                  << api_test::printed(decoded, 0, -1);
        const std::vector<std::string> foreign = api_test::findForeignMemory(decoded, allocator);
        EXPECT_TRUE(foreign.empty()) << what << ": " << testing::PrintToString(foreign);
    }
    EXPECT_EQ(0u, allocator.outstanding()) << what;
}

template <class T>
void expectXmlRoundTrips(const char* grouping, const char* name, std::vector<Document>* documents)
{
    if constexpr (isRecord<T>()) {
        const std::string what = std::string(grouping) + "::" + name;
        if (isByteArrayHolder(what)) {
            return;
        }
        SCOPED_TRACE(what);
        std::string text;
        for (int seed = 0; seed < 3; ++seed) {
            T value;
            api_test::Filler(seed).fill(value);
            expectXmlRoundTrip(value, what + " seed " + std::to_string(seed), &text);
            documents->push_back({grouping, name, text});
        }
        if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
            for (int id = 0; id < T::NUM_SELECTIONS; ++id) {
                T value;
                value.makeSelection(id);
                value.manipulateSelection([](auto& selection, const api::SelectionInfo&) {
                    api_test::Filler().fill(selection);
                    return 0;
                });
                expectXmlRoundTrip(value, what + " selection " + std::to_string(id), &text);
                documents->push_back({grouping, name, text});
            }
        }
        // A default value travels too, unless it holds a choice without a
        // selection, which XML cannot express.
        std::string log;
        text = api_test::encodeXml(T(), &log);
        if (text.empty()) {
            EXPECT_NE(std::string::npos, log.find("Undefined selection is not allowed")) << log;
        }
        else {
            expectXmlRoundTrip(T(), what + " default", &text);
            documents->push_back({grouping, name, text});
        }
    }
}

template <class T>
void checkType(TypeCheck check, const char* grouping, const char* name,
               std::vector<Document>* documents)
{
    const std::string qualified = std::string(grouping) + "::" + name;
    switch (check) {
    case TypeCheck::e_TABLES:
        expectTable<T>(grouping, name);
        break;
    case TypeCheck::e_DESCRIPTORS:
        expectTypeDescriptors<T>(qualified.c_str());
        break;
    case TypeCheck::e_BER_ROUND_TRIP:
        expectRoundTrips<T>(qualified.c_str());
        break;
    case TypeCheck::e_ASN1_READABLE:
        expectAsn1Readable<T>(qualified.c_str());
        break;
    case TypeCheck::e_ALLOCATOR_USE:
        expectAllocatorUse<T>(qualified.c_str());
        break;
    case TypeCheck::e_XML_ROUND_TRIP:
        expectXmlRoundTrips<T>(grouping, name, documents);
        break;
    }
}

// The checks of one part of the type list, compiled in the part's own unit,
// where QV_API_DEFINE_TYPES_PART registers them under the part's number.
// Returns the number of types it checked.
using TypesPart = int (*)(TypeCheck check, std::vector<Document>* documents);
int registerTypesPart(int number, TypesPart part);

}  // namespace api_test

#define QV_API_CHECK_TYPE(grouping, Type)                                                        \
    checkType<api::grouping::Type>(check, #grouping, #Type, documents);                           \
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
    }

#endif
