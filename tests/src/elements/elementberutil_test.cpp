// The BER codec of element trees over a small hand-written schema: every
// encoding quoted octet for octet, read by `openssl asn1parse` and decoded
// back to an equal tree; the writing failures with their log lines; the
// reading rules (unknown members, no reset, enumeration positions, date-time
// forms by length); a DATETIME through `SessionUtil::encodeBer` judged by
// Python's `datetime.fromisoformat`.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/common/datetimeutil.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/requests/sessionutil.h"
#include "src/schema/datatype.h"
#include "testing/elementtrees.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::elementBerUtilTest {
namespace {

using berPayloadTestUtil::decodeBerHex;
using berPayloadTestUtil::encodeBerHex;
using berPayloadTestUtil::expectAsn1Parses;
using berPayloadTestUtil::spacedHex;
using testing_support::describe;
using testing_support::ElementSchema;

// The schema (member ids are positions from 1):
//   Color  ENUMERATION of STRING constants RED, GREEN, BLUE
//   Level  ENUMERATION of INT32 constants LOW = 5, HIGH = 9
//   Inner  SEQUENCE { n INT32 }
//   Pick   CHOICE { num INT32, text STRING }
//   Record SEQUENCE { 1 flag BOOL, 2 letter CHAR, 3 count INT32, 4 big INT64,
//            5 ratio FLOAT64, 6 name STRING, 7 when DATETIME, 8 color Color,
//            9 inner Inner, 10 pick Pick, 11 flags BOOL[], 12 numbers INT64[],
//            13 ratios FLOAT32[], 14 names STRING[], 15 days DATE[],
//            16 colors Color[], 17 levels Level[], 18 inners Inner[],
//            19 picks Pick[], 20 at TIME }
//   Nils   SEQUENCE { 1 nil INT32 nillable, 2 nilInner Inner nillable,
//            3 count INT32, 4 names STRING[] }
//   Strict SEQUENCE { 1 must INT32 required, 2 needed Inner required,
//            3 choose Pick required }
//   Raw<type> SEQUENCE { 1 raw <type>[] } for BYTE, BYTEARRAY, DECIMAL and
//            CORRELATION_ID
struct Schema {
    // Types are built from the leaves up, because a composite type takes pointers to the types of
    // its members: Color, Level, Inner and Pick must exist before Record, Nils and Strict refer to
    // them.
    Schema()
    : d_schema(std::make_shared<ElementSchema>())
    {
        ElementSchema& s = *d_schema;
        // Values pair with the constant names by position, so LOW is 5 and HIGH is 9. Passing this
        // list is what makes Level an INT32 enumeration; Color, given names alone, has STRING
        // constants.
        const std::vector<std::int32_t> levels = {5, 9};
        SchemaTypeDefImpl* color = s.enumeration("Color", {"RED", "GREEN", "BLUE"});
        SchemaTypeDefImpl* level = s.enumeration("Level", {"LOW", "HIGH"}, &levels);
        SchemaTypeDefImpl* inner = s.complex("Inner", {{"n", s.simple(DataType::INT32)}});
        SchemaTypeDefImpl* pick = s.complex(
            "Pick", {{"num", s.simple(DataType::INT32)}, {"text", s.simple(DataType::STRING)}},
            DataType::CHOICE);
        // List order sets the member ids, and so the tag octets quoted in the tests: 80 hex plus
        // the id for a primitive member, A0 hex plus the id for a constructed one. Thus `count`
        // (3) is 83, `names` (14) is AE and `at` (20) is 94. Inserting a member anywhere but at
        // the end shifts the later ids and breaks the quoted octets. A third value of true makes
        // the member an array.
        SchemaTypeDefImpl* record = s.complex(
            "Record",
            {{"flag", s.simple(DataType::BOOL)},
             {"letter", s.simple(DataType::CHAR)},
             {"count", s.simple(DataType::INT32)},
             {"big", s.simple(DataType::INT64)},
             {"ratio", s.simple(DataType::FLOAT64)},
             {"name", s.simple(DataType::STRING)},
             {"when", s.simple(DataType::DATETIME)},
             {"color", color},
             {"inner", inner},
             {"pick", pick},
             {"flags", s.simple(DataType::BOOL), true},
             {"numbers", s.simple(DataType::INT64), true},
             {"ratios", s.simple(DataType::FLOAT32), true},
             {"names", s.simple(DataType::STRING), true},
             {"days", s.simple(DataType::DATE), true},
             {"colors", color, true},
             {"levels", level, true},
             {"inners", inner, true},
             {"picks", pick, true},
             {"at", s.simple(DataType::TIME)}});
        // After the array flag come the minimum count, 0 for optional and 1 for required, and then
        // the nillable flag. Strict below uses the minimum of 1.
        SchemaTypeDefImpl* nils =
            s.complex("Nils", {{"nil", s.simple(DataType::INT32), false, 0, true},
                               {"nilInner", inner, false, 0, true},
                               {"count", s.simple(DataType::INT32)},
                               {"names", s.simple(DataType::STRING), true}});
        SchemaTypeDefImpl* strict =
            s.complex("Strict", {{"must", s.simple(DataType::INT32), false, 1},
                                 {"needed", inner, false, 1},
                                 {"choose", pick, false, 1}});
        d_record = s.root("Record", record);
        d_strict = s.root("Strict", strict);
        d_nils = s.root("Nils", nils);
        d_pick = s.root("Pick", pick);
        // Roots that are not sequences exercise a whole element encoded under its own universal
        // tag, with no enclosing 30 80.
        d_name = s.root("Name", s.simple(DataType::STRING));
        d_color = s.root("Color", color);
        d_level = s.root("Level", level);
        d_day = s.root("Day", s.simple(DataType::DATE));
        // An array as the root has no encoding; the writing failures use it.
        d_ints = s.root("Ints", s.simple(DataType::INT32), true);
        // The four roots share the name Raw and differ in the type of their one array member, id
        // 1.
        for (const int datatype :
             {DataType::BYTE, DataType::BYTEARRAY, DataType::DECIMAL, DataType::CORRELATION_ID}) {
            d_raw.push_back(
                s.root("Raw", s.complex("Raw", {{"raw", s.simple(datatype), true}})));
        }
    }

    // Takes a new tree for each use. Decoding adds to what a tree already holds, so a reused one
    // would carry values from one case into the next.
    std::shared_ptr<FieldImpl> make(const SchemaFieldDefImpl* definition) const
    {
        return testing_support::makeRoot(d_schema, definition);
    }

    std::shared_ptr<ElementSchema> d_schema;
    const SchemaFieldDefImpl* d_record;
    const SchemaFieldDefImpl* d_strict;
    const SchemaFieldDefImpl* d_nils;
    const SchemaFieldDefImpl* d_pick;
    const SchemaFieldDefImpl* d_name;
    const SchemaFieldDefImpl* d_color;
    const SchemaFieldDefImpl* d_level;
    const SchemaFieldDefImpl* d_day;
    const SchemaFieldDefImpl* d_ints;
    std::vector<const SchemaFieldDefImpl*> d_raw;  // BYTE, BYTEARRAY, DECIMAL, CORRELATION_ID
};

// Fetches a member by name and creates its child when there is none yet. Calling it without
// setting a value is therefore meaningful: it leaves a child that is present but null or empty,
// which many cases below depend on. The name must belong to the parent's type, since a failed
// EXPECT_EQ does not end the function and callers use the pointer directly.
FieldImpl* sub(FieldImpl* parent, const char* name)
{
    FieldImpl* child = nullptr;
    EXPECT_EQ(0, parent->getElementByString(&child, name)) << name;
    return child;
}

// Appends an element to an array of sequences or choices and returns it to be filled in; arrays of
// simple values append through their setters with `k_APPEND` instead.
FieldImpl* item(FieldImpl* array)
{
    FieldImpl* added = nullptr;
    EXPECT_EQ(0, array->appendElement(&added));
    return added;
}

// Makes the named alternative the selection and returns it still without a value. Encoding fails
// if a simple alternative is left that way.
FieldImpl* select(FieldImpl* choice, const char* name)
{
    FieldImpl* alternative = nullptr;
    EXPECT_EQ(0, choice->setChoice(&alternative, Name(name)));
    return alternative;
}

// A date-time value of the given parts; `offset` in minutes when `withOffset`.
HighPrecisionDatetime when(std::uint8_t parts, int offset = 0)
{
    // The fields below are filled in whatever `parts` says, and `parts` decides which of them
    // count. With `k_DATE | k_OFFSET` and 60 the value is written as 2024-03-05+01:00, and the
    // time set here does not show.
    HighPrecisionDatetime value = DatetimeUtil::emptyValue();
    value.datetime.year = 2024;
    value.datetime.month = 3;
    value.datetime.day = 5;
    value.datetime.hours = 14;
    value.datetime.minutes = 7;
    value.datetime.seconds = 9;
    value.datetime.milliseconds = 123;
    value.datetime.offset = static_cast<std::int16_t>(offset);
    value.datetime.parts = parts;
    return value;
}

constexpr std::uint8_t k_DATE = DatetimeParts::k_DATE;
constexpr std::uint8_t k_DATETIME = DatetimeParts::k_DATE | DatetimeParts::k_TIME;
constexpr std::uint8_t k_OFFSET = DatetimeParts::k_OFFSET;

std::string hexOf(const std::string& text)
{
    return spacedHex(text);
}

// What the encoder logs for `root` (its result in `*rc`).
std::string encoderLog(const FieldImpl& root, int* rc)
{
    // The octets written here are dropped; callers want the messages and the result code.
    foundation::MemOutStreamBuf out;
    foundation::BerEncoder encoder;
    *rc = encoder.encode(&out, root);
    // Copied into a string of its own, because the encoder that holds the messages is destroyed on
    // return.
    return std::string(encoder.loggedMessages());
}

// What the decoder logs reading `hex` into `root` (its result in `*rc`).
std::string decoderLog(FieldImpl* root, const std::string& hex, int* rc)
{
    // Kept in a named variable because the stream buffer is given a pointer and a length; the
    // bytes must stay alive until decoding ends.
    const std::string bytes = testing_support::bytesFromHex(hex);
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    foundation::BerDecoder decoder;
    *rc = decoder.decode(&in, root);
    return std::string(decoder.loggedMessages());
}

// Every row: a tree built on a fresh root of `definition`, the octets
// `SessionUtil::encodeBer` writes for it, and the tree decoding them gives
// (empty: the tree as built).
struct Row {
    const char* d_what;
    // A pointer to a member of Schema, so a row can name its root without holding an instance; the
    // loop resolves it with `schema.*row.d_definition`.
    const SchemaFieldDefImpl* Schema::*d_definition;
    std::function<void(FieldImpl*)> d_build;
    std::string d_hex;
    std::string d_decoded;
};

// In the quoted octets 30 80 opens a sequence of indefinite length and 00 00 closes the innermost
// open one. So the number of trailing 00 00 pairs must match the nesting, which is the first thing
// to check when editing a row.
TEST(ElementBerUtilTest, TreesEncodeToTheQuotedOctetsAndDecodeToEqualTrees)
{
    const Schema schema;
    // Sixteen characters, hence the length octet 10 (hex) in front of it in the rows that use it.
    const std::string feb = hexOf("2024-03-05+01:00");
    const Row k_ROWS[] = {
        {"simple members under their ids", &Schema::d_record,
         [](FieldImpl* r) {
             sub(r, "flag")->setValueBool(true, 0);
             sub(r, "letter")->setValueChar('a', 0);
             // Integers take the fewest octets that keep the sign: -2 is the single octet FE,
             // while 2 to the power 32 on the next line needs five, 01 00 00 00 00.
             sub(r, "count")->setValueInt32(-2, 0);
             sub(r, "big")->setValueInt64(std::int64_t(1) << 32, 0);
             // A REAL in binary form: 80 announces base 2 and a one-octet exponent, 00 is the
             // exponent and 01 the mantissa, giving 1 times 2 to the power 0.
             sub(r, "ratio")->setValueFloat64(1.0, 0);
             sub(r, "name")->setValueString("ab", 0);
         },
         "30 80 81 01 01 82 01 61 83 01 FE 84 05 01 00 00 00 00 85 03 80 00 01 86 02 61 62 "
         "00 00",
         ""},
        {"enumeration by position, sequence, choice", &Schema::d_record,
         [](FieldImpl* r) {
             // For STRING constants the integer is the position from 0, so 2 is BLUE and is
             // written as 88 01 02.
             sub(r, "color")->setEnumerationInt(2);
             sub(sub(r, "inner"), "n")->setValueInt32(7, 0);
             // A choice gets an extra layer: the member's AA 80 holds A0 80, and the selected
             // alternative sits inside that under its own id, here 82 for `text`. Three 00 00
             // pairs then close A0, AA and the record.
             select(sub(r, "pick"), "text")->setValueString("x", 0);
         },
         "30 80 88 01 02 A9 80 81 01 07 00 00 AA 80 A0 80 82 01 78 00 00 00 00 00 00", ""},
        {"array values under their universal tags", &Schema::d_record,
         [](FieldImpl* r) {
             FieldImpl* flags = sub(r, "flags");
             // The second value is left as `resize` made it and is written as false, 01 01 00.
             flags->resize(2);
             flags->setValueBool(true, 0);
             sub(r, "numbers")->setValueInt64(1, FieldImpl::k_APPEND);
             sub(r, "ratios")->setValueFloat32(1.0f, FieldImpl::k_APPEND);
             sub(r, "names")->setValueString("a", FieldImpl::k_APPEND);
             sub(r, "days")->setValueDatetime(when(k_DATE | k_OFFSET, 60), FieldImpl::k_APPEND);
             FieldImpl* colors = sub(r, "colors");
             // Enumeration values are set by index here, so the slots have to exist first.
             // Positions 1 and 0 become 0A 01 01 and 0A 01 00.
             colors->resize(2);
             colors->setEnumerationInt(1, 0);
             colors->setEnumerationInt(0, 1);
             FieldImpl* levels = sub(r, "levels");
             levels->resize(1);
             // For INT32 constants the integer is the constant's value, not its position. Inside
             // an array it is written as INTEGER, 02 01 09, whereas a whole Level element is
             // ENUMERATED, 0A 01 09.
             levels->setEnumerationInt(9, 0);
             sub(item(sub(r, "inners")), "n")->setValueInt32(1, 0);
             // As an array element the choice starts with the universal 30 80, and the A0 80 layer
             // follows inside it as it does for a member.
             select(item(sub(r, "picks")), "num")->setValueInt32(3, 0);
         },
         "30 80 AB 80 01 01 01 01 01 00 00 00 AC 80 02 01 01 00 00 AD 80 09 03 80 00 01 00 00 "
         "AE 80 0C 01 61 00 00 AF 80 1A 10 " +
             feb +
             " 00 00 B0 80 0A 01 01 0A 01 00 00 00 B1 80 02 01 09 00 00 "
             "B2 80 30 80 81 01 01 00 00 00 00 B3 80 30 80 A0 80 81 01 03 00 00 00 00 00 00 "
             "00 00",
         ""},
        {"null optional members are left out, null nillables are empty", &Schema::d_nils,
         [](FieldImpl* r) {
             // Children are created without values. `count` is optional and vanishes from the
             // output, `nil` becomes the empty wrapper A1 80 00 00, and `nilInner`, never touched,
             // is written as an empty wrapper too. `names` has no child and is left out.
             sub(r, "count");
             sub(r, "nil");
         },
         "30 80 A1 80 00 00 A2 80 00 00 00 00", "Nils"},
        {"nillables holding values, an empty array", &Schema::d_nils,
         [](FieldImpl* r) {
             // A nillable value sits inside the member's wrapper under context tag 0: A1 80, then
             // 80 01 04, then 00 00. The sequence `nilInner` uses the constructed form, A0 80.
             sub(r, "nil")->setValueInt32(4, 0);
             sub(sub(r, "nilInner"), "n")->setValueInt32(1, 0);
             // An array child with no values is still written, as A4 80 00 00, under the default
             // encoder options.
             sub(r, "names");
         },
         "30 80 A1 80 80 01 04 00 00 A2 80 A0 80 81 01 01 00 00 00 00 A4 80 00 00 00 00", ""},
        {"required members, an unselected choice", &Schema::d_strict,
         [](FieldImpl* r) {
             sub(r, "must")->setValueInt32(1, 0);
             // For a required sequence or choice a child is enough, even with nothing in it:
             // `needed` gives A2 80 00 00 and the unselected `choose` gives A3 80 A0 80 00 00 00
             // 00. A required simple member must also have a value.
             sub(r, "needed");
             sub(r, "choose");
         },
         "30 80 81 01 01 A2 80 00 00 A3 80 A0 80 00 00 00 00 00 00", ""},
        {"whole choice", &Schema::d_pick,
         [](FieldImpl* r) { select(r, "num")->setValueInt32(-1, 0); },
         "30 80 A0 80 81 01 FF 00 00 00 00", ""},
        {"whole string", &Schema::d_name, [](FieldImpl* r) { r->setValueString("x", 0); },
         "0C 01 78", ""},
        {"whole enumeration of STRING constants", &Schema::d_color,
         [](FieldImpl* r) { r->setEnumerationInt(2); }, "0A 01 02", ""},
        {"whole enumeration of INT32 constants", &Schema::d_level,
         [](FieldImpl* r) { r->setEnumerationInt(9); }, "0A 01 09", ""},
        {"whole date", &Schema::d_day,
         [](FieldImpl* r) { r->setValueDatetime(when(k_DATE | k_OFFSET, 60), 0); },
         "1A 10 " + feb, ""},
    };
    for (const Row& row : k_ROWS) {
        SCOPED_TRACE(row.d_what);
        const std::shared_ptr<FieldImpl> tree = schema.make(schema.*row.d_definition);
        row.d_build(tree.get());
        const std::string hex = encodeBerHex(*tree);
        EXPECT_EQ(row.d_hex, hex);
        // An outside parser checks the structure, so an error shared by this encoder and decoder
        // cannot pass unnoticed on that point.
        expectAsn1Parses(hex);

        // Decoded into a separate empty tree, so whatever it holds came from the octets.
        const std::shared_ptr<FieldImpl> decoded = schema.make(schema.*row.d_definition);
        EXPECT_EQ(0, decodeBerHex(decoded.get(), hex));
        EXPECT_EQ(row.d_decoded.empty() ? describe(*tree) : row.d_decoded, describe(*decoded));
    }
}

TEST(ElementBerUtilTest, BinaryDatesAndEmptyArraysFollowTheEncoderOptions)
{
    const Schema schema;
    const std::shared_ptr<FieldImpl> day = schema.make(schema.d_day);
    day->setValueDatetime(when(k_DATE | k_OFFSET, 60), 0);
    // Declared before the encoder, which is handed a pointer to it, so that it outlives the
    // encoder.
    foundation::BerEncoderOptions options;
    options.setEncodeDateAndTimeTypesAsBinary(true);
    foundation::BerEncoder encoder(&options);
    foundation::MemOutStreamBuf out;
    ASSERT_EQ(0, encoder.encode(&out, *day));
    const std::string bytes(out.data(), out.length());
    // OCTET STRING; 4 or 5 content octets: the binary form with offset.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(0x04, bytes[0]);
    // Both lengths are accepted, so the test fixes the tag and the round trip but not the exact
    // binary layout.
    EXPECT_TRUE(bytes[1] == 4 || bytes[1] == 5) << hexOf(bytes);
    const std::shared_ptr<FieldImpl> decoded = schema.make(schema.d_day);
    // Nothing tells the reader about the option; it has to recognise the binary form from the
    // input itself.
    EXPECT_EQ(0, decodeBerHex(decoded.get(), hexOf(bytes)));
    EXPECT_EQ(describe(*day), describe(*decoded));

    const std::shared_ptr<FieldImpl> record = schema.make(schema.d_record);
    sub(record.get(), "names");
    // Changed after the encoder was built, and expected to take effect in its next `encode`. With
    // the default setting the empty `names` would add AE 80 00 00 to the result.
    options.setEncodeEmptyArrays(false);
    foundation::MemOutStreamBuf empty;
    ASSERT_EQ(0, encoder.encode(&empty, *record));
    EXPECT_EQ("30 80 00 00", hexOf(std::string(empty.data(), empty.length())));
}

// Messages run from the innermost failing element outwards, one line per level, with the depth
// counted from 1 at the root. CTX-n is the member id.
TEST(ElementBerUtilTest, WritingFailuresNameTheMember)
{
    const Schema schema;
    // The closing line of a failure inside a root sequence, as the error passes out through depth
    // 1.
    const std::string top = "ERROR: depth=1 tag=(UNV-SEQUENCE)\n";
    const struct {
        const char* d_what;
        const SchemaFieldDefImpl* Schema::*d_definition;
        std::function<void(FieldImpl*)> d_build;
        std::string d_log;
    } k_CASES[] = {
        {"required member without a child", &Schema::d_strict,
         [](FieldImpl* r) {
             // The other required members are given children, so that `must` is the sole cause of
             // the failure.
             sub(r, "needed");
             sub(r, "choose");
         },
         "ERROR: depth=2 tag=(CTX-1) name=must\n" + top},
        {"required simple member without a value", &Schema::d_strict,
         [](FieldImpl* r) {
             // Now the child exists but holds no value; the log is the same as for a missing
             // child.
             sub(r, "must");
             sub(r, "needed");
             sub(r, "choose");
         },
         "ERROR: depth=2 tag=(CTX-1) name=must\n" + top},
        {"required sequence member without a child", &Schema::d_strict,
         [](FieldImpl* r) {
             // `must` needs a value here, otherwise writing would stop at id 1 and never reach
             // `needed`.
             sub(r, "must")->setValueInt32(1, 0);
             sub(r, "choose");
         },
         "ERROR: depth=2 tag=(CTX-2) name=needed\n" + top},
        {"a whole array", &Schema::d_ints,
         [](FieldImpl* r) { r->setValueInt32(1, FieldImpl::k_APPEND); }, top},
        {"a simple element without a value", &Schema::d_name, [](FieldImpl*) {},
         "ERROR: depth=1 tag=(UNV-UTF8_STRING)\n"},
        {"a selection without a value, inside a member", &Schema::d_strict,
         [](FieldImpl* r) {
             sub(r, "must")->setValueInt32(1, 0);
             sub(r, "needed");
             // The failure starts in `text`, the second alternative (CTX-2) at depth 3, and is
             // then reported again for `choose` at depth 2 and the root at depth 1.
             select(sub(r, "choose"), "text");
         },
         "ERROR: depth=3 tag=(CTX-2) name=text\nERROR: depth=2 tag=(CTX-3) name=choose\n" + top},
    };
    for (const auto& entry : k_CASES) {
        SCOPED_TRACE(entry.d_what);
        const std::shared_ptr<FieldImpl> tree = schema.make(schema.*entry.d_definition);
        entry.d_build(tree.get());
        int rc = 0;
        EXPECT_EQ(entry.d_log, encoderLog(*tree, &rc));
        EXPECT_NE(0, rc);
        berPayloadTestUtil::PayloadBlob payload;
        // The encoder is held to a nonzero result, but the session function has to turn it into
        // this particular code.
        EXPECT_EQ(SessionUtil::k_BER_FAILURE, SessionUtil::encodeBer(&payload.blob(), *tree));
    }

    // Arrays of the types without a BER form are refused, even empty, and
    // so is reading a value into one.
    for (const SchemaFieldDefImpl* definition : schema.d_raw) {
        // Traced by datatype name, because the four roots are all called Raw.
        SCOPED_TRACE(dataTypeName(definition->typeDefinition()->elementDefinitionAt(0)
                                      ->typeDefinition()
                                      ->datatype()));
        const std::shared_ptr<FieldImpl> tree = schema.make(definition);
        // Creates the array and adds nothing to it. Empty arrays are written by default, so the
        // encoder still reaches the type and refuses it.
        sub(tree.get(), "raw");
        int rc = 0;
        EXPECT_EQ("ERROR: depth=2 tag=(CTX-1) name=raw\n" + top, encoderLog(*tree, &rc));
        EXPECT_NE(0, rc);

        const std::shared_ptr<FieldImpl> empty = schema.make(definition);
        // Reading is more lenient than writing: the wrapper A1 80 00 00 holds no value to convert,
        // so it succeeds without a message. The next input puts 02 01 01 inside it and fails.
        EXPECT_EQ("", decoderLog(empty.get(), "30 80 A1 80 00 00 00 00", &rc));
        EXPECT_EQ(0, rc);
        const std::shared_ptr<FieldImpl> read = schema.make(definition);
        EXPECT_NE(std::string::npos,
                  decoderLog(read.get(), "30 80 A1 80 02 01 01 00 00 00 00", &rc)
                      .find("ERROR: Error in decoding array element"));
        EXPECT_NE(0, rc);
    }
}

// Ids come from the tags: 99 is id 25 and B8 is id 24, both beyond Record's 20 members, and the
// second shows that nested content is skipped as well. Color positions run from 0 to 2, so 3 and 5
// are out of range, and Level knows the values 5 and 9, so 7 is unknown.
TEST(ElementBerUtilTest, ReadingRules)
{
    const Schema schema;
    const struct {
        const char* d_what;
        // Runs on the tree before decoding, to show what survives it.
        std::function<void(FieldImpl*)> d_before;
        std::string d_hex;
        // Compared as zero or nonzero; the 2 in the failing rows is not checked as an exact value.
        int d_rc;
        std::string d_tree;     // when it succeeds
        std::string d_error;    // the first logged line when it fails
        bool d_converting;      // whether "Error converting enumeration value" is logged
    } k_CASES[] = {
        {"unknown ids are skipped", [](FieldImpl*) {},
         "30 80 99 01 00 83 01 05 B8 80 80 01 01 00 00 00 00", 0, "Record{count=5}", "", false},
        {"members in any order", [](FieldImpl*) {},
         "30 80 88 01 01 81 01 00 00 00", 0, "Record{color=GREEN flag=false}", "", false},
        {"no reset: values kept, arrays appended", [](FieldImpl* r) {
             // `count` is absent from the input and keeps its 1. `names` and `inners` are present,
             // and the values read go after the existing ones, giving [a,b] and n=1 followed by
             // n=2.
             sub(r, "count")->setValueInt32(1, 0);
             sub(r, "names")->setValueString("a", FieldImpl::k_APPEND);
             sub(item(sub(r, "inners")), "n")->setValueInt32(1, 0);
         },
         "30 80 AE 80 0C 01 62 00 00 B2 80 30 80 81 01 02 00 00 00 00 00 00", 0,
         "Record{count=1 names=[a,b] inners=[inners{n=1},inners{n=2}]}", "", false},
        {"STRING-constant position past the end", [](FieldImpl*) {}, "30 80 88 01 03 00 00", 2,
         "", "ERROR: Error converting enumeration value", true},
        {"STRING-constant array value past the end", [](FieldImpl*) {},
         "30 80 B0 80 0A 01 05 00 00 00 00", 2, "", "ERROR: Error converting enumeration value",
         true},
        {"INT32-constant array value unknown: the array's text alone", [](FieldImpl*) {},
         "30 80 B1 80 02 01 07 00 00 00 00", 2, "", "ERROR: Error in decoding array element",
         false},
        {"INT32-constant array value as ENUMERATED", [](FieldImpl*) {},
         "30 80 B1 80 0A 01 09 00 00 00 00", 2, "", "ERROR: Unexpected tag number", false},
        {"an unknown selection leaves the choice unselected", [](FieldImpl*) {},
         "30 80 AA 80 A0 80 87 01 01 00 00 00 00 00 00", 0, "Record{pick}", "", false},
        {"a whole element of another tag", [](FieldImpl*) {}, "31 80 00 00", 2, "",
         "ERROR: Unexpected tag number", false},
    };
    for (const auto& entry : k_CASES) {
        SCOPED_TRACE(entry.d_what);
        const std::shared_ptr<FieldImpl> tree = schema.make(schema.d_record);
        entry.d_before(tree.get());
        int rc = 0;
        const std::string log = decoderLog(tree.get(), entry.d_hex, &rc);
        if (entry.d_rc == 0) {
            EXPECT_EQ(0, rc) << log;
            EXPECT_EQ(entry.d_tree, describe(*tree));
        }
        else {
            EXPECT_NE(0, rc);
            // Position 0 ties the expected text to the start of the log, so the order of the
            // messages is tested too.
            EXPECT_EQ(0u, log.find(entry.d_error)) << log;
            // Checked separately because the text may come anywhere in the log. It tells a
            // STRING-constant failure from an INT32 one, which logs the array message without it.
            EXPECT_EQ(entry.d_converting,
                      log.find("Error converting enumeration value") != std::string::npos)
                << log;
        }
    }
}

// The failing inputs each break one rule of the wrapper: 81 is primitive where a constructed tag
// is needed, an inner 81 has number 1 instead of 0, and an inner 40 has the application class
// instead of context.
TEST(ElementBerUtilTest, NillableMembersAreReadWrapped)
{
    const Schema schema;
    const struct {
        const char* d_hex;
        const char* d_tree;   // when it succeeds
        const char* d_error;  // the first logged line when it fails
    } k_CASES[] = {
        {"30 80 A1 80 00 00 00 00", "Nils", ""},
        {"30 80 A1 80 80 01 04 00 00 00 00", "Nils{nil=4}", ""},
        {"30 80 81 01 04 00 00", "", "ERROR: Expected CONSTRUCTED tag type for nullable"},
        {"30 80 A1 80 81 01 04 00 00 00 00", "",
         "ERROR: Expected 0 as tag number for inner nillable"},
        {"30 80 A1 80 40 01 04 00 00 00 00", "",
         "ERROR: Expected CONTEXT tag class for inner nillable"},
    };
    for (const auto& entry : k_CASES) {
        SCOPED_TRACE(entry.d_hex);
        const std::shared_ptr<FieldImpl> tree = schema.make(schema.d_nils);
        int rc = 0;
        const std::string log = decoderLog(tree.get(), entry.d_hex, &rc);
        // An empty `d_tree` marks a case that must fail.
        if (*entry.d_tree) {
            EXPECT_EQ(0, rc) << log;
            EXPECT_EQ(entry.d_tree, describe(*tree));
        }
        else {
            EXPECT_NE(0, rc);
            EXPECT_EQ(0u, log.find(entry.d_error)) << log;
        }
    }
}

TEST(ElementBerUtilTest, DateTimeFormsAreChosenByLength)
{
    const Schema schema;
    // Member 7 is a DATETIME, 15 an array of DATE, 20 a TIME; `parts`,
    // `offset`, day and hours of the value read.
    const struct {
        // Holds the member's octets alone; the loop adds the record's 30 80 and 00 00. The length
        // octet has to equal the text length, for example 17 hex for the 23 characters of
        // 2024-03-05T14:07:09.123.
        std::string d_hex;
        const char* d_member;
        // A bit set: 07 for the date, 08 for the offset and F0 for the time. So F7 is a date and
        // time without offset, and 0F is a date with one.
        std::uint8_t d_parts;
        // In minutes with the sign of the zone: -02:30 gives -(2 * 60 + 30) = -150.
        int d_offset;
        // Stays at 1 for the TIME member, whose text carries no date.
        int d_day;
        // Shows whether the zone was kept or applied. At 29 characters 14:07:09.123+01:00 keeps
        // hour 14 with offset 60; at 25 characters 14:07:09+01:00 becomes hour 13 with no offset
        // part.
        int d_hours;
    } k_CASES[] = {
        {"87 17 " + hexOf("2024-03-05T14:07:09.123"), "when", 0xF7, 0, 5, 14},
        // Without-offset lengths: a zone moves the value to UTC.
        {"87 1D " + hexOf("2024-03-05T14:07:09.123+01:00"), "when", 0xFF, 60, 5, 14},
        {"87 18 " + hexOf("2024-03-05T14:07:09.123Z"), "when", 0xF7, 0, 5, 14},
        {"87 19 " + hexOf("2024-03-05T14:07:09+01:00"), "when", 0xF7, 0, 5, 13},
        {"87 20 " + hexOf("2024-03-05T14:07:09.123000+00:00"), "when", 0xFF, 0, 5, 14},
        {"AF 80 1A 0A " + hexOf("2024-03-05") + " 00 00", "days", 0x07, 0, 5, 0},
        {"AF 80 1A 10 " + hexOf("2024-03-05-02:30") + " 00 00", "days", 0x0F, -150, 5, 0},
        {"94 08 " + hexOf("14:07:09"), "at", 0xF0, 0, 1, 14},
        {"94 12 " + hexOf("14:07:09.123+01:00"), "at", 0xF8, 60, 1, 14},
    };
    for (const auto& entry : k_CASES) {
        SCOPED_TRACE(entry.d_hex);
        const std::shared_ptr<FieldImpl> tree = schema.make(schema.d_record);
        ASSERT_EQ(0, decodeBerHex(tree.get(), "30 80 " + entry.d_hex + " 00 00"));
        FieldImpl* member = nullptr;
        // Looks the member up without creating it, unlike `sub`, so a member the decoder failed to
        // set is caught here.
        ASSERT_EQ(0, tree->findExistingElement(&member, Name(entry.d_member)));
        ASSERT_EQ(1u, member->numValues());
        const ApiDatetime& value = member->datetimeValueAt(0)->datetime;
        EXPECT_EQ(entry.d_parts, value.parts);
        EXPECT_EQ(entry.d_offset, value.offset);
        EXPECT_EQ(entry.d_day, value.day);
        EXPECT_EQ(entry.d_hours, value.hours);
    }
}

TEST(ElementBerUtilTest, SessionUtilWritesDatetimesWithSixDigitsAndAnOffset)
{
    const Schema schema;
    const std::shared_ptr<FieldImpl> tree = schema.make(schema.d_record);
    // The value has milliseconds and no offset part, yet the text gains three more fraction digits
    // and +00:00, which makes 32 characters, the length octet 20 (hex).
    sub(tree.get(), "when")->setValueDatetime(when(k_DATETIME), 0);
    const std::string text = "2024-03-05T14:07:09.123000+00:00";
    const std::string hex = encodeBerHex(*tree);
    EXPECT_EQ("30 80 87 20 " + hexOf(text) + " 00 00", hex);
    expectAsn1Parses(hex);
    std::string judged;
    // Python parses the text and prints it again, so an equal result with a zero offset shows that
    // the form is valid ISO 8601 and means UTC.
    ASSERT_TRUE(testing_support::runPython(
        "import datetime\n"
        "v = datetime.datetime.fromisoformat('" + text + "')\n"
        "print(v.isoformat(), v.utcoffset().total_seconds())\n",
        &judged));
    EXPECT_EQ("2024-03-05T14:07:09.123000+00:00 0.0\n", judged);

    // Read back, the offset came: the value gains the offset part.
    const std::shared_ptr<FieldImpl> decoded = schema.make(schema.d_record);
    ASSERT_EQ(0, decodeBerHex(decoded.get(), hex));
    FieldImpl* member = nullptr;
    ASSERT_EQ(0, decoded->findExistingElement(&member, Name("when")));
    const HighPrecisionDatetime& value = *member->datetimeValueAt(0);
    // The decoded value differs from the original by the offset part, so the fields are checked
    // one by one instead of comparing descriptions.
    EXPECT_EQ(k_DATETIME | k_OFFSET, value.datetime.parts);
    EXPECT_EQ(123, value.datetime.milliseconds);
    // The digits .123000 are used up by 123 milliseconds, leaving no remainder for this field.
    EXPECT_EQ(0u, value.picoseconds);
}

}  // namespace
}  // namespace qvlink::elementBerUtilTest
