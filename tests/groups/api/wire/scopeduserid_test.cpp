// The scoped user id of prolog option 13: the 8-byte binary form, the text
// form's keys, numbers, texts and scope, the refusals that reset it, and
// the length checks (no byte beyond the option is read: the values live in
// heap blocks of their exact size, so that the address sanitizer sees any
// read past them).

#include "groups/api/wire/scopeduserid.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"

namespace {

using qvlink::api::ScopedUserId;
using Bytes = std::vector<unsigned char>;

// The t value that the tables expect when no T item is accepted, 2^31 - 1. It is also a number
// that a T item may name itself, as the case "U=1,T=2147483647" shows.
constexpr int k_TMAX = 2147483647;

// The text form: the length word `textLength`, a word that is not read, the
// text, and `tail` (a terminating zero and padding, or nothing).
Bytes textValue(const std::string& text, std::uint32_t textLength, const std::string& tail)
{
    // The length goes out with its high byte first, so 8 becomes 00 00 00 08. It need not match
    // text.size(), which lets a case claim more or less than it holds. The second word is filled
    // with non-zero bytes, so a decoder that took it for a length or for text would give a wrong
    // result.
    Bytes bytes = {static_cast<unsigned char>(textLength >> 24),
                   static_cast<unsigned char>(textLength >> 16),
                   static_cast<unsigned char>(textLength >> 8),
                   static_cast<unsigned char>(textLength),
                   0xAA,
                   0xBB,
                   0xCC,
                   0xDD};
    // Copying by iterator range keeps zero bytes inside the text or the tail, which one of the
    // length cases needs.
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// As a sender writes it: the text, a zero byte, zero bytes to a whole word.
Bytes textValue(const std::string& text)
{
    // Starting from one zero byte means the text is terminated even when no padding is needed.
    // "U=12,A=3" gives 8 + 8 + 1 = 17 bytes, so three more zeros follow to reach 20; a text of
    // three characters already ends at 12.
    std::string tail(1, '\0');
    while ((8 + text.size() + tail.size()) % 4 != 0) {
        tail.push_back('\0');
    }
    // The length word counts the text alone, without the terminating zero or the padding.
    return textValue(text, static_cast<std::uint32_t>(text.size()), tail);
}

// Runs the decoder on a private copy of the bytes and hands back its verdict; the decoded state
// stays in `id` for expectState.
bool decode(ScopedUserId* id, const Bytes& bytes)
{
    // An exact heap copy: one byte more would hide an over-read.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    // A zero-sized array still has a non-null address, so an empty value is passed as a null
    // pointer explicitly. The case "nothing" thus covers null with size 0.
    return id->decode(bytes.empty() ? nullptr : exact.get(), bytes.size());
}

// Turns an absent text into a marker, so that a failed comparison can tell absent from present but
// empty.
std::string textOf(const qvlink::api::Optional<qvlink::api::String>& text)
{
    return text.isNull() ? "<absent>" : std::string(text.value().data(), text.value().size());
}

// The complete state after one decoding. The tables fill it by position, so a change in the order
// of the fields must be carried into every row.
struct Expected {
    bool d_valid;
    // In the tables 1 goes with an eight-byte value and 2 with the text form. 0 is the state of a
    // fresh object, expected for values under eight bytes and also after an empty S item.
    int d_kind;
    // Unsigned although the text form takes signed numbers: "U=-1" is expected as 4294967295.
    std::uint32_t d_u;
    std::uint32_t d_a;
    // One of -1, 0 and 1. A reset leaves -1, while an accepted text without a P item gives 0.
    int d_p;
    int d_t;
    const char* d_nu;
    const char* d_na;
    const char* d_ns;
    const char* d_da;
    // The scope has no absent state; an empty string stands for none.
    const char* d_scope;
};

void expectState(const ScopedUserId& id, bool valid, const Expected& e, const std::string& name)
{
    // The result returned by decode and the flag kept in the object are checked separately, since
    // they must agree. The checks do not stop at a mismatch, so one run reports every wrong field
    // of a case, tagged with its name.
    EXPECT_EQ(e.d_valid, valid) << name;
    EXPECT_EQ(e.d_valid, id.isValid()) << name;
    EXPECT_EQ(e.d_kind, id.kind()) << name;
    const qvlink::api::UserIdentityData& data = id.userIdentityData();
    EXPECT_EQ(e.d_u, data.u()) << name;
    EXPECT_EQ(e.d_a, data.a()) << name;
    EXPECT_EQ(e.d_p, data.p()) << name;
    EXPECT_EQ(e.d_t, data.t()) << name;
    EXPECT_EQ(e.d_nu, textOf(data.nu())) << name;
    EXPECT_EQ(e.d_na, textOf(data.na())) << name;
    EXPECT_EQ(e.d_ns, textOf(data.ns())) << name;
    EXPECT_EQ(e.d_da, textOf(data.da())) << name;
    EXPECT_EQ(e.d_scope, std::string(id.scope().data(), id.scope().size())) << name;
}

// Must stay the same text as the marker returned by textOf, or every absent field would fail.
const char k_NO[] = "<absent>";

// The eight bytes are read as one number with the high byte first. The value is valid only when U
// or A is not zero: 80 followed by seven zero bytes sets P to -1 but is refused. Unlike a refused
// text, it keeps its kind and the P it carried.
TEST(ScopedUserIdBinary, EightBytesGiveUAAndP)
{
    const struct {
        Bytes d_bytes;
        Expected d_expected;
    } k_CASES[] = {
        {{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07},
         {true, 1, 7, 5, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07},
         {true, 1, 7, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {false, 1, 0, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // Bit 62: P 1; bits 32-61: A; bits 0-31: U.
        {{0x40, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
         {true, 1, 4294967295u, 1, 1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
         {true, 1, 0, 0x3FFFFFFF, 1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {{0x3F, 0xFF, 0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78},
         {true, 1, 0x12345678, 0x3FFFFFFE, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // Bit 63 wins over bit 62.
        {{0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         {true, 1, 1, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {false, 1, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
    };
    for (const auto& c : k_CASES) {
        // A new object for each case, so that nothing left by an earlier row can hide a field that
        // was not written.
        ScopedUserId id;
        const bool valid = decode(&id, c.d_bytes);
        expectState(id, valid, c.d_expected, testing::PrintToString(c.d_bytes));
    }
}

// Items are split at commas and a later item of the same key replaces an earlier one. As in the
// binary form, U or A must end up non-zero. "A=0,NU=x" fails only on that final condition, so its
// NU stays, whereas an item that is itself refused, such as T=25, clears the texts read before it.
// An empty S goes further and also sets the kind back to 0.
TEST(ScopedUserIdText, KeysNumbersTextsAndScope)
{
    const struct {
        // A C string ends at its first zero byte, so texts with a zero inside are left to the
        // length test below.
        const char* d_text;
        Expected d_expected;
    } k_CASES[] = {
        // The cases of the option's description.
        {"U=12,A=3", {true, 2, 12, 3, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,P=7", {true, 2, 12, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,T=25", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,T=30", {true, 2, 12, 0, 0, 30, k_NO, k_NO, k_NO, k_NO, ""}},
        {"A=0,NU=x", {false, 2, 0, 0, -1, k_TMAX, "x", k_NO, k_NO, k_NO, ""}},
        {"U= 12", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12, A=3", {true, 2, 12, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,,A=3", {true, 2, 12, 3, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,XY=5", {true, 2, 12, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,NU=", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,S=desk", {true, 2, 12, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, "desk"}},
        {"U=12,S=", {false, 0, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12,S=a,S=b", {true, 2, 12, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, "b"}},
        // Numbers: 32 bits, signed range, nothing around them.
        {"U=-1", {true, 2, 4294967295u, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"A=-2147483648", {true, 2, 0, 2147483648u, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=2147483647", {true, 2, 2147483647u, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=2147483648", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=-2147483649", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=99999999999999999999", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=+5", {true, 2, 5, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=5x", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=12 ", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=-", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=5,P=x", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=5,U=6", {true, 2, 6, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U==7", {true, 2, 7, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // P keeps 0 and 1, any other number is -1.
        {"U=1,P=1", {true, 2, 1, 0, 1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,P=0", {true, 2, 1, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,P=-1", {true, 2, 1, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,P=2", {true, 2, 1, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // T is one of six values.
        {"U=1,T=10", {true, 2, 1, 0, 0, 10, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,T=50", {true, 2, 1, 0, 0, 50, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,T=2147483647", {true, 2, 1, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,T=0", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,T=60", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // Texts run to the next "=", a run of "=" being one.
        {"U=1,NU=alice,NA=app one,NS=ns1,DA=dir",
         {true, 2, 1, 0, 0, k_TMAX, "alice", "app one", "ns1", "dir", ""}},
        {"U=1,NU==bob=x", {true, 2, 1, 0, 0, k_TMAX, "bob", k_NO, k_NO, k_NO, ""}},
        {"U=1,DA=", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,NS==", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=1,NU=a,NU=b", {true, 2, 1, 0, 0, k_TMAX, "b", k_NO, k_NO, k_NO, ""}},
        // The scope is everything after its "=", from any position.
        {"U=1,S=a=b", {true, 2, 1, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, "a=b"}},
        {"S=desk,A=4", {true, 2, 0, 4, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, "desk"}},
        {"U=1,S=a,S=", {false, 0, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // Ignored items: unknown keys, known first letters that go on
        // otherwise, no "=", an empty key, one character, a leading blank.
        {"U=1,AB=1,D=1,N=2,NUX=3,SX=4,TT=5,U12,=7,X,A, NU=z",
         {true, 2, 1, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {",,U=5,,", {true, 2, 5, 0, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        // A refused item after good ones resets what they set.
        {"U=1,NU=n,S=s,T=31", {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""}},
        {"U=5,T=30,S=x y,P=1,NU=n",
         {true, 2, 5, 0, 1, 30, "n", k_NO, k_NO, k_NO, "x y"}},
    };
    for (const auto& c : k_CASES) {
        ScopedUserId id;
        const bool valid = decode(&id, textValue(c.d_text));
        expectState(id, valid, c.d_expected, c.d_text);
    }
}

// The size of the value selects the form: under eight bytes nothing is decoded, exactly eight is
// binary, and from nine on it is text. With a length word of 2^32 - 1, adding the 8 header bytes
// in 32 bits would wrap to 7, so a check built on such a sum would let it through. In the case
// with a zero byte inside, reading on would change U from 12 to 9.
TEST(ScopedUserIdText, LengthsAreCheckedAndNothingBeyondTheValueIsRead)
{
    const Expected k_U12A3 = {true, 2, 12, 3, 0, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""};
    // The text form was recognised but not accepted, so the kind is 2; the nine-byte case lands
    // here because "U" has no "=" and leaves U and A at zero.
    const Expected k_REFUSED = {false, 2, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""};
    // The same values as a default-constructed object.
    const Expected k_NONE = {false, 0, 0, 0, -1, k_TMAX, k_NO, k_NO, k_NO, k_NO, ""};
    const struct {
        const char* d_name;
        Bytes d_bytes;
        Expected d_expected;
    } k_CASES[] = {
        {"length word beyond the value", textValue("U=12,A=3", 100, std::string(4, '\0')),
         k_REFUSED},
        {"length word one beyond", textValue("U=12,A=3", 9, ""), k_REFUSED},
        {"length word 2^32 - 1", textValue("U=12,A=3", 0xFFFFFFFFu, std::string(4, '\0')),
         k_REFUSED},
        {"text filling the value, no zero byte", textValue("U=12,A=3", 8, ""), k_U12A3},
        {"text of odd size, no zero byte", textValue("U=12,A=3,", 9, ""), k_U12A3},
        {"length word 0, text up to its zero byte", textValue("U=12,A=3", 0, std::string(4, '\0')),
         k_U12A3},
        {"text stops at the first zero byte", textValue("U=12,A=3", 8, std::string("\0,U=9", 5)),
         k_U12A3},
        {"nine bytes", textValue("U", 1, ""), k_REFUSED},
        {"seven bytes", {0, 0, 0, 0, 0, 0, 7}, k_NONE},
        {"four bytes", {0, 0, 0, 7}, k_NONE},
        {"nothing", {}, k_NONE},
    };
    for (const auto& c : k_CASES) {
        ScopedUserId id;
        const bool valid = decode(&id, c.d_bytes);
        expectState(id, valid, c.d_expected, c.d_name);
    }
}

// Reuses one object, since the table tests start from a fresh one and could not notice values
// surviving from an earlier decoding.
TEST(ScopedUserId, EveryDecodingRewritesTheWholeObject)
{
    ScopedUserId id;
    // Gives U, a text, the scope and T values that differ from the defaults, so that each leftover
    // would show. ASSERT is used because the checks after it mean nothing if this setup fails.
    ASSERT_TRUE(decode(&id, textValue("U=1,NU=n,S=scope,T=40")));
    EXPECT_FALSE(decode(&id, {0, 0, 0, 1}));
    EXPECT_EQ(ScopedUserId(), id);

    // Filled again, as the refused decoding above has cleared the object.
    ASSERT_TRUE(decode(&id, textValue("U=1,NU=n,S=scope,T=40")));
    // A successful binary decoding must also drop what only the text form can set: NU, the scope
    // and the T of 40.
    ASSERT_TRUE(decode(&id, {0, 0, 0, 0, 0, 0, 0, 9}));
    EXPECT_EQ(ScopedUserId::e_BINARY, id.kind());
    EXPECT_EQ(9u, id.userIdentityData().u());
    EXPECT_TRUE(id.userIdentityData().nu().isNull());
    EXPECT_EQ(qvlink::api::UserIdentityData::k_DEFAULT_T, id.userIdentityData().t());
    EXPECT_TRUE(id.scope().empty());

    // Here reset starts from a valid binary state, not from one that a refusal has already
    // emptied.
    id.reset();
    EXPECT_EQ(ScopedUserId(), id);
    EXPECT_EQ(ScopedUserId::e_NONE, id.kind());
    EXPECT_FALSE(id.isValid());
}

TEST(ScopedUserId, CopiesUseTheirOwnAllocator)
{
    // Declared before the ids that use them, so both allocators are destroyed after those ids.
    testing_support::CountingAllocator source;
    testing_support::CountingAllocator target;
    ScopedUserId original(&source);
    // Long texts, so that copying them has to take memory and the allocation counts say something.
    const std::string longScope(100, 's');
    ASSERT_TRUE(decode(&original, textValue("U=1,NU=" + std::string(60, 'n') + ",S=" + longScope)));
    // Taken once decoding is done; any growth after this point would mean that a copy drew on the
    // source's allocator.
    const std::size_t sourceAllocations = source.allocations();

    ScopedUserId copy(original, &target);
    // The two objects hold different allocators, so equality depends on the values alone.
    EXPECT_EQ(original, copy);
    EXPECT_EQ(sourceAllocations, source.allocations());
    EXPECT_GT(target.allocations(), 0u);

    ScopedUserId assigned(&target);
    // Assignment brings over the values while the memory still must not come from the source's
    // allocator, which the last check confirms.
    assigned = original;
    EXPECT_EQ(original, assigned);
    // Self-assignment through a reference, so that compilers which warn about a plain `x = x` stay
    // quiet. The object must still equal the original afterwards, which would fail if assignment
    // cleared the target before reading from it.
    const ScopedUserId& self = assigned;
    assigned = self;
    EXPECT_EQ(original, assigned);
    EXPECT_EQ(sourceAllocations, source.allocations());
}

}  // namespace
