// The parser of the feature text of the session negotiation: the grammar,
// where it stops, the names with a meaning of their own, the length bound
// and the 8,192-character limit, and its log lines.

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/sessioninfo.h"
#include "groups/api/wire/sessioninfoutil.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace sessioninfoutil_test {
namespace {

using qvlink::api::SessionInfo;
using qvlink::api::SessionInfoUtil;
using Features = std::vector<std::pair<std::string, std::string>>;

// Feeds feature texts to SessionInfoUtil::addFeatures and checks both the count it returns and
// what the record then holds. Most cases go through parse, which passes the whole text; the tests
// of length and allocators call addFeatures directly because they choose its other arguments. The
// small helpers turn features and nullable members into plain strings, so that the tables can
// state what they expect as literals. The last test reads the log lines of a single parse in a
// child process.
Features featureList(const SessionInfo& info)
{
    Features list;
    for (const auto& [name, value] : info.features()) {
        list.emplace_back(std::string(name), std::string(value));
    }
    std::sort(list.begin(), list.end());
    return list;
}

std::string reportedAddress(const SessionInfo& info)
{
    if (info.reportedPeerAddress().isNull()) {
        return "null";
    }
    std::ostringstream out;
    out << info.reportedPeerAddress().value();
    return out.str();
}

// An absent value gives "null" and a present but empty one gives "", so the two stay distinct in
// the tables.
std::string nullableText(const qvlink::foundation::NullableValue<qvlink::api::String>& value)
{
    return value.isNull() ? "null" : std::string(value.value());
}

int parse(SessionInfo* info, const std::string& text)
{
    // The length says only where a field may begin, and a field is read on to its end, so the text
    // must be null-terminated, as c_str() ensures.
    return SessionInfoUtil::addFeatures(info, text.c_str(), static_cast<int>(text.size()));
}

TEST(AddFeaturesTest, GrammarAndStoppingPoints)
{
    struct Case {
        const char* d_label;
        std::string d_text;
        int d_count;
        Features d_features;
    };
    // A field is stored only once its CR LF has been read, which is why "B:2" at the end of the
    // text is lost. "A:" followed directly by CR LF has a value of length zero and is skipped,
    // while "A: " has one blank, is trimmed to nothing and is stored. A blank or tab after CR LF
    // continues the value, and the line break stays in it. A name that breaks the grammar ends the
    // parse, but fields taken before it are kept.
    const Case cases[] = {
        {"two fields", "A: 1\r\nB:2\r\n", 2, {{"A", "1"}, {"B", "2"}}},
        {"last field without CR LF", "A: 1\r\nB:2", 1, {{"A", "1"}}},
        {"empty value", "A:\r\n", 0, {}},
        {"empty value, parse goes on", "A:\r\nB: 2\r\n", 1, {{"B", "2"}}},
        {"blank value", "A: \r\n", 1, {{"A", ""}}},
        {"white space only", "A: \t\x0b\x0c \r\n", 1, {{"A", ""}}},
        {"continuation line", "Long: x\r\n y\r\n", 1, {{"Long", "x\r\n y"}}},
        {"continuations with tabs", "A: x\r\n\ty\r\n\t z \r\nB: 2\r\n", 2,
         {{"A", "x\r\n\ty\r\n\t z"}, {"B", "2"}}},
        {"value trimmed at both ends", "A:  \t x  y \t \r\n", 1, {{"A", "x  y"}}},
        {"blanks before the colon", "A \t : 1\r\n", 1, {{"A", "1"}}},
        {"blank inside the name", "A B: 1\r\n", 0, {}},
        {"parenthesis", "(A: 1\r\n", 0, {}},
        {"parenthesis inside the name", "A(B: 1\r\n", 0, {}},
        {"CR LF at the start", "\r\nA: 1\r\n", 0, {}},
        {"empty line ends the text", "A: 1\r\n\r\nB: 2\r\n", 1, {{"A", "1"}}},
        {"lone CR where a name begins", "A: 1\r\n\rB: 2\r\n", 1, {{"A", "1"}}},
        {"CR at the very end", "A: 1\r\n\r", 1, {{"A", "1"}}},
        {"lone CR inside a value", "A: x\ry\r\n", 1, {{"A", "x\ry"}}},
        {"CR CR LF", "A: x\r\r\nB: 2\r\n", 2, {{"A", "x"}, {"B", "2"}}},
        {"LF alone is part of the value", "A: x\ny\r\n", 1, {{"A", "x\ny"}}},
        {"end inside the name", "A", 0, {}},
        {"end after the blanks", "A  ", 0, {}},
        {"end after the colon", "A:", 0, {}},
        {"end inside a continuation", "A: x\r\n y", 0, {}},
        {"colon inside the value", "A: b:c\r\n", 1, {{"A", "b:c"}}},
        {"bytes from 128 up in name and value", "\xC3\xA4: \xFF\r\n", 1,
         {{"\xC3\xA4", "\xFF"}}},
        {"repeated name", "A: 1\r\nA: 2\r\n", 2, {{"A", "1"}, {"A", "2"}}},
        {"names keep their case", "Quendo_Supported: 1\r\n", 1, {{"Quendo_Supported", "1"}}},
        {"empty text", "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_label);
        SessionInfo info;
        // The count and the stored entries are checked separately, so a repeated name has to be
        // both counted and stored twice.
        EXPECT_EQ(c.d_count, parse(&info, c.d_text));
        EXPECT_EQ(c.d_features, featureList(info));
    }
}

TEST(AddFeaturesTest, NamesWithAMeaningOfTheirOwn)
{
    struct Case {
        std::string d_text;
        const char* d_hostName;
        const char* d_taskName;
        const char* d_address;
        bool d_notification;
    };
    // Names match in full and in either case, so HOSTNAMES means nothing special, and of two host
    // names the later one wins. The address must be numeric. A port that is missing or has no
    // digits becomes 0, a negative one leaves the address null, and 70000 becomes 70000 - 65536 =
    // 4464. The notification is set when the trimmed value is exactly "true" in either case, so
    // "truer" does not count.
    const Case cases[] = {
        {"hostname: h1\r\n", "h1", "null", "null", false},
        {"HOSTNAME: first\r\nHostName: second\r\n", "second", "null", "null", false},
        {"TASKNAME: my task \r\n", "null", "my task", "null", false},
        {"taskName: t\r\n", "null", "t", "null", false},
        {"HOSTIPPORT: 10.1.2.3:8194\r\n", "null", "null", "10.1.2.3:8194", false},
        {"hostipport: 10.1.2.3:8194\r\n", "null", "null", "10.1.2.3:8194", false},
        {"HOSTIPPORT: myhost:8194\r\n", "null", "null", "null", false},
        {"HOSTIPPORT: 10.1.2.3\r\n", "null", "null", "10.1.2.3:0", false},
        {"HOSTIPPORT: 10.1.2.3:-1\r\n", "null", "null", "null", false},
        {"HOSTIPPORT: 10.1.2.3:\r\n", "null", "null", "10.1.2.3:0", false},
        {"HOSTIPPORT: 10.1.2.3:x\r\n", "null", "null", "10.1.2.3:0", false},
        {"HOSTIPPORT: 255.255.255.255:1\r\n", "null", "null", "255.255.255.255:1", false},
        {"HOSTIPPORT: 256.1.1.1:1\r\n", "null", "null", "null", false},
        {"HOSTIPPORT: :8194\r\n", "null", "null", "null", false},
        // The port is kept in 16 bits.
        {"HOSTIPPORT: 10.1.2.3:70000\r\n", "null", "null", "10.1.2.3:4464", false},
        {"InstanceHandleNotification: true\r\n", "null", "null", "null", true},
        {"INSTANCEHANDLENOTIFICATION: TRUE\r\n", "null", "null", "null", true},
        {"InstanceHandleNotification: yes\r\n", "null", "null", "null", false},
        {"InstanceHandleNotification: truer\r\n", "null", "null", "null", false},
        {"InstanceHandleNotification:  True  \r\n", "null", "null", "null", true},
        {"HOSTNAMES: h1\r\n", "null", "null", "null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_text);
        SessionInfo info;
        const int count = parse(&info, c.d_text);
        // Each field counts as a feature even if its special meaning could not be applied. With
        // two host names the record reports only the second, but the map holds both.
        EXPECT_EQ(static_cast<int>(info.features().size()), count);
        EXPECT_LE(1, count);
        EXPECT_EQ(c.d_hostName, nullableText(info.reportedHostName()));
        EXPECT_EQ(c.d_taskName, nullableText(info.reportedTaskName()));
        EXPECT_EQ(c.d_address, reportedAddress(info));
        EXPECT_EQ(c.d_notification, info.instanceHandleNotification());
    }

    // The entry is stored under the name as written, special or not.
    SessionInfo info;
    EXPECT_EQ(2, parse(&info, "hostname: h1\r\nHOSTIPPORT: myhost:8194\r\n"));
    // The host part is no address, so reportedPeerAddress stays null while the text is still
    // stored. Upper-case letters sort before lower-case ones, which puts HOSTIPPORT first.
    EXPECT_EQ((Features{{"HOSTIPPORT", "myhost:8194"}, {"hostname", "h1"}}), featureList(info));
}

TEST(AddFeaturesTest, TheLengthBoundsWhereFieldsMayBegin)
{
    // Each field has 6 characters, so they begin at 0, 6 and 12. Length 6 admits only the first;
    // length 7 admits the second, which is then read up to 12, beyond the length.
    const std::string text = "A: 1\r\nB: 2\r\nC: 3\r\n";
    struct Case {
        int d_length;
        int d_count;
    };
    // A field begun below the length is read to its end; none begins at or
    // after it.
    const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {6, 1}, {7, 2}, {12, 2},
                          {13, 3}, {18, 3}, {1000, 3}};
    // With length 1000 the parse has to stop at the terminator after 18 characters, and zero or
    // negative lengths let no field begin.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_length);
        SessionInfo info;
        EXPECT_EQ(c.d_count, SessionInfoUtil::addFeatures(&info, text.c_str(), c.d_length));
        EXPECT_EQ(static_cast<std::size_t>(c.d_count), info.features().size());
    }
    SessionInfo info;
    // A null text and a null record both give 0, whatever the length.
    EXPECT_EQ(0, SessionInfoUtil::addFeatures(&info, nullptr, 10));
    EXPECT_EQ(0, SessionInfoUtil::addFeatures(nullptr, text.c_str(), 10));
}

// `count` fields of exactly `fieldSize` characters ("Fnnnn:" and padding).
std::string fields(int count, int fieldSize)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d:", i);
        std::string field = name;
        // The name with its colon has 6 characters for numbers up to 9999 and the CR LF has 2, so
        // a size of 10 leaves two of padding. A size below 8 would wrap around in the unsigned
        // subtraction and ask for a huge string.
        field.append(static_cast<std::size_t>(fieldSize) - field.size() - 2, 'v');
        field += "\r\n";
        text += field;
    }
    return text;
}

TEST(AddFeaturesTest, StopsOnceMoreThan8192CharactersWereConsumed)
{
    struct Case {
        int d_fieldSize;
        int d_fields;
        int d_count;
    };
    // Fields are numbered from 0 and characters from 1. 819 fields of 10 make 8190 characters, and
    // the next would end at 8200. 481 fields of 17 make 8177, and the next would end at 8194, so
    // it is dropped although its value fits.
    const Case cases[] = {
        // 9000 characters: field 819 (characters 8191 to 8200) is dropped.
        {10, 900, 819},
        // Exactly 8192 characters in 512 fields are all taken; the 513th is
        // dropped at its first character.
        {16, 600, 512},
        // Field 481 (characters 8178 to 8194) passes the limit at the CR
        // that ends its value.
        {17, 600, 481},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_fieldSize);
        const std::string text = fields(c.d_fields, c.d_fieldSize);
        SessionInfo info;
        EXPECT_EQ(c.d_count, parse(&info, text));
        ASSERT_EQ(static_cast<std::size_t>(c.d_count), info.features().size());
        char last[16];
        // As numbering starts at 0, the last field kept is one less than the count: F0818 for 819
        // fields. Finding it shows that the fields were taken from the front without a gap.
        std::snprintf(last, sizeof last, "F%04d", c.d_count - 1);
        EXPECT_EQ(1U, info.features().count(std::string_view(last)));
    }

    // One value longer than the limit.
    const std::string longValue = "A: " + std::string(9000, 'x') + "\r\nB: 1\r\n";
    SessionInfo info;
    // The first value alone passes the limit, so it is not stored, not even cut short, and the
    // parse ends before it reaches B.
    EXPECT_EQ(0, parse(&info, longValue));
    EXPECT_TRUE(info.features().empty());
}

TEST(AddFeaturesTest, StoredTextsUseTheRecordsAllocator)
{
    // Both allocators outlive the record in the block below, so its memory can be checked once it
    // has been destroyed.
    testing_support::CountingAllocator recordAllocator;
    testing_support::CountingAllocator scratchAllocator;
    {
        SessionInfo info(&recordAllocator);
        // Longer than the 1024-byte scratch arena, so the scratch memory
        // spills over to its allocator.
        const std::string text = "HOSTNAME: " + std::string(3000, 'h') + "\r\nTASKNAME: " +
                                 std::string(40, 't') + "\r\n";
        EXPECT_EQ(2, SessionInfoUtil::addFeatures(&info, text.c_str(),
                                                  static_cast<int>(text.size()),
                                                  &scratchAllocator));
        // Blocks were taken from the scratch allocator at some time, yet none is held after the
        // call, so nothing in the record may point into scratch memory.
        EXPECT_LT(0U, scratchAllocator.allocations());
        EXPECT_EQ(0U, scratchAllocator.outstanding());
        for (const auto& [name, value] : info.features()) {
            // The record outlives the call, so its strings must come from its own allocator even
            // though the parser works with another.
            EXPECT_EQ(&recordAllocator, value.get_allocator().allocator());
        }
        EXPECT_EQ(&recordAllocator,
                  info.reportedHostName().value().get_allocator().allocator());
        // The text went through the spilled scratch memory, and the full length shows that nothing
        // was cut on the way.
        EXPECT_EQ(3000U, info.reportedHostName().value().size());
    }
    EXPECT_EQ(0U, recordAllocator.outstanding());
}

// GoogleTest runs suites whose names end in DeathTest before the others, which suits a test that
// starts a child process.
TEST(AddFeaturesDeathTest, LogsEachFieldAndEmptyValues)
{
    testing_support::runInChild([] {
        // The capture has to exist before the parse, or the messages would be gone by the time
        // they are compared.
        testing_support::CallbackLogCapture logged;
        SessionInfo info;
        EXPECT_EQ(1, parse(&info, "A:\r\nB:  2 \r\nC\r\n"));
        // The trace comes before the value is trimmed or refused, so B shows its blanks and A is
        // traced before its error. Only B counts towards the result of 1. C has no colon, so it
        // ends the parse and leaves no line here.
        EXPECT_EQ((std::vector<std::string>{"TRACE addFeature(A, )",
                                            "ERROR ValueLength is zero for name A",
                                            "TRACE addFeature(B,   2 )"}),
                  logged.namedMessagesOf("SessionInfoUtil::addFeatures"));
    });
}

}  // namespace
}  // namespace sessioninfoutil_test
