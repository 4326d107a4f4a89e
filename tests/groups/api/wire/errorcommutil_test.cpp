// The miscellaneous value of ERRORCOMM messages: which prologs carry one,
// the big-endian reading of option 2049, and the back-end time-out.

#include "groups/api/wire/errorcommutil.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/messageprolog.h"

namespace {

using qvlink::api::ErrorCommUtil;
using qvlink::api::MessageProlog;

// The value's size must be a multiple of 4: makeProlog() divides it by 4, and leftover bytes would
// be dropped silently.
struct Option {
    int d_type;
    std::vector<unsigned char> d_value;  // whole words
};

MessageProlog makeProlog(int type, int serviceCode, const std::vector<Option>& options)
{
    MessageProlog prolog(static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(serviceCode));
    for (const Option& option : options) {
        // The last argument counts words, not bytes, so 8 value bytes are passed as 2. EXPECT is
        // used because a fatal ASSERT cannot return from a function with a result; a refused
        // option is reported and the prolog is still returned.
        EXPECT_TRUE(prolog.addOption(static_cast<std::uint16_t>(option.d_type),
                                     option.d_value.data(),
                                     static_cast<std::uint16_t>(option.d_value.size() / 4)));
    }
    return prolog;
}

TEST(ErrorCommUtil, ReadsTheMiscValueOfErrorCommMessagesOnly)
{
    // Two's complement, high byte first: 0xFFFFF769 is 2^32 - 2199. The route change value differs
    // only in its last byte, 0x73 instead of 0x69, which makes it 10 higher.
    const std::vector<unsigned char> timeout = {0xFF, 0xFF, 0xF7, 0x69};     // -2199
    const std::vector<unsigned char> routeChange = {0xFF, 0xFF, 0xF7, 0x73};  // -2189
    // A value is found only with type 956, service code 9 and an option 2049 that has at least one
    // word. In the rows without one, d_value is 77, the number the target holds before the call.
    const struct {
        const char* d_name;
        int d_type;
        int d_serviceCode;
        std::vector<Option> d_options;
        bool d_found;
        int d_value;
        bool d_timeout;
    } k_CASES[] = {
        {"back-end time-out", 956, 9, {{2049, timeout}}, true, -2199, true},
        {"route change", 956, 9, {{2049, routeChange}}, true, -2189, false},
        {"positive value", 956, 9, {{2049, {0x00, 0x00, 0x01, 0x02}}}, true, 258, false},
        {"service code 8", 956, 8, {{2049, timeout}}, false, 77, false},
        {"service code 0", 956, 0, {{2049, timeout}}, false, 77, false},
        {"not ERRORCOMM", 955, 9, {{2049, timeout}}, false, 77, false},
        {"no option 2049", 956, 9, {{2050, timeout}, {2, timeout}}, false, 77, false},
        {"no options at all", 956, 9, {}, false, 77, false},
        {"option 2049 after others", 956, 9, {{2, {0, 0, 0, 1}}, {2049, timeout}}, true, -2199,
         true},
        {"the first value word counts", 956, 9,
         {{2049, {0xFF, 0xFF, 0xF7, 0x69, 0x00, 0x00, 0x00, 0x01}}}, true, -2199, true},
        {"the first option 2049 counts", 956, 9, {{2049, routeChange}, {2049, timeout}}, true,
         -2189, false},
        {"option 2049 without a value word", 956, 9, {{2049, {}}, {2050, timeout}}, false, 77,
         false},
    };
    for (const auto& c : k_CASES) {
        const MessageProlog prolog = makeProlog(c.d_type, c.d_serviceCode, c.d_options);
        // Set anew for each row. Since 77 is no row's real value, finding it afterwards shows that
        // a failed lookup left the target alone.
        int value = 77;
        EXPECT_EQ(c.d_found, ErrorCommUtil::miscValue(&value, prolog)) << c.d_name;
        EXPECT_EQ(c.d_value, value) << c.d_name;
        // Expected true just in the rows whose value is -2199. Finding a value is not enough, as
        // the route change row shows, and a prolog without a value is not a time-out.
        EXPECT_EQ(c.d_timeout, ErrorCommUtil::isBackendTimeout(prolog)) << c.d_name;
    }
}

// The value survives the wire: a prolog written and loaded again.
TEST(ErrorCommUtil, ReadsALoadedProlog)
{
    const MessageProlog sent = makeProlog(956, 9, {{2049, {0xFF, 0xFF, 0xF7, 0x69}}});
    MessageProlog received;
    // load() has to report the full length of the sent prolog, options included. The check is
    // fatal because the reads below mean nothing on a prolog that was loaded in part.
    ASSERT_EQ(sent.numBytes(), received.load(sent.data(), sent.numBytes()));
    // Starts at 0, so the -2199 below can only have come out of the loaded option.
    int value = 0;
    EXPECT_TRUE(ErrorCommUtil::miscValue(&value, received));
    EXPECT_EQ(-2199, value);
    EXPECT_TRUE(ErrorCommUtil::isBackendTimeout(received));
}

}  // namespace
