// The checks that run over every generated type, written once over the
// type's `TypeOps` (alltypeschecks.h).

#include "tests/groups/api/alltypeschecks.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace api_test {
namespace alltypesChecks {
namespace {

// An object of the type that `ops` describe, destroyed with its owner.
class Object {
  public:
    // The allocator goes to the type's constructor as given, null included. `ops` is kept by
    // reference and must outlive the object.
    explicit Object(const TypeOps& ops, qvlink::foundation::Allocator* allocator = nullptr)
    : d_ops(ops)
    , d_object_p(ops.d_create(allocator))
    {
    }

    // Copies through the type's own copy constructor that takes an allocator, so a test can give
    // the copy another allocator than the original's. `original` must be described by the same
    // `ops`, since `d_copy` casts its untyped pointer to that one type.
    Object(const TypeOps& ops, const Object& original, qvlink::foundation::Allocator* allocator)
    : d_ops(ops)
    , d_object_p(ops.d_copy(original.get(), allocator))
    {
    }

    // The object owns its pointer, so a member-wise copy would destroy the same value twice.
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Only `d_destroy` knows the type behind the `void*`; it deletes the pointer as that type so
    // that the right destructor runs.
    ~Object() { d_ops.d_destroy(d_object_p); }

    void* get() { return d_object_p; }
    const void* get() const { return d_object_p; }

    // `d_equal` casts both sides to the type of this object's table, so comparing objects made
    // from different tables is undefined.
    bool operator==(const Object& other) const { return d_ops.d_equal(get(), other.get()); }
    std::string printed() const { return d_ops.d_print(get()); }

  private:
    const TypeOps& d_ops;
    void* d_object_p;
};

void expectTable(const TypeOps& ops, const char* grouping, const char* name)
{
    SCOPED_TRACE(std::string(grouping) + "::" + name);
    EXPECT_STREQ(name, ops.d_typeName);
    if (ops.d_kind == TypeOps::e_CUSTOMIZED) {
        // Specified by a sentence, not a table: its base type.
        EXPECT_EQ(customizedBase(grouping, name), ops.d_customizedBase);
        // A customized type must be absent from the tables, so that no type is specified in both
        // ways.
        EXPECT_EQ(nullptr, findTable(grouping, name));
    }
    else {
        const char* rows = findTable(grouping, name);
        // Leaves the function before a null table could reach `tableRows`.
        ASSERT_NE(nullptr, rows);
        // Both sides are lists of rows in the layout of `describe`, so a missing, extra or
        // reordered row fails as well as a changed one.
        EXPECT_EQ(tableRows(rows), ops.d_describe());
    }
}

bool isProtocolMode(int mode)
{
    // The whole value is compared, not single bits: 0x4 passes, but a combination such as 0x5 (0x1
    // with 0x4) does not.
    return mode == 0x0 || mode == 0x1 || mode == 0x2 || mode == 0x4 || mode == 0x10000;
}

// Ids equal to the index, exact lengths, empty annotations, the modes the
// generated types use, and lookups by id and name that find each record.
template <class Info>
void expectDescriptors(const Info* table, int count, const Info* (*byId)(int),
                       const Info* (*byName)(const char*, int))
{
    for (int i = 0; i < count; ++i) {
        const Info& info = table[i];
        SCOPED_TRACE(info.d_name_p);
        // With ids equal to the index, the ids of a table are exactly 0 to `count` - 1, which the
        // round trips rely on when they count through the selections.
        EXPECT_EQ(i, info.d_id);
        EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
        EXPECT_STREQ("", info.d_annotation_p);
        EXPECT_TRUE(isProtocolMode(info.d_formattingMode)) << info.d_formattingMode;
        // Addresses are compared, so a lookup has to return the table's own record, not an equal
        // one elsewhere.
        EXPECT_EQ(&info, byId(i));
        EXPECT_EQ(&info, byName(info.d_name_p, info.d_nameLength));
        // One byte short finds nothing, unless that shorter text is itself
        // a name.
        const Info* shorter = byName(info.d_name_p, info.d_nameLength - 1);
        // If a table held both "code" and "codes", looking up "codes" with length 4 would rightly
        // find "code"; the record found must then be named by exactly those 4 bytes.
        if (shorter) {
            EXPECT_EQ(std::string(info.d_name_p, info.d_nameLength - 1), shorter->d_name_p);
        }
    }
    // -1 and `count` are the ids just outside the valid range; for an empty table the second one
    // is 0.
    EXPECT_EQ(nullptr, byId(-1));
    EXPECT_EQ(nullptr, byId(count));
    EXPECT_EQ(nullptr, byName("", 0));
    EXPECT_EQ(nullptr, byName(nullptr, 0));
}

void expectTypeDescriptors(const TypeOps& ops, const char* name)
{
    SCOPED_TRACE(name);
    switch (ops.d_kind) {
    case TypeOps::e_ENUMERATION:
        // `TypeOps` carries no lookup functions for enumerators, so only the records themselves
        // are checked here.
        for (int i = 0; i < ops.d_enumeratorCount; ++i) {
            const qvlink::api::EnumeratorInfo& info = ops.d_enumerators[i];
            EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
            EXPECT_STREQ("", info.d_annotation_p);
        }
        break;
    case TypeOps::e_SEQUENCE:
        expectDescriptors(ops.d_attributes, ops.d_attributeCount, ops.d_attributeById,
                          ops.d_attributeByName);
        break;
    case TypeOps::e_CHOICE:
        expectDescriptors(ops.d_selections, ops.d_selectionCount, ops.d_selectionById,
                          ops.d_selectionByName);
        break;
    case TypeOps::e_CUSTOMIZED:
        break;
    }
}

enum class Encoding { e_BER, e_XML };

// Encodes `value`, decodes the encoding into an object on a counting
// allocator and expects the same value, all its memory from that allocator;
// the encoding is left in `*encoded`.
void expectRoundTrip(const TypeOps& ops, Encoding encoding, const Object& value,
                     const std::string& what, std::string* encoded)
{
    const bool xml = encoding == Encoding::e_XML;
    std::string log;
    *encoded = xml ? ops.d_encodeXml(value.get(), &log) : ops.d_encodeBer(value.get(), &log);
    // An empty encoding counts as a failed one. The assertion returns from this function only, so
    // the caller goes on with its next value.
    ASSERT_FALSE(encoded->empty()) << what << ": " << log;
    // Failure messages show an XML text; BER octets would not print.
    const std::string shown = xml ? "\n" + *encoded : std::string();
    // Declared outside the block so that it outlives `decoded`: the count of outstanding memory is
    // read only after the decoded object is gone.
    testing_support::CountingAllocator allocator;
    {
        Object decoded(ops, &allocator);
        const int errors = xml ? ops.d_decodeXml(*encoded, decoded.get(), &log)
                               : ops.d_decodeBer(*encoded, decoded.get(), &log);
        ASSERT_EQ(0, errors) << what << ": " << log << shown;
        EXPECT_TRUE(value == decoded) << what << shown << "\n"
                                      << value.printed() << "\n"
                                      << decoded.printed();
        // The walk lists the memory in the decoded value that did not come from `allocator`. It
        // runs even if the comparison above failed, so one run reports both problems.
        const std::vector<std::string> foreign =
            ops.d_findForeignMemory(decoded.get(), allocator);
        EXPECT_TRUE(foreign.empty()) << what << ": " << testing::PrintToString(foreign);
    }
    // Anything still outstanding here was allocated while decoding and not released by the
    // destructor.
    EXPECT_EQ(0u, allocator.outstanding()) << what;
}

void expectRoundTrip(const TypeOps& ops, const Object& value, const std::string& what)
{
    // Callers of this overload have no use for the octets, so they are dropped.
    std::string bytes;
    expectRoundTrip(ops, Encoding::e_BER, value, what, &bytes);
}

void expectRoundTrips(const TypeOps& ops, const char* name)
{
    SCOPED_TRACE(name);
    expectRoundTrip(ops, Object(ops), std::string(name) + " default");
    // A choice with 4 selections makes 12 round trips: the default value, seeds 0 to 2, and each
    // selection twice, first as made and then filled.
    for (int seed = 0; seed < 3; ++seed) {
        Object value(ops);
        ops.d_fill(value.get(), seed);
        expectRoundTrip(ops, value, std::string(name) + " seed " + std::to_string(seed));
    }
    if (ops.d_kind == TypeOps::e_CHOICE) {
        for (int id = 0; id < ops.d_selectionCount; ++id) {
            Object value(ops);
            ops.d_makeSelection(value.get(), id);
            expectRoundTrip(ops, value,
                            std::string(name) + " default selection " + std::to_string(id));
            // Fills whichever selection is current, so it has to follow `d_makeSelection` on the
            // same object.
            ops.d_fillSelection(value.get());
            expectRoundTrip(ops, value, std::string(name) + " selection " + std::to_string(id));
        }
    }
}

// One filled value per type is enough to run openssl on. The header expected at depth 0 is 2
// octets long, one for the tag and one for the length, and `l=inf` is BER's indefinite length
// form.
void expectAsn1Readable(const TypeOps& ops, const char* name)
{
    Object value(ops);
    ops.d_fill(value.get(), 0);
    const std::string bytes = ops.d_encodeBer(value.get(), nullptr);
    // Starts as a failure, so a status that is never set does not pass for success.
    int status = -1;
    const std::string parsed = asn1parse(bytes, &status);
    EXPECT_EQ(0, status) << name << "\n" << parsed;
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(std::string::npos, parsed.find("rror")) << name << "\n" << parsed;
    // The outermost element is a constructed universal SEQUENCE.
    EXPECT_NE(std::string::npos, parsed.find("d=0  hl=2 l=inf  cons: SEQUENCE"))
        << name << "\n"
        << parsed;
}

void expectAllocatorUse(const TypeOps& ops, const char* name)
{
    using testing_support::CountingAllocator;
    SCOPED_TRACE(name);
    for (int seed = 0; seed < 2; ++seed) {
        // Source, copy and target each get an allocator of their own, new for every seed, so that
        // memory taken from the wrong one can be told apart.
        CountingAllocator sourceAllocator;
        CountingAllocator copyAllocator;
        CountingAllocator targetAllocator;
        {
            Object source(ops, &sourceAllocator);
            ops.d_fill(source.get(), seed);
            EXPECT_TRUE(ops.d_findForeignMemory(source.get(), sourceAllocator).empty());
            // Taken after filling and compared again once the copy is made: copying may read the
            // source but must not request memory from its allocator.
            const std::size_t sourceRequests = sourceAllocator.allocations();

            const Object copy(ops, source, &copyAllocator);
            EXPECT_TRUE(source == copy);
            const std::vector<std::string> foreign =
                ops.d_findForeignMemory(copy.get(), copyAllocator);
            EXPECT_TRUE(foreign.empty()) << testing::PrintToString(foreign);
            EXPECT_EQ(sourceRequests, sourceAllocator.allocations());

            Object target(ops, &targetAllocator);
            // The target was built on its own allocator and must keep using it; assignment takes
            // over the value, not the source's allocator.
            ops.d_assign(target.get(), source.get());
            EXPECT_TRUE(source == target);
            const std::vector<std::string> foreignTarget =
                ops.d_findForeignMemory(target.get(), targetAllocator);
            EXPECT_TRUE(foreignTarget.empty()) << testing::PrintToString(foreignTarget);

            // The target holds the assigned value at this point, so the reset has something to
            // clear.
            ops.d_reset(target.get());
            const Object defaultValue(ops);
            EXPECT_TRUE(defaultValue == target) << target.printed();
            // Compares the printed text as well, which would show a difference that the type's
            // equality overlooks.
            EXPECT_EQ(defaultValue.printed(), target.printed());
        }
        // The objects went out of scope with the block above, so all three allocators must have
        // everything back.
        EXPECT_EQ(0u, sourceAllocator.outstanding());
        EXPECT_EQ(0u, copyAllocator.outstanding());
        EXPECT_EQ(0u, targetAllocator.outstanding());
    }
}

void expectXmlRoundTrips(const TypeOps& ops, const char* grouping, const char* name,
                         std::vector<Document>* documents)
{
    const std::string what = std::string(grouping) + "::" + name;
    // Returns before any encoding, so these types add no documents either.
    if (isByteArrayHolder(what)) {
        return;
    }
    SCOPED_TRACE(what);
    std::string text;
    for (int seed = 0; seed < 3; ++seed) {
        Object value(ops);
        ops.d_fill(value.get(), seed);
        expectRoundTrip(ops, Encoding::e_XML, value, what + " seed " + std::to_string(seed),
                        &text);
        // `documents` is dereferenced without a check, so the caller of this check has to pass a
        // list, although `checkAllTypes` defaults it to null.
        documents->push_back({grouping, name, text});
    }
    if (ops.d_kind == TypeOps::e_CHOICE) {
        for (int id = 0; id < ops.d_selectionCount; ++id) {
            Object value(ops);
            ops.d_makeSelection(value.get(), id);
            // Unlike the BER check, this encodes a selection only once it is filled.
            ops.d_fillSelection(value.get());
            expectRoundTrip(ops, Encoding::e_XML, value,
                            what + " selection " + std::to_string(id), &text);
            documents->push_back({grouping, name, text});
        }
    }
    // A default value travels too, unless it holds a choice without a
    // selection, which XML cannot express.
    const Object defaultValue(ops);
    std::string log;
    // Encoded here first because `expectRoundTrip` would report an empty result as a failure,
    // while for a default value it can be legitimate.
    text = ops.d_encodeXml(defaultValue.get(), &log);
    if (text.empty()) {
        // An undefined selection is the only accepted reason for an empty result; any other
        // message in the log fails.
        EXPECT_NE(std::string::npos, log.find("Undefined selection is not allowed")) << log;
    }
    else {
        expectRoundTrip(ops, Encoding::e_XML, defaultValue, what + " default", &text);
        documents->push_back({grouping, name, text});
    }
}

}  // namespace
}  // namespace alltypesChecks

// Tables and descriptors are checked for every kind of type and therefore come first. The
// remaining checks create objects through function pointers that `fillTypeOps` sets for records
// alone; for an enumeration or a customized type these are null.
void checkType(TypeCheck check, const char* grouping, const char* name, const TypeOps& ops,
               std::vector<Document>* documents)
{
    using namespace alltypesChecks;
    const std::string qualified = std::string(grouping) + "::" + name;
    if (check == TypeCheck::e_TABLES) {
        expectTable(ops, grouping, name);
        return;
    }
    if (check == TypeCheck::e_DESCRIPTORS) {
        expectTypeDescriptors(ops, qualified.c_str());
        return;
    }
    // The other checks concern values of records alone.
    if (!ops.d_record) {
        return;
    }
    switch (check) {
    case TypeCheck::e_BER_ROUND_TRIP:
        expectRoundTrips(ops, qualified.c_str());
        break;
    case TypeCheck::e_ASN1_READABLE:
        expectAsn1Readable(ops, qualified.c_str());
        break;
    case TypeCheck::e_ALLOCATOR_USE:
        expectAllocatorUse(ops, qualified.c_str());
        break;
    case TypeCheck::e_XML_ROUND_TRIP:
        expectXmlRoundTrips(ops, grouping, name, documents);
        break;
    // Both were handled before the switch; naming them instead of adding a default lets a compiler
    // warn when a new check is missing here.
    case TypeCheck::e_TABLES:
    case TypeCheck::e_DESCRIPTORS:
        break;
    }
}

}  // namespace api_test
