// Random documents inside the tokenizer's grammar, written and read back by
// Python's json module: the token sequence (read whole and one byte per
// read), each name's and string's UTF-8 bytes, each number's text, doubles
// bit for bit against Python's float() and unsigned values against
// Python's Decimal. The tokenizer's verdict on a corpus of valid and
// malformed documents (testing/jsoncorpus.py) against Python's.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec/json/jsonparserutil.h"
#include "testing/judge.h"
#include "tests/foundation/codec/json/json_testutil.h"

namespace qvlink::foundation::jsonJudgeTest {
namespace {

// Prints per document a line "DOC <hex>" and per token "<type> <kind>
// <hex text> <expected>": kind N (name), S (string), L (literal), U
// (number: expected unsigned or "-", then the double's bits or "-").
const char k_SCRIPT[] = R"PY(
import json, random, struct
from decimal import Decimal
rng = random.Random(20261214)
WS = [' ', '\n', '\t', '\r', '']
def ws(): return ''.join(rng.choice(WS) for _ in range(rng.randint(0, 2)))
def rstring():
    out = []
    for _ in range(rng.randint(0, 8)):
        k = rng.randint(0, 7)
        if k == 0: out.append(rng.choice(['\\"', '\\\\', '\\/', '\\b', '\\f', '\\n', '\\r', '\\t']))
        elif k == 1: out.append('\\u%04x' % rng.choice([0xe9, 0x20ac, 0x41, 0x7f, 0x3b1]))
        elif k == 2:
            c = rng.randint(0x10000, 0x10ffff); c -= 0x10000
            out.append('\\u%04X\\u%04x' % (0xD800 + (c >> 10), 0xDC00 + (c & 0x3ff)))
        elif k == 3: out.append(rng.choice(['\u00e9', '\u20ac', '\U0001F600', '\u4e2d']))
        else: out.append(rng.choice('abcxyz 019-_.'))
    return '"' + ''.join(out) + '"'
def rnumber():
    k = rng.randint(0, 5)
    if k == 0: return str(rng.randint(0, 2**64 - 1))
    if k == 1: return str(rng.randint(-10**6, 10**6))
    if k == 2:
        m = rng.randint(1, 10**6); e = rng.randint(-8, 12)
        return '%d%s%d' % (m, rng.choice('eE'), e) if e < 0 else '%de+%d' % (m, e)
    if k == 3:
        return '%d.%s' % (rng.randint(0, 999), ''.join(rng.choice('0123456789') for _ in range(rng.randint(1, 6))))
    if k == 4: return repr(rng.uniform(-1e6, 1e6))
    return '%d.%de%d' % (rng.randint(1, 9), rng.randint(0, 99), rng.randint(-300, 300))
def rvalue(): 
    k = rng.randint(0, 3)
    if k == 0: return rstring()
    if k == 1: return rnumber()
    return rng.choice(['true', 'false', 'null'])
def rdoc(depth, shape=None):
    if shape is None: shape = rng.choice(['{', '['])
    if shape == '{' or depth > 3:
        members = [ws() + rstring() + ws() + ':' + ws() + (rdoc(depth + 1) if rng.random() < 0.3 and depth < 4 else rvalue()) + ws() for _ in range(rng.randint(0, 4))]
        return '{' + ','.join(members) + '}'
    kind = rng.randint(0, 2)
    n = rng.randint(0, 4)
    if kind == 0: items = [rvalue() for _ in range(n)]
    else: items = [rdoc(depth + 1, '{' if kind == 1 else '[') for _ in range(n)]
    return '[' + ','.join(ws() + i + ws() for i in items) + ']'
class Num(str): pass
def walk(v, out):
    if isinstance(v, Obj):
        out.append(('3', '-', '-', '-'))
        for k, x in v:
            out.append(('2', 'N', k.encode('utf-8').hex() or '-', '-'))
            walk(x, out)
        out.append(('4', '-', '-', '-'))
    elif isinstance(v, list):
        out.append(('5', '-', '-', '-'))
        for x in v: walk(x, out)
        out.append(('6', '-', '-', '-'))
    elif isinstance(v, Num):
        u = '-'
        d = Decimal(str(v))
        if d >= 0 and d == d.to_integral_value() and d < 2**64 and not (d == 0 and d.as_tuple().exponent > 19):
            u = str(int(d))
        f = float(v)
        out.append(('7', 'U', v.encode().hex(), u + ' ' + struct.pack('<d', f).hex()))
    elif isinstance(v, str):
        out.append(('7', 'S', v.encode('utf-8').hex() or '-', '-'))
    else:
        lit = {True: 'true', False: 'false', None: 'null'}[v]
        out.append(('7', 'L', lit.encode().hex(), '-'))
class Obj(list): pass
for _ in range(300):
    doc = ws() + rdoc(0) + ws()
    v = json.loads(doc, object_pairs_hook=Obj, parse_int=Num, parse_float=Num, strict=False)
    print('DOC', doc.encode('utf-8').hex())
    out = []
    walk(v, out)
    for t in out: print(*t)
)PY";

// Turns pairs of hex digits into bytes, so "c3a9" gives the two bytes C3 A9. The script writes "-"
// for empty text to keep the field's place on the line. A last digit without a partner is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& hex)
{
    if (hex == "-") {
        return "";
    }
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Walks the script's output with one cursor, `line`: a DOC line gives the document to tokenize,
// and the lines up to the next DOC give the tokens expected from it, in order.
TEST(JsonJudgeTest, RandomDocumentsAgreeWithPython)
{
    std::string output;
    ASSERT_TRUE(testing_support::runPython(k_SCRIPT, &output)) << output;
    const auto lines = testing_support::splitLines(output);
    std::size_t line = 0;
    int documents = 0;
    int numbers = 0;
    while (line < lines.size()) {
        // Each pass must start on a DOC line. If the cursor were out of step, token lines would be
        // taken for documents, so the test stops here.
        ASSERT_EQ("DOC", lines[line].at(0));
        const std::string document = unhex(lines[line].at(1));
        ++line;
        const json_test::Tokens whole = json_test::tokenize(document);
        // Reading one byte at a time puts a buffer boundary inside every token longer than a byte.
        // Equal token lists show that the result does not depend on where the input is split.
        const json_test::Tokens oneByte = json_test::tokenize(document, true);
        EXPECT_EQ(whole.tokens, oneByte.tokens) << document;
        // Each opened container must have been closed again by the end of the document.
        EXPECT_EQ(0, whole.nesting) << document;
        std::size_t index = 0;
        // Stops on the next DOC line without consuming it, as the outer loop needs to find it.
        // `index` advances with `line`, so the expected and actual tokens stay paired.
        for (; line < lines.size() && lines[line].at(0) != "DOC"; ++line, ++index) {
            const auto& f = lines[line];
            // Guards the subscript below when the tokenizer returned fewer tokens than Python
            // expects.
            ASSERT_LT(index, whole.tokens.size()) << document;
            const json_test::Token& token = whole.tokens[index];
            // The script writes token types as plain numbers: 2 for a name, 3 and 4 for braces, 5
            // and 6 for brackets, 7 for a value. Renumbering the tokenizer's enumeration means
            // changing the script as well.
            ASSERT_EQ(std::stoi(f.at(0)), token.type) << document << " token " << index;
            const std::string& kind = f.at(1);
            if (kind == "N") {
                std::string name;
                // A name token comes without its quotes but with its escapes still in place. The
                // string parser requires quotes, so they are put back before decoding.
                EXPECT_EQ(0, JsonParserUtil::getValue(&name, "\"" + token.text + "\""));
                EXPECT_EQ(unhex(f.at(2)), name) << document;
            }
            else if (kind == "S") {
                std::string value;
                // Unlike a name, a string value keeps its quotes in the token text and can be
                // parsed as it is.
                EXPECT_EQ(0, JsonParserUtil::getValue(&value, token.text)) << token.text;
                EXPECT_EQ(unhex(f.at(2)), value) << token.text;
            }
            else if (kind == "L") {
                EXPECT_EQ(unhex(f.at(2)), token.text);
            }
            else if (kind == "U") {
                ++numbers;
                EXPECT_EQ(unhex(f.at(2)), token.text);
                std::uint64_t u = 0;
                const int rc = JsonParserUtil::getValue(&u, token.text);
                // "-" marks numbers that have no unsigned form: negative ones, those with a
                // fraction left over, those of 2^64 or more, and zeros with a decimal exponent
                // above 19. So 2.5 must be refused, while 1.5e1 must give 15.
                if (f.at(3) == "-") {
                    EXPECT_NE(0, rc) << token.text;
                }
                else {
                    EXPECT_EQ(0, rc) << token.text;
                    EXPECT_EQ(std::stoull(f.at(3)), u) << token.text;
                }
                double d = 0;
                // Every number must parse as a double, including those just refused as unsigned.
                // The generator keeps exponents within -300 to 300, so none overflows or falls
                // into the subnormal range.
                EXPECT_EQ(0, JsonParserUtil::getValue(&d, token.text)) << token.text;
                unsigned char bytes[8];
                // Comparing the bytes catches an error in the last bit that a printed value could
                // hide. The script packs the double in little-endian order, so the two agree on a
                // little-endian host; 1.0 reads 000000000000f03f.
                std::memcpy(bytes, &d, 8);
                std::string hex;
                for (unsigned char b : bytes) {
                    static const char k_DIGITS[] = "0123456789abcdef";
                    hex.push_back(k_DIGITS[b >> 4]);
                    hex.push_back(k_DIGITS[b & 15]);
                }
                // The script joins the unsigned value and the double's bits with a space, so
                // number lines have a fifth field that other lines lack.
                EXPECT_EQ(f.at(4), hex) << token.text;
            }
        }
        // `index` now equals the number of expected tokens, so this catches surplus tokens at the
        // end, which the loop above would not see.
        EXPECT_EQ(index, whole.tokens.size()) << document;
        ++documents;
    }
    // The script prints 300 documents. This count and the one below keep the test from passing on
    // empty or cut-off output.
    EXPECT_EQ(300, documents);
    EXPECT_GT(numbers, 100);
}

// Each document of the corpus: the tokenizer accepts exactly those the
// corpus expects (Python's verdict, but for the grammar's known
// differences), read whole and one byte per read alike; a refusal names a
// byte offset no later than the one Python names (the tokenizer's grammar
// is narrower, so it may stop earlier).
TEST(JsonJudgeTest, CorpusVerdictsAgreeWithPython)
{
    // QV_JSON_CORPUS is a string literal that the compiler joins into the Python source between
    // single quotes, so the path must not contain a quote or a backslash. Running it as __main__
    // makes a script guarded by that name do its work.
    std::string output;
    ASSERT_TRUE(testing_support::runPython(
        "import runpy, sys\nsys.argv = ['jsoncorpus.py']\nrunpy.run_path('" QV_JSON_CORPUS
        "', run_name='__main__')\n",
        &output))
        << output;
    int refused = 0;
    int accepted = 0;
    for (const auto& fields : testing_support::splitLines(output)) {
        // The fields used below are the document in hex (0), the expected verdict (2), Python's
        // error offset (3) and a label for failure messages (4).
        ASSERT_EQ(5u, fields.size());
        const std::string document = unhex(fields[0]);
        const bool expected = fields[2] == "1";
        const json_test::Tokens whole = json_test::tokenize(document);
        const json_test::Tokens oneByte = json_test::tokenize(document, true);
        EXPECT_EQ(expected, json_test::accepted(whole)) << document << " (" << fields[4] << ")";
        EXPECT_EQ(expected, json_test::accepted(oneByte)) << document;
        // Compared for refused documents too: both ways of reading must give the same tokens
        // before stopping, and the same error text with the same offset.
        EXPECT_EQ(whole.tokens, oneByte.tokens) << document;
        EXPECT_EQ(whole.error, oneByte.error) << document;
        if (expected) {
            EXPECT_EQ("", whole.error) << document;
            ++accepted;
            continue;
        }
        ++refused;
        // "... at byte offset N" with N where the tokenizer stopped.
        const std::size_t at = whole.error.rfind(" at byte offset ");
        ASSERT_NE(std::string::npos, at) << document << ": " << whole.error;
        // 16 is the length of " at byte offset ", so the number starts right after it. Changing
        // that wording in the tokenizer's messages means changing both the search text and this
        // length.
        const long offset = std::stol(whole.error.substr(at + 16));
        // When this is negative, the document's size serves as the limit instead. An offset equal
        // to the size is allowed, as input that ends too early is reported one past its last byte.
        const long pythonOffset = std::stol(fields[3]);
        EXPECT_LE(offset, pythonOffset >= 0 ? pythonOffset : static_cast<long>(document.size()))
            << document << ": " << whole.error;
    }
    // Floors rather than exact counts, so the corpus can grow, yet a run that lost most of either
    // kind fails.
    EXPECT_GT(accepted, 200);
    EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace qvlink::foundation::jsonJudgeTest
