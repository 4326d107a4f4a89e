// The exported functions of schema element and type definitions: what they
// read, the user data, element lookups, and the indented print with its
// writer call, nested blocks, enumerations, wide indentation and types
// that contain themselves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink::schemaDefinitionFunctionsTest {
namespace {

// The maximum count that stands for no limit: the print writes it as "unbounded", and the exported
// maxValues function reports it as a size_t with all bits set.
constexpr std::uint64_t k_UNBOUNDED = SchemaFieldDefImpl::k_UNBOUNDED;

// The handle is the element's own address under the C type, so nothing is allocated or owned and
// the element must outlive the handle. The cast drops const because the C functions take a
// non-const handle; setUserData really does write through it.
qvlink_SchemaElementDefinition* handleOf(const SchemaFieldDefImpl* element)
{
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(
        const_cast<SchemaFieldDefImpl*>(element));
}

// The same for a type. With both overloads an expectation can compare handle with handle, so a
// lookup is checked for returning the very object and not one equal to it.
qvlink_SchemaTypeDefinition* handleOf(const SchemaTypeDefImpl* type)
{
    return reinterpret_cast<qvlink_SchemaTypeDefinition*>(const_cast<SchemaTypeDefImpl*>(type));
}

// What a writer received: each call's text.
struct Written {
    // One string per call rather than one joined text, so that the helpers below can also check
    // how often the writer was called.
    std::vector<std::string> calls;
};

// The writer handed to the print functions. `stream` must be the Written whose address went in
// beside it, and the text is taken by `length`, not up to a terminator.
int recordCall(const char* data, int length, void* stream)
{
    static_cast<Written*>(stream)->calls.emplace_back(data, std::size_t(length));
    // Non-zero on purpose: the helpers still expect the print to return 0, which shows that the
    // writer's result is not passed on.
    return -7;  // ignored
}

// Prints through the exported function and returns the text, checking on the way that the print
// succeeds and hands over its whole output in a single writer call.
std::string printElement(const SchemaFieldDefImpl& element, int level, int spacesPerLevel)
{
    Written written;
    EXPECT_EQ(qvlink_SchemaElementDefinition_print(handleOf(&element), &recordCall, &written,
                                                   level, spacesPerLevel),
              0);
    EXPECT_EQ(written.calls.size(), 1u);
    // EXPECT_EQ does not stop the function, and front() on an empty vector is undefined, so a
    // print that never called the writer gives an empty text here and fails in the caller's
    // comparison.
    return written.calls.empty() ? std::string() : written.calls.front();
}

// The counterpart of printElement for a type definition, with the same checks on the result and
// the number of calls.
std::string printType(const SchemaTypeDefImpl& type, int level, int spacesPerLevel)
{
    Written written;
    EXPECT_EQ(qvlink_SchemaTypeDefinition_print(handleOf(&type), &recordCall, &written, level,
                                                spacesPerLevel),
              0);
    EXPECT_EQ(written.calls.size(), 1u);
    return written.calls.empty() ? std::string() : written.calls.front();
}

// `blanks` blanks, the text and a line feed.
std::string line(int blanks, const std::string& text)
{
    // `blanks` must not be negative, since the cast would turn it into a huge count. For example,
    // line(2, "X") is two blanks, X and a line feed.
    return std::string(std::size_t(blanks), ' ') + text + "\n";
}

// Makes an element with status 0 and without alternate names. It keeps a plain pointer to `type`,
// which must outlive it. The default id of 1 serves elements that stand alone or are the only one
// of their type; types with two elements pass 1 and 2.
std::shared_ptr<SchemaFieldDefImpl> element(const char* name, SchemaTypeDefImpl* type,
                                            const char* description, std::uint64_t minValues,
                                            std::uint64_t maxValues, int id = 1)
{
    return std::make_shared<SchemaFieldDefImpl>(Name(name), id, 0, type, description, minValues,
                                                maxValues, 0, false, nullptr, nullptr);
}

// ASSERT_EQ leaves only this function, so after a refused element the calling test goes on with an
// incomplete type; the failure message carries the error text.
void add(SchemaTypeDefImpl* type, const std::shared_ptr<SchemaFieldDefImpl>& element)
{
    std::string error;
    ASSERT_EQ(type->addElementDefinition(element, &error), 0) << error;
}

// One element in several layouts, so that the differences come from the level and the spaces per
// level alone.
TEST(SchemaElementPrint, ThePriceExample)
{
    SchemaTypeDefImpl float64(DataType::FLOAT64, Name("Float64"), "Float64", 0);
    const auto price = element("price", &float64, "the last price", 0, 1);

    // At the outermost level the closing brace is followed by a blank and then the line feed; the
    // braces of nested blocks, tested further down, have no such blank.
    EXPECT_EQ(printElement(*price, 0, 4),
              "ELEMENT price {\n"
              "    DESCRIPTION the last price\n"
              "    MIN VALUES 0\n"
              "    MAX VALUES 1\n"
              "    TYPE FLOAT64\n"
              "} \n");
    // With no spaces per level the line feeds give way to single blanks, and the text ends in one
    // blank without a line feed.
    const std::string oneLine =
        "ELEMENT price { DESCRIPTION the last price MIN VALUES 0 MAX VALUES 1 TYPE FLOAT64 } ";
    EXPECT_EQ(printElement(*price, 0, 0), oneLine);
    // The level has no effect in the one-line form, and a negative number of spaces, as in the
    // next check, is taken like 0.
    EXPECT_EQ(printElement(*price, 3, 0), oneLine);
    EXPECT_EQ(printElement(*price, 3, -2), oneLine);
    // The indentation is level times spaces: 2 * 3 = 6 blanks for the opening and closing lines,
    // and 3 * 3 = 9 for the lines one level deeper.
    EXPECT_EQ(printElement(*price, 2, 3),
              line(6, "ELEMENT price {") + line(9, "DESCRIPTION the last price") +
                  line(9, "MIN VALUES 0") + line(9, "MAX VALUES 1") + line(9, "TYPE FLOAT64") +
                  std::string(6, ' ') + "} \n");
}

// The " [] " mark follows the maximum count and not the data type: counts of 0 and 1 print without
// it, while 2, 9 and unbounded print with it, as the two DECIMAL rows show side by side.
TEST(SchemaElementPrint, ValueCountsAndTypeLinesBySimpleDataType)
{
    struct Case {
        int datatype;
        std::uint64_t maxValues;
        const char* maxLine;
        const char* typeLine;  // without its indentation
    };
    // The last row has a maximum beyond 32 bits, which would come out as another number if the
    // count were narrowed on its way to the text.
    const Case cases[] = {
        {DataType::BOOL, 1, "MAX VALUES 1", "TYPE BOOL"},
        {DataType::STRING, k_UNBOUNDED, "MAX VALUES unbounded", "TYPE STRING [] "},
        {DataType::INT32, 2, "MAX VALUES 2", "TYPE INT32 [] "},
        {DataType::DATETIME, 0, "MAX VALUES 0", "TYPE DATETIME"},
        {DataType::DECIMAL, 1, "MAX VALUES 1", "TYPE DECIMAL"},
        {DataType::DECIMAL, 9, "MAX VALUES 9", "TYPE DECIMAL [] "},
        {DataType::CORRELATION_ID, 1, "MAX VALUES 1", "TYPE CORRELATION_ID"},
        {DataType::BYTEARRAY, 1, "MAX VALUES 1", "TYPE BYTEARRAY"},
        // A code without a name leaves its indentation alone on the line.
        {99, 5, "MAX VALUES 5", ""},
        {0, 1, "MAX VALUES 1", ""},
        {DataType::INT64, 5000000000ull, "MAX VALUES 5000000000", "TYPE INT64 [] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeLine);
        SchemaTypeDefImpl type(c.datatype, Name("T"), "", 0);
        const auto values = element("values", &type, "d", 7, c.maxValues);
        // Level 1 with 2 spaces puts the element at 2 blanks and its lines at 4. For a code
        // without a name, line(4, "") expects four blanks and a line feed, with no " [] " even at
        // a maximum of 5.
        EXPECT_EQ(printElement(*values, 1, 2),
                  line(2, "ELEMENT values {") + line(4, "DESCRIPTION d") +
                      line(4, "MIN VALUES 7") + line(4, c.maxLine) + line(4, c.typeLine) +
                      "  } \n");
    }
}

// Quote (SEQUENCE): price (Float64), sizes (Int32, unbounded); Either
// (CHOICE): quote (Quote), text (String).
struct NestedTypes {
    SchemaTypeDefImpl float64{DataType::FLOAT64, Name("Float64"), "Float64", 0};
    SchemaTypeDefImpl int32{DataType::INT32, Name("Int32"), "Int32", 0};
    SchemaTypeDefImpl string{DataType::STRING, Name("String"), "String", 0};
    SchemaTypeDefImpl quote{DataType::SEQUENCE, Name("Quote"), "a quote", 0};
    SchemaTypeDefImpl either{DataType::CHOICE, Name("Either"), "one of two", 0};

    // The elements point at sibling members of this object, so it has to stay alive and in place
    // while they are used. The order of the add calls sets the indices: in `quote`, price is 0 and
    // sizes is 1.
    NestedTypes()
    {
        add(&quote, element("price", &float64, "p", 0, 1, 1));
        add(&quote, element("sizes", &int32, "s", 0, k_UNBOUNDED, 2));
        add(&either, element("quote", &quote, "q", 1, 1, 1));
        add(&either, element("text", &string, "t", 1, 1, 2));
    }
};

TEST(SchemaElementPrint, ComplexTypesOpenABlockOneLevelDeeper)
{
    NestedTypes types;
    const auto quote = element("quote", &types.quote, "q", 1, 1);
    // The element's own lines are at level 1, the type's description and elements at level 2, and
    // the lines of those elements at level 3. Simple types end at their TYPE line, while the
    // sequence opens a block closed by a brace at the level of its TYPE line.
    EXPECT_EQ(printElement(*quote, 0, 2),
              "ELEMENT quote {\n"
              "  DESCRIPTION q\n"
              "  MIN VALUES 1\n"
              "  MAX VALUES 1\n"
              "  TYPE Quote (SEQUENCE) {\n"
              "    DESCRIPTION a quote\n"
              "    ELEMENT price {\n"
              "      DESCRIPTION p\n"
              "      MIN VALUES 0\n"
              "      MAX VALUES 1\n"
              "      TYPE FLOAT64\n"
              "    }\n"
              "    ELEMENT sizes {\n"
              "      DESCRIPTION s\n"
              "      MIN VALUES 0\n"
              "      MAX VALUES unbounded\n"
              "      TYPE INT32 [] \n"
              "    }\n"
              "  }\n"
              "} \n");

    // An array of a choice: " [] {" after the " (CHOICE) " piece.
    const auto choices = element("choices", &types.either, "c", 0, 3);
    // With one space per level the number of leading blanks is the level itself, which makes the
    // depths in the searched pieces easy to read.
    const std::string printed = printElement(*choices, 0, 1);
    EXPECT_NE(printed.find("\n TYPE Either (CHOICE)  [] {\n  DESCRIPTION one of two\n"
                           "  ELEMENT quote {\n   DESCRIPTION q\n"),
              std::string::npos)
        << printed;
    // A complex type inside another opens its block by the same rule: the TYPE line of the choice
    // is at level 1, its quote element at 2, that element's TYPE line at 3 and the body of Quote
    // at 4.
    EXPECT_NE(printed.find("\n   TYPE Quote (SEQUENCE) {\n    DESCRIPTION a quote\n"),
              std::string::npos)
        << printed;

    // On one line the pieces follow each other with single blanks.
    EXPECT_EQ(printElement(*element("only", &types.quote, "o", 1, 1), 5, 0),
              "ELEMENT only { DESCRIPTION o MIN VALUES 1 MAX VALUES 1 TYPE Quote (SEQUENCE) { "
              "DESCRIPTION a quote ELEMENT price { DESCRIPTION p MIN VALUES 0 MAX VALUES 1 TYPE "
              "FLOAT64 } ELEMENT sizes { DESCRIPTION s MIN VALUES 0 MAX VALUES unbounded TYPE "
              "INT32 []  } } } ");
}

// An enumeration's body holds its description and then a second block, headed by the type's name
// and the data type of the constants, with one constant name on each line.
TEST(SchemaElementPrint, EnumerationsListTheirConstants)
{
    // No data type is given for the constants, and the header printed below then says INT32.
    SchemaTypeDefImpl side(DataType::ENUMERATION, Name("Side"), "bid or ask", 0);
    ASSERT_EQ(side.enumeration()->add(ConstantImpl(Name("BID"), "", std::int32_t(1), 0)), 0);
    ASSERT_EQ(side.enumeration()->add(ConstantImpl(Name("ASK"), "", std::int32_t(2), 0)), 0);
    const auto sideElement = element("side", &side, "d", 1, 1);

    // Level 1 with 4 spaces gives 4 blanks for the element, 8 for its TYPE line, 12 for the type's
    // body and 16 for the constants. Unlike "Quote (SEQUENCE)", there is no blank between the name
    // and "(ENUMERATION)".
    EXPECT_EQ(printElement(*sideElement, 1, 4),
              line(4, "ELEMENT side {") + line(8, "DESCRIPTION d") + line(8, "MIN VALUES 1") +
                  line(8, "MAX VALUES 1") + line(8, "TYPE Side(ENUMERATION) {") +
                  line(12, "DESCRIPTION bid or ask") + line(12, "Side(INT32) {") +
                  line(16, "BID") + line(16, "ASK") + line(12, "}") + line(8, "}") +
                  "    } \n");

    // The type's own print at level 0: constants without indentation.
    EXPECT_EQ(printType(side, 0, 4), "DESCRIPTION bid or ask\nSide(INT32) {\nBID\nASK\n}\n");
    // From level 1 on the constants are one level deeper than their header, here 8 blanks against
    // 4. Level 0 above is the exception, where header and constants both start at the margin.
    EXPECT_EQ(printType(side, 1, 4),
              line(4, "DESCRIPTION bid or ask") + line(4, "Side(INT32) {") + line(8, "BID") +
                  line(8, "ASK") + line(4, "}"));

    // Constants of a kind without a data-type name, and texts.
    SchemaTypeDefImpl codes(DataType::ENUMERATION, Name("Codes"), "", 0, DataType::DECIMAL);
    SchemaTypeDefImpl words(DataType::ENUMERATION, Name("Words"), "", 0, DataType::STRING);
    // The constant's name and value differ, so the print below proves that it lists the name "yes"
    // and not the value "Y".
    ASSERT_EQ(words.enumeration()->add(ConstantImpl(Name("yes"), "", "Y", 0)), 0);
    // The two blanks after DESCRIPTION are the one that always follows the word and the separator
    // after an empty description. For DECIMAL constants the header drops the data type with its
    // parentheses, and an empty list still gets its braces.
    EXPECT_EQ(printType(codes, 0, 0), "DESCRIPTION  Codes { } ");
    EXPECT_EQ(printType(words, 0, 0), "DESCRIPTION  Words(STRING) { yes } ");
    // An array of an enumeration.
    const std::string array = printElement(*element("sides", &side, "", 0, k_UNBOUNDED), 0, 1);
    // Two blanks stand before the brackets, one ending the "(ENUMERATION) " piece and one starting
    // " [] {", as for an array of a complex type.
    EXPECT_NE(array.find("\n TYPE Side(ENUMERATION)  [] {\n"), std::string::npos) << array;
}

TEST(SchemaTypePrint, ASimpleTypePrintsItsDescriptionOnly)
{
    SchemaTypeDefImpl float64(DataType::FLOAT64, Name("Float64"), "a double", 0);
    // The type's print leaves out its name and data type; those appear only in the TYPE line of an
    // element that uses it.
    EXPECT_EQ(printType(float64, 0, 4), "DESCRIPTION a double\n");
    EXPECT_EQ(printType(float64, 2, 4), line(8, "DESCRIPTION a double"));
    EXPECT_EQ(printType(float64, 2, 0), "DESCRIPTION a double ");

    // A complex type: no header line of its own, its body at the level
    // given.
    NestedTypes types;
    // Level 1 with 3 spaces puts the description and the element headers at 3 blanks and the
    // element lines at 6. Elements printed as part of a type close with a plain brace, without the
    // blank that ends an element's own print.
    EXPECT_EQ(printType(types.quote, 1, 3),
              line(3, "DESCRIPTION a quote") + line(3, "ELEMENT price {") +
                  line(6, "DESCRIPTION p") + line(6, "MIN VALUES 0") + line(6, "MAX VALUES 1") +
                  line(6, "TYPE FLOAT64") + line(3, "}") + line(3, "ELEMENT sizes {") +
                  line(6, "DESCRIPTION s") + line(6, "MIN VALUES 0") +
                  line(6, "MAX VALUES unbounded") + line(6, "TYPE INT32 [] ") + line(3, "}"));
}

// Level 40 with 10 spaces needs 40 * 10 = 400 blanks, and 410 one level deeper, to catch an
// indentation that is cut at some fixed length.
TEST(SchemaElementPrint, IndentationWiderThanTheRunOfBlanksIsWrittenWhole)
{
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "", 0);
    const auto deep = element("deep", &int32, "", 1, 1);
    const std::string printed = printElement(*deep, 40, 10);
    // The first 401 characters are the 400 blanks and the E of ELEMENT. Checked apart from the
    // whole text, they tell a wrong indentation from a wrong line.
    EXPECT_EQ(printed.substr(0, 401), std::string(400, ' ') + "E");
    EXPECT_EQ(printed, line(400, "ELEMENT deep {") + line(410, "DESCRIPTION ") +
                           line(410, "MIN VALUES 1") + line(410, "MAX VALUES 1") +
                           line(410, "TYPE INT32") + std::string(400, ' ') + "} \n");
}

// Without a stop at a type that is already being printed, these definitions would recurse without
// end.
TEST(SchemaElementPrint, ATypeInsideItselfGetsAnEmptyBody)
{
    // Node (SEQUENCE): value (Int32), next (Node); Ping and Pong contain
    // each other.
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "", 0);
    SchemaTypeDefImpl node(DataType::SEQUENCE, Name("Node"), "a node", 0);
    add(&node, element("value", &int32, "v", 1, 1, 1));
    // The element refers to its type by plain pointer, so a node holding an element of its own
    // type makes no cycle of shared ownership.
    add(&node, element("next", &node, "n", 0, 1, 2));

    // Node is already open when its `next` element is reached, so the inner TYPE line still names
    // it and opens and closes a block, but the block lacks even the description.
    EXPECT_EQ(printType(node, 0, 4),
              "DESCRIPTION a node\n"
              "ELEMENT value {\n"
              "    DESCRIPTION v\n"
              "    MIN VALUES 1\n"
              "    MAX VALUES 1\n"
              "    TYPE INT32\n"
              "}\n"
              "ELEMENT next {\n"
              "    DESCRIPTION n\n"
              "    MIN VALUES 0\n"
              "    MAX VALUES 1\n"
              "    TYPE Node (SEQUENCE) {\n"
              "    }\n"
              "}\n");
    const auto root = element("root", &node, "r", 1, 1);
    // Starting from an element, Node is not yet open at the first TYPE line and gets its full body
    // once; only the Node inside that body is empty.
    EXPECT_EQ(printElement(*root, 0, 4),
              "ELEMENT root {\n"
              "    DESCRIPTION r\n"
              "    MIN VALUES 1\n"
              "    MAX VALUES 1\n"
              "    TYPE Node (SEQUENCE) {\n"
              "        DESCRIPTION a node\n"
              "        ELEMENT value {\n"
              "            DESCRIPTION v\n"
              "            MIN VALUES 1\n"
              "            MAX VALUES 1\n"
              "            TYPE INT32\n"
              "        }\n"
              "        ELEMENT next {\n"
              "            DESCRIPTION n\n"
              "            MIN VALUES 0\n"
              "            MAX VALUES 1\n"
              "            TYPE Node (SEQUENCE) {\n"
              "            }\n"
              "        }\n"
              "    }\n"
              "} \n");

    SchemaTypeDefImpl ping(DataType::SEQUENCE, Name("Ping"), "", 0);
    SchemaTypeDefImpl pong(DataType::CHOICE, Name("Pong"), "", 0);
    add(&ping, element("pong", &pong, "", 1, 1));
    add(&pong, element("ping", &ping, "", 1, k_UNBOUNDED));
    // The repeated type is not the direct parent here: Ping opens Pong, and Pong leads back to
    // Ping. Comparing a type with the one just around it would miss this; the types open along the
    // whole path count. The array mark is still written before the empty block.
    EXPECT_EQ(printType(ping, 0, 0),
              "DESCRIPTION  ELEMENT pong { DESCRIPTION  MIN VALUES 1 MAX VALUES 1 TYPE Pong "
              "(CHOICE) { DESCRIPTION  ELEMENT ping { DESCRIPTION  MIN VALUES 1 MAX VALUES "
              "unbounded TYPE Ping (SEQUENCE)  [] { } } } } ");
}

TEST(SchemaElementDefinitionFunctions, ReadTheDefinition)
{
    SchemaTypeDefImpl int32(DataType::INT32, Name("Int32"), "", 0);
    const std::vector<Name> alternates = {Name("last"), Name("lastPrice")};
    const std::vector<int> alternateIds = {11};
    // Two alternate names but only one alternate id, so the count of 2 expected below can only
    // come from the names. The 3 after the value counts is the status.
    SchemaFieldDefImpl price(Name("price"), 1, 0, &int32, "the price", 2, k_UNBOUNDED, 3, false,
                             &alternateIds, &alternates);
    qvlink_SchemaElementDefinition* handle = handleOf(&price);

    // Names are interned, so a second Name made from the same text has the same handle and
    // comparing pointers is enough.
    EXPECT_EQ(qvlink_SchemaElementDefinition_name(handle), Name("price").handle());
    EXPECT_STREQ(qvlink_SchemaElementDefinition_description(handle), "the price");
    EXPECT_EQ(qvlink_SchemaElementDefinition_status(handle), 3);
    EXPECT_EQ(qvlink_SchemaElementDefinition_type(handle), handleOf(&int32));
    EXPECT_EQ(qvlink_SchemaElementDefinition_minValues(handle), 2u);
    // The unbounded count is expected as the largest size_t, whatever the width of size_t on the
    // platform.
    EXPECT_EQ(qvlink_SchemaElementDefinition_maxValues(handle), ~std::size_t(0));
    ASSERT_EQ(qvlink_SchemaElementDefinition_numAlternateNames(handle), 2u);
    EXPECT_EQ(qvlink_SchemaElementDefinition_getAlternateName(handle, 1),
              Name("lastPrice").handle());
    // The index equal to the count is the first one out of range and gives null.
    EXPECT_EQ(qvlink_SchemaElementDefinition_getAlternateName(handle, 2), nullptr);

    EXPECT_EQ(qvlink_SchemaElementDefinition_userData(handle), nullptr);
    int mine = 0;
    qvlink_SchemaElementDefinition_setUserData(handle, &mine);
    // The pointer itself is kept and given back; what it points to stays the caller's.
    EXPECT_EQ(qvlink_SchemaElementDefinition_userData(handle), &mine);

    // Null pointers in place of the id and name lists mean no alternates: the count is 0, and even
    // index 0 gives null.
    SchemaFieldDefImpl bare(Name("bare"), 2, 0, &int32, "", 0, 1, 0, false, nullptr, nullptr);
    EXPECT_EQ(qvlink_SchemaElementDefinition_numAlternateNames(handleOf(&bare)), 0u);
    EXPECT_EQ(qvlink_SchemaElementDefinition_getAlternateName(handleOf(&bare), 0), nullptr);
}

TEST(SchemaTypeDefinitionFunctions, KindsOfTypes)
{
    // The expected answers are ints, as the C functions return 1 or 0. An enumeration counts as
    // simple too, so the last two columns are not exclusive.
    struct Case {
        int datatype;
        int complex;
        int simple;
        int enumeration;
    };
    const Case cases[] = {
        {DataType::SEQUENCE, 1, 0, 0},    {DataType::CHOICE, 1, 0, 0},
        {DataType::ENUMERATION, 0, 1, 1}, {DataType::INT32, 0, 1, 0},
        {DataType::STRING, 0, 1, 0},      {DataType::CORRELATION_ID, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datatype);
        SchemaTypeDefImpl type(c.datatype, Name("Kind"), "k", 2);
        qvlink_SchemaTypeDefinition* handle = handleOf(&type);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_datatype(handle), c.datatype);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isComplexType(handle), c.complex);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isComplex(handle), c.complex);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isSimpleType(handle), c.simple);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isSimple(handle), c.simple);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isEnumerationType(handle), c.enumeration);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_isEnumeration(handle), c.enumeration);
        // The list of constants exists just for enumerations; for the other kinds the function
        // returns null.
        EXPECT_EQ(qvlink_SchemaTypeDefinition_enumeration(handle) != nullptr, c.enumeration == 1);
        EXPECT_EQ(qvlink_SchemaTypeDefinition_name(handle), Name("Kind").handle());
        EXPECT_STREQ(qvlink_SchemaTypeDefinition_description(handle), "k");
        EXPECT_EQ(qvlink_SchemaTypeDefinition_status(handle), 2);
    }
    // Each test answers alike under its two names (above); each name refuses
    // a null type under its own name.
    const std::pair<const char*, int (*)(const qvlink_SchemaTypeDefinition*)> named[] = {
        {"qvlink_SchemaTypeDefinition_isComplexType", &qvlink_SchemaTypeDefinition_isComplexType},
        {"qvlink_SchemaTypeDefinition_isComplex", &qvlink_SchemaTypeDefinition_isComplex},
        {"qvlink_SchemaTypeDefinition_isSimpleType", &qvlink_SchemaTypeDefinition_isSimpleType},
        {"qvlink_SchemaTypeDefinition_isSimple", &qvlink_SchemaTypeDefinition_isSimple},
        {"qvlink_SchemaTypeDefinition_isEnumerationType",
         &qvlink_SchemaTypeDefinition_isEnumerationType},
        {"qvlink_SchemaTypeDefinition_isEnumeration", &qvlink_SchemaTypeDefinition_isEnumeration},
    };
    for (const auto& [function, test] : named) {
        // A null type answers 0, the same as a plain no, so only the last error tells the two
        // apart. It is read right after the call, before the next name's refusal replaces it.
        EXPECT_EQ(0, test(nullptr)) << function;
        EXPECT_EQ(std::string(function) + ": null type",
                  qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    }
}

TEST(SchemaTypeDefinitionFunctions, ElementLookups)
{
    NestedTypes types;
    const std::vector<Name> alternates = {Name("alias")};
    // A third element, at index 2, which can also be found under the alternate name "alias". It
    // shares its type with price, so a lookup must tell the two apart by name.
    add(&types.quote, std::make_shared<SchemaFieldDefImpl>(Name("bid"), 3, 2, &types.float64, "",
                                                           0, 1, 0, false, nullptr, &alternates));
    qvlink_SchemaTypeDefinition* quote = handleOf(&types.quote);
    const SchemaFieldDefImpl* price = types.quote.elementDefinitionAt(0);
    const SchemaFieldDefImpl* bid = types.quote.elementDefinitionAt(2);

    ASSERT_EQ(qvlink_SchemaTypeDefinition_numElementDefinitions(quote), 3u);
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinitionAt(quote, 2), handleOf(bid));
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinitionAt(quote, 3), nullptr);
    // 2^32 has its low 32 bits all zero and so finds index 0, which is price. With a 32-bit size_t
    // the cast itself would give 0 and the check would show nothing, hence the condition.
    if (sizeof(std::size_t) == 8) {
        // Only the low 32 bits of the index count.
        EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinitionAt(
                      quote, std::size_t(std::uint64_t(1) << 32)),
                  handleOf(price));
    }

    // By name or by text; the name wins over the text.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, "price", nullptr),
              handleOf(price));
    // An alternate name finds the element just as its main name does.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, "alias", nullptr),
              handleOf(bid));
    // The text names price and the handle names bid, so the result shows which argument decides.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, "price",
                                                                Name("bid").handle()),
              handleOf(bid));
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, nullptr, nullptr), nullptr);
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, "either", nullptr), nullptr);

    // A text never interned finds nothing and stays uninterned.
    const char* never = "schemaDefinitionFunctionsTest: never interned";
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(quote, never, nullptr), nullptr);
    // This must come after the lookup, as it shows that the lookup did not intern the text. The
    // text is peculiar to this test because a Name made from it elsewhere in the process would
    // break the check.
    EXPECT_EQ(qvlink_Name_findName(never), nullptr);

    // A type that is not complex has no elements to find.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinition(handleOf(&types.float64), "price",
                                                                Name("price").handle()),
              nullptr);
    // A simple type reports no elements, and index 0 is then already out of range.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_numElementDefinitions(handleOf(&types.float64)), 0u);
    EXPECT_EQ(qvlink_SchemaTypeDefinition_getElementDefinitionAt(handleOf(&types.float64), 0),
              nullptr);

    int mine = 0;
    // A type's user data starts as null and, like an element's, is kept as the bare pointer.
    EXPECT_EQ(qvlink_SchemaTypeDefinition_userData(quote), nullptr);
    qvlink_SchemaTypeDefinition_setUserData(quote, &mine);
    EXPECT_EQ(qvlink_SchemaTypeDefinition_userData(quote), &mine);
}

}  // namespace
}  // namespace qvlink::schemaDefinitionFunctionsTest
