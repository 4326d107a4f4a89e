// The session negotiator through a channel driven by the test: the bytes
// it writes (against Python's struct), its result for each kind of peer
// behaviour with the log line that tells it, the same outcome whatever the
// pieces the peer's bytes arrive in, the callback exactly once (the owner
// may destroy the negotiator inside it), cancelling, read and write
// failures, and the bytes after the grant left to the next reader.

#include "groups/api/wire/nuvrelsessionnegotiator.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/socket/transportasyncchannel.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/childprocess.h"
#include "testing/fakeasyncchannel.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/wire/negotiationfixtures.h"

namespace {

using qvlink::api::NuvrelSessionNegotiator;
using qvlink::api::SessionInfo;
using namespace negotiation_testing;

// How the peer's bytes reach the negotiator.
enum class Feed {
    e_PER_MESSAGE,   // each message in one piece
    e_ALL_AT_ONCE,   // every message in one piece
    e_BYTE_BY_BYTE,  // one byte at a time
    e_EAGER_BYTES    // one byte at a time, the reader called on every byte
};

// The table test takes the session information of the first entry as the reference for the other
// three, so the order decides which feeding a difference is reported against. The eager entry
// differs from the byte-by-byte one just in the channel's eager flag.
const Feed k_FEEDS[] = {Feed::e_PER_MESSAGE, Feed::e_ALL_AT_ONCE, Feed::e_BYTE_BY_BYTE,
                        Feed::e_EAGER_BYTES};

// Gives the text for SCOPED_TRACE, so that a failure inside the feeding loops says which way of
// feeding it came from. The "?" after the switch is reached just for a value that is none of the
// enumerators.
const char* feedName(Feed feed)
{
    switch (feed) {
      case Feed::e_PER_MESSAGE:
        return "per message";
      case Feed::e_ALL_AT_ONCE:
        return "all at once";
      case Feed::e_BYTE_BY_BYTE:
        return "byte by byte";
      case Feed::e_EAGER_BYTES:
        return "eager bytes";
    }
    return "?";
}

// What varies between the negotiators under test; the constructor of Negotiation supplies the
// remaining arguments. The defaults describe a connecting client of protocol 1.6 that asks for no
// compression, and the builder functions below change single fields of that.
struct Settings {
    int d_mode = NuvrelSessionNegotiator::e_CONNECTING;
    std::vector<std::int32_t> d_schemes;
    std::uint8_t d_protocol[4] = {1, 6, 0, 0};
    std::uint32_t d_flags = 1;
};

std::string versionOf(const SessionInfo::VersionBytes& version)
{
    std::ostringstream out;
    out << int(version[0]) << "." << int(version[1]) << "." << int(version[2]) << "."
        << int(version[3]);
    return out.str();
}

// The whole session information as one text, which lets the table test compare the outcomes of
// different feedings with a single string comparison.
std::string printed(const SessionInfo& info)
{
    std::ostringstream out;
    info.print(out);
    return out.str();
}

// One negotiator over a fake channel, with what its callback reported.
class Negotiation {
  public:
    // The negotiator gets the addresses of d_channel and d_factory, and its callback captures
    // `this`, so a Negotiation has to stay where it was built. Nothing is read or written on the
    // channel's behalf here by the test: each test calls start itself, after it has set the
    // channel's results or the onResult action. The 0 after k_FEATURES stands in the place of the
    // time-out.
    explicit Negotiation(const Settings& setup, int bufferSize = 16)
    : d_channel(bufferSize)
    {
        d_negotiator = std::make_unique<NuvrelSessionNegotiator>(
            &d_channel, setup.d_mode,
            [this](int result, const SessionInfo& info) {
                // Result and information are recorded before d_onResult runs, because that action
                // may destroy the negotiator. The information is copied for the same reason: the
                // reference may not outlive the negotiator. Nothing may be added after the action,
                // since this closure can be gone by the time it returns.
                d_results.push_back(result);
                d_info = std::make_unique<SessionInfo>(info);
                if (d_onResult) {
                    d_onResult();
                }
            },
            &d_factory, k_PRODUCT_TYPE, k_APPLICATION_VERSION, setup.d_protocol,
            k_SERIAL_NUMBER, k_FEATURES, 0, setup.d_schemes, setup.d_flags);
    }

    testing_support::FakeAsyncChannel& channel() { return d_channel; }
    // Returns the owning pointer itself, not the negotiator, so that a test can reset it, even
    // from inside the callback, and can check afterwards that it is null.
    std::unique_ptr<NuvrelSessionNegotiator>& negotiator() { return d_negotiator; }
    // Keeps an entry for each call of the callback, so comparing with a vector of one element
    // checks both the result and that it was reported once.
    const std::vector<int>& results() const { return d_results; }
    // Null until the callback has run; check the results before dereferencing it.
    const SessionInfo* info() const { return d_info.get(); }
    // Set the action before start is called: a read or write that cannot be started is reported
    // from inside start, and an action set later would miss it.
    void onResult(std::function<void()> action) { d_onResult = std::move(action); }

    // Feeds the messages the way `feed` says.
    void feed(const std::vector<std::string>& messages, Feed feed)
    {
        // The flag is set on every call, so it also goes back to false when an earlier feed had
        // turned it on.
        d_channel.setEager(feed == Feed::e_EAGER_BYTES);
        if (feed == Feed::e_ALL_AT_ONCE) {
            // Joining the messages removes their boundaries: the bytes of the next message are
            // already in the channel when the negotiator finishes the current one. It must take
            // exactly its own bytes and leave the others for its next state or for the next
            // reader.
            std::string all;
            for (const std::string& m : messages) {
                all += m;
            }
            d_channel.feed(all);
            return;
        }
        for (const std::string& m : messages) {
            if (feed == Feed::e_PER_MESSAGE) {
                d_channel.feed(m);
            }
            else {
                // Both bytewise feedings come here. Without the eager flag the reader is called
                // when the count it asked for is there; with it the reader also has to cope with
                // fewer bytes than it asked for.
                d_channel.feedByteByByte(m);
            }
        }
    }

  private:
    // Declared first and so destroyed last: the negotiator holds a pointer to it and cancels its
    // pending read from its destructor.
    testing_support::FakeAsyncChannel d_channel;
    qvlink::foundation::PooledBufferChainFactory d_factory{32};
    std::vector<int> d_results;
    std::unique_ptr<SessionInfo> d_info;
    std::function<void()> d_onResult;
    // Declared last, so that it is destroyed first, while the channel, the buffer factory and the
    // members its callback writes to still exist. Keep it at the end when adding members.
    std::unique_ptr<NuvrelSessionNegotiator> d_negotiator;
};

// The negotiator's log categories.
bool isNegotiatorCategory(const std::string& category)
{
    // With 0 as the position, rfind can match at the start of the string and nowhere else, which
    // makes this a prefix test. No separator is part of the prefix, because the categories use
    // both "::" (as in "::start") and "." (as in ".cancel").
    return category.rfind("NuvrelSessionNegotiator", 0) == 0;
}

// One scenario of the table test, with the messages named by fixture so that a row stays readable.
// The rows are aggregates that list their values by position, so a new field belongs at the end
// and needs a default, as d_unconsumed has.
struct Row {
    const char* d_label;
    Settings d_setup;
    std::vector<std::string> d_peer;     // fixture names, sent in order
    // In the table 0 is success, 1 a message that cannot be parsed, 3 a message that parses but is
    // not acceptable, and 5 a CONNECTASK left to the owner. Result 4, the time-out, needs a
    // failing read and is tested separately.
    int d_result;
    std::vector<std::string> d_written;  // fixture names, written in order
    std::string d_log;                   // a text the log must hold ("" none)
    // Looks at the session information handed to the callback; an empty function skips the step.
    // It runs once for each way of feeding.
    std::function<void(const SessionInfo&)> d_check;
    std::string d_unconsumed = "";       // fixture name of what stays unread
};

// Scheme n is asked for as the bit 1 << n: {1} is sent as 2, and {2, 1} as 4 + 2 = 6, which is why
// the rows with {2, 1} expect "asked: 6" and the fixture ask16_m6.
Settings connecting(std::vector<std::int32_t> schemes = {})
{
    Settings setup;
    setup.d_schemes = std::move(schemes);
    return setup;
}

Settings majorZero()
{
    Settings setup;
    setup.d_protocol[0] = 0;
    setup.d_protocol[1] = 0;
    return setup;
}

// The rows show what the flag bits do on the serving side. With bit 2 set (2 and 3) a CONNECTASK
// ends in result 5 and no grant is written. With bit 1 alone an ALIVE follows the grant; with 0
// the grant is the last thing written.
Settings serving(std::uint32_t flags, std::vector<std::int32_t> schemes = {}, int mode = 1)
{
    Settings setup;
    setup.d_mode = mode;
    setup.d_flags = flags;
    setup.d_schemes = std::move(schemes);
    return setup;
}

std::string feature(const SessionInfo& info, const std::string& name)
{
    auto it = info.features().find(std::string_view(name));
    return it == info.features().end() ? "<none>" : std::string(it->second);
}

// Builds the rows anew on each call. The checks run after this function has returned, so the
// lambdas it stores must hold copies of what they use; the [=] captures below see to that, and the
// captured char pointers point to string literals.
std::vector<Row> resultTable()
{
    // The values that the server fixtures carry in full. Rows whose grant lacks some of them, such
    // as the 20-byte payload, use a check of their own.
    auto fromServer = [](const SessionInfo& info) {
        EXPECT_EQ(4242U, info.processId());
        EXPECT_EQ("2.5.1.0", versionOf(info.applicationVersion()));
        EXPECT_EQ("5", feature(info, "CLUSTER_INSTANCE_ID"));
        EXPECT_EQ("srv1", std::string(info.reportedHostName().value()));
        EXPECT_EQ("t1", std::string(info.reportedTaskName().value()));
    };
    // Makes a check from the scheme's name, its code and the two masks. The code is the bit number
    // and not the mask: asking for {2, 1} and being granted 2 gives e_ZLIB, code 1, asked 6,
    // granted 2. With no scheme agreed the name is e_NONE and the code 0, while the asked mask
    // keeps its value.
    auto compression = [](const char* name, int code, std::uint32_t asked,
                          std::uint32_t granted) {
        return [=](const SessionInfo& info) {
            EXPECT_EQ(name, std::string(info.compressionUsedName()));
            EXPECT_EQ(code, info.compressionUsed());
            EXPECT_EQ(asked, info.compressionSchemesAsked());
            EXPECT_EQ(granted, info.compressionSchemesGranted());
        };
    };
    auto protocol = [](const char* version) {
        return [=](const SessionInfo& info) {
            EXPECT_EQ(version, versionOf(info.protocolVersion()));
        };
    };
    // The written column also tells how far a negotiation got. A client that fails while waiting
    // for the ALIVE has written nothing, one that fails on the grant has already sent its
    // CONNECTASK, and a serving negotiator has sent its ALIVE before it reads, so even its failing
    // rows list serving_alive.
    return {
        // --- prolog framing
        {"prolog framing, no compression", connecting(), {"alive16", "grant16"}, 0, {"ask16"},
         "DEBUG NuvrelSessionNegotiator::handleConnectGrant No compression granted for "
         "session with  127.0.0.1:8194",
         [=](const SessionInfo& info) {
             fromServer(info);
             EXPECT_EQ("1.6.0.0", versionOf(info.protocolVersion()));
             EXPECT_EQ("e_NONE", std::string(info.compressionUsedName()));
             EXPECT_EQ(11U, info.productType());  // the grant's
             EXPECT_TRUE(info.isSdk());
             EXPECT_EQ(std::string("CLUSTER_INSTANCE_ID: 5\r\nHOSTNAME: srv1\r\nTASKNAME: t1\r\n"),
                       std::string(info.rawFeatureText()));
             EXPECT_EQ(12345U, info.serialNumber());
         }},
        {"grant of version 1.7", connecting(), {"alive16", "grant17"}, 0, {"ask16"},
         "Updating protocol version to 1.7 for 127.0.0.1:8194", protocol("1.7.0.0")},
        {"no option 10 after asking", connecting({2, 1}), {"alive16", "grant16"}, 0,
         {"ask16_m6"}, "sending CONNECTASK compression: 6", compression("e_NONE", 0, 6, 0)},
        {"two schemes granted", connecting({2, 1}), {"alive16", "grant16_m6"}, 3, {"ask16_m6"},
         "ERROR NuvrelSessionNegotiator::handleConnectGrant Negotiation failure, multiple "
         "compression schemeson GRANT from 127.0.0.1:8194, asked: 6, granted: 6",
         fromServer},
        {"asked 0x6, granted 0x2", connecting({2, 1}), {"alive16", "grant16_m2"}, 0,
         {"ask16_m6"}, "GRANTED compression e_ZLIB from 127.0.0.1:8194, asked: 6, granted: 2",
         compression("e_ZLIB", 1, 6, 2)},
        {"granted without asking", connecting(), {"alive16", "grant16_m2"}, 3, {"ask16"},
         "Negotiation failure, unexpected compression scheme on Grant from 127.0.0.1:8194 "
         "asked: 0, granted: 2",
         nullptr},
        {"unrelated scheme granted", connecting({1}), {"alive16", "grant16_m4"}, 3, {"ask16_m2"},
         "Negotiation failure, unrelated compression scheme on Grant from 127.0.0.1:8194 "
         "asked: 2, granted: 4",
         nullptr},
        {"option 10 of one word", connecting({1}), {"alive16", "grant16_enc1"}, 0, {"ask16_m2"},
         "WARN NuvrelSessionNegotiator::readOptions Invalid PROTOCOL_OPTION_SUPPORTED_ENCODINGS "
         "len = 4 prolog: ",
         compression("e_NONE", 0, 2, 0)},
        {"grant payload of 20 bytes", connecting(), {"alive16", "grant16_small"}, 0, {"ask16"},
         "WARN NuvrelSessionNegotiator::readConnectMsg received a message smaller than ConnectMsg",
         [](const SessionInfo& info) {
             // A payload too short for a ConnectMsg is a warning and not a failure: the result
             // stays 0 and the process id keeps its 0, while the application version is still
             // filled in.
             EXPECT_EQ(0U, info.processId());
             EXPECT_EQ("2.5.1.0", versionOf(info.applicationVersion()));
         }},
        {"service key of 4 words", connecting(), {"alive16", "grant16_key4"}, 0, {"ask16"},
         "TRACE NuvrelSessionNegotiator::readOptions Unexpected size of service key: 16",
         fromServer},
        {"extended prolog header", connecting(), {"alive16", "grant16_hdr6"}, 0, {"ask16"}, "",
         fromServer},
        {"short-form grant", connecting(), {"alive16", "grant_short"}, 0, {"ask16"}, "",
         [](const SessionInfo& info) {
             EXPECT_EQ(4242U, info.processId());
             EXPECT_EQ("t1", std::string(info.reportedTaskName().value()));
         }},
        {"bytes after the grant stay", connecting(), {"alive16", "grant16", "tail"}, 0, {"ask16"},
         "INFO NuvrelSessionNegotiator::handleConnectGrant negotiation successful with "
         "Application Version = 2.5.1.0",
         fromServer, "tail"},
        {"prolog ALIVE while waiting for the ALIVE", connecting(), {"prolog_alive"}, 3, {},
         "DEBUG NuvrelSessionNegotiator::readCallback  negotiation error. ALIVE_WAIT == d_state "
         " mj: 1 from 127.0.0.1:8194",
         nullptr},
        {"packet length 70000", connecting(), {"alive16", "len70000"}, 3, {"ask16"},
         "WARN NuvrelSessionNegotiator::readCallbackNew Invalid PacketLength 70000 from "
         "127.0.0.1:8194",
         nullptr},
        {"prolog that does not load", connecting(), {"alive16", "prolog_badhdr"}, 1, {"ask16"},
         "prolog.load() failed from 127.0.0.1:8194", nullptr},
        {"unexpected message type", connecting(), {"alive16", "prolog_errorcomm"}, 3, {"ask16"},
         " bad message type:  956 from 127.0.0.1:8194", nullptr},
        {"CONNECTASK while waiting for the grant", connecting(), {"alive16", "prolog_connectask"},
         3, {"ask16"}, "received unexpected CONNECTASK from 127.0.0.1:8194", nullptr},
        // --- legacy framing
        {"protocol major 0", majorZero(), {"alive16", "legacy_grant"}, 0, {"ask_legacy"},
         "INFO NuvrelSessionNegotiator::readCallback negotiation successful with 127.0.0.1:8194",
         [](const SessionInfo& info) {
             EXPECT_EQ(4242U, info.processId());
             EXPECT_EQ("2.5.1.0", versionOf(info.applicationVersion()));
             EXPECT_EQ(7U, info.productType());  // a legacy grant leaves it
             EXPECT_EQ("srv1", std::string(info.reportedHostName().value()));
             EXPECT_EQ("0.0.0.0", versionOf(info.protocolVersion()));
         }},
        {"short ALIVE, marked", connecting(), {"alive_short_marked", "legacy_grant"}, 0,
         {"ask_legacy"}, "DEBUG NuvrelSessionNegotiator::loadConnectionInfo Client:127.0.0.1:8194, "
         "Unparsed Features Length: 54, Unparsed Features: CLUSTER_INSTANCE_ID: 5",
         nullptr},
        {"long ALIVE without the mark", connecting(), {"alive_plain", "legacy_grant"}, 0,
         {"ask_legacy"}, "sending CONNECTASK to 127.0.0.1:8194", nullptr},
        {"legacy rule 3: a CONNECTASK for a grant", connecting(),
         {"alive_plain", "legacy_connectask"}, 0, {"ask_legacy"}, "",
         [](const SessionInfo& info) {
             // The product type is the CONNECTASK's own here, unlike after a legacy grant, which
             // leaves the client's 7 in place. The message is accepted as the answer and its
             // fields are taken over.
             EXPECT_EQ(9U, info.productType());
             EXPECT_TRUE(info.isSdk());
             EXPECT_EQ("1.9.0.0", versionOf(info.applicationVersion()));
         }},
        {"legacy rule 3: an ALIVE for a grant", connecting(), {"alive_plain", "alive_plain"}, 0,
         {"ask_legacy"}, "", nullptr},
        {"legacy message of another type", connecting(), {"alive_plain", "legacy_errorcomm"}, 3,
         {"ask_legacy"}, " bad msg.type(): 956 from 127.0.0.1:8194", nullptr},
        {"legacy grant while waiting for the ALIVE", connecting(), {"legacy_grant"}, 3, {},
         " bad msg.type(): 952 from", nullptr},
        {"legacy length 65537", connecting(), {"alive_len65537"}, 3, {},
         " bad msgLen: 65537 from 127.0.0.1:8194", nullptr},
        {"legacy long header of length 50", connecting(), {"alive_len50"}, 1, {},
         " parseMsgHeader failed and returned bytesNeeded: -1 from", nullptr},
        {"legacy ALIVE, prolog grant", connecting(), {"alive_plain", "grant16"}, 0,
         {"ask_legacy"}, "", [=](const SessionInfo& info) {
             // The framing is recognised for each message and not settled by the ALIVE: the client
             // answers a legacy ALIVE in legacy framing and still reads a grant in prolog framing.
             fromServer(info);
             EXPECT_EQ("1.6.0.0", versionOf(info.protocolVersion()));
         }},
        {"legacy grant, bytes after it stay", connecting(), {"alive_plain", "legacy_grant", "tail"},
         0, {"ask_legacy"}, "", nullptr, "tail"},
        // --- serving mode
        {"serving, CONNECTASK left to the owner", serving(3), {"prolog_connectask"}, 5,
         {"serving_alive"}, "",
         [](const SessionInfo& info) {
             // The peer asked for scheme 1, so the mask is 1 << 1 = 2. It is recorded although
             // this side offers no scheme and leaves the answer to the owner, who needs it to
             // write the grant.
             EXPECT_EQ(2U, info.compressionSchemesAsked());
             EXPECT_EQ("1.9.0.0", versionOf(info.applicationVersion()));
             EXPECT_EQ(4242U, info.processId());
         }},
        {"serving, CONNECTASK answered with ZLIB", serving(1, {1}), {"prolog_connectask"}, 0,
         {"serving_alive", "serving_grant_z", "serving_prolog_alive"},
         "GRANT compression e_ZLIB to 127.0.0.1:8194", compression("e_ZLIB", 1, 2, 2)},
        {"serving, asked scheme not offered", serving(0, {2}), {"prolog_connectask"}, 0,
         {"serving_alive", "serving_grant"},
         "Could not negotiate compression for session with  127.0.0.1:8194 asked: 2",
         compression("e_NONE", 0, 2, 0)},
        {"serving, legacy CONNECTASK of an old peer", serving(1), {"legacy_connectask"}, 0,
         {"serving_alive", "serving_legacy_grant", "serving_legacy_alive"},
         "Sending features on CONNECTGRANT disabled legacy appVersion 17367040", nullptr},
        {"serving, legacy CONNECTASK of a version 2 peer", serving(0), {"legacy_connectask_v2"},
         0, {"serving_alive", "serving_legacy_grant_features"}, "sending CONNECTGRANT to", nullptr},
        {"serving, legacy CONNECTASK left to the owner", serving(2), {"legacy_connectask"}, 5,
         {"serving_alive"}, "", nullptr},
        {"serving, prolog ALIVE", serving(1), {"prolog_alive"}, 3, {"serving_alive"},
         " ALIVE was not expected from 127.0.0.1:8194", nullptr},
        {"mode 0 serves but answers no prolog CONNECTASK", serving(1, {}, 0),
         {"prolog_connectask"}, 3, {"serving_alive"}, " CONNECTASK not expected from", nullptr},
    };
}

// Every row, with every way of feeding the bytes: one result, the bytes
// written, what stays unread, and the log line that tells the outcome; the
// same session information whatever the feeding.
TEST(NegotiatorResultTest, Table)
{
    // The body is a lambda, so a failing ASSERT leaves the lambda and skips the remaining rows,
    // while a failing EXPECT lets them go on. The fixtures are built inside it too, so that
    // getpid() gives the id of the process in which the negotiator runs.
    testing_support::runInChild([] {
        testing_support::CallbackLogCapture logs(isNegotiatorCategory);
        const std::map<std::string, std::string> fixtures = negotiationFixtures(::getpid());
        ASSERT_FALSE(fixtures.empty());
        // A misspelt fixture name fails the test with that name and goes on with an empty string,
        // where map::at would throw without saying which row was wrong.
        auto bytes = [&](const std::string& name) {
            auto it = fixtures.find(name);
            EXPECT_TRUE(it != fixtures.end()) << name;
            return it == fixtures.end() ? std::string() : it->second;
        };
        for (const Row& row : resultTable()) {
            // The peer's messages stay separate because the feeding decides about their
            // boundaries. The expected output is joined, since the channel gives back what was
            // written as one string.
            std::vector<std::string> peer;
            for (const std::string& name : row.d_peer) {
                peer.push_back(bytes(name));
            }
            std::string written;
            for (const std::string& name : row.d_written) {
                written += bytes(name);
            }
            std::string firstPrint;
            for (Feed feed : k_FEEDS) {
                SCOPED_TRACE(std::string(row.d_label) + ", " + feedName(feed));
                // Cleared before the negotiator is built, so that the search below sees this run's
                // lines, those of the constructor included, and cannot be satisfied by an earlier
                // feeding.
                logs.clear();
                Negotiation negotiation(row.d_setup);
                EXPECT_EQ(0, negotiation.negotiator()->start());
                negotiation.feed(peer, feed);
                // An ASSERT and not an EXPECT, because the lines below dereference info(), which
                // is null if the callback has not run.
                ASSERT_EQ(std::vector<int>{row.d_result}, negotiation.results());
                EXPECT_EQ(NuvrelSessionNegotiator::COMPLETE, negotiation.negotiator()->state());
                EXPECT_EQ(testing_support::toHex(written),
                          testing_support::toHex(negotiation.channel().written()));
                // A failure drops what it was given; bytes fed to it one at a
                // time after it failed stay.
                const bool bytewise = feed == Feed::e_BYTE_BY_BYTE || feed == Feed::e_EAGER_BYTES;
                // Take the packet length 70000: fed in one piece, the whole message is dropped
                // with the failure. Fed eagerly, the negotiator fails as soon as it can read the
                // length, and bytes that come later find no reader and stay. How many stay depends
                // on the feeding, so the check is left out there; results 0 and 5 are checked for
                // every feeding.
                if (!bytewise || row.d_result == 0 || row.d_result == 5) {
                    EXPECT_EQ(testing_support::toHex(
                                  row.d_unconsumed.empty() ? "" : bytes(row.d_unconsumed)),
                              testing_support::toHex(negotiation.channel().unconsumed()));
                }
                EXPECT_FALSE(negotiation.channel().hasPendingRead());
                // A negotiation that ends by itself must not cancel reads on the channel, since
                // the next read there belongs to the channel's next user.
                EXPECT_EQ(0, negotiation.channel().numCancels());
                if (!row.d_log.empty()) {
                    EXPECT_NE(std::string::npos, logs.namedText().find(row.d_log))
                        << logs.namedText();
                }
                if (row.d_check) {
                    row.d_check(*negotiation.info());
                }
                // Whatever print shows must not depend on how the bytes were cut. The first
                // feeding sets the reference and the others are compared with it.
                const std::string print = printed(*negotiation.info());
                if (firstPrint.empty()) {
                    firstPrint = print;
                }
                else {
                    EXPECT_EQ(firstPrint, print);
                }
                // Nothing more is read or reported.
                negotiation.channel().feed(bytes("prolog_alive"));
                EXPECT_EQ(1U, negotiation.results().size());
            }
        }
    });
}

// The counts the reader leaves while a message is incomplete.
TEST(NegotiatorReadTest, AsksForWhatIsMissing)
{
    // Drives one client by hand, cutting each message at 24 bytes. The counts are totals from the
    // start of the message and not what is still to come: after 24 bytes of the grant the reader
    // asks for grant.size(), not for grant.size() - 24.
    const auto fixtures = negotiationFixtures(::getpid());
    Negotiation negotiation(connecting());
    auto& channel = negotiation.channel();
    negotiation.negotiator()->start();
    EXPECT_EQ(NuvrelSessionNegotiator::ALIVE_WAIT, negotiation.negotiator()->state());
    // The first request covers a message header and not the whole ALIVE, whose length is unknown
    // until the header has been read.
    EXPECT_EQ(24, channel.pendingNumBytes());
    EXPECT_FALSE(channel.pendingReadIsTimed());  // not a channel-pool channel

    const std::string alive = fixtures.at("alive16");
    channel.feed(alive.substr(0, 24));
    EXPECT_EQ(88, channel.pendingNumBytes());  // the long header
    channel.feed(alive.substr(24));
    EXPECT_EQ(NuvrelSessionNegotiator::CONNECTGRANT_WAIT, negotiation.negotiator()->state());
    // The ALIVE has been consumed, so the count starts again at 24 for the next message. By now
    // the protocol version is set and the CONNECTASK is written, both within the feed call above.
    EXPECT_EQ(24, channel.pendingNumBytes());
    EXPECT_EQ("1.6.0.0", versionOf(negotiation.negotiator()->sessionInfo().protocolVersion()));
    EXPECT_EQ(fixtures.at("ask16"), channel.written());

    const std::string grant = fixtures.at("grant16");
    channel.feed(grant.substr(0, 24));
    EXPECT_EQ(static_cast<int>(grant.size()), channel.pendingNumBytes());
    EXPECT_TRUE(negotiation.results().empty());
    channel.feed(grant.substr(24));
    EXPECT_EQ(std::vector<int>{0}, negotiation.results());
    // The packet is kept whole after completion, header included and in one block, although it
    // arrived in two pieces.
    EXPECT_EQ(grant, std::string(negotiation.negotiator()->connectPacket(),
                                 static_cast<std::size_t>(
                                     negotiation.negotiator()->connectPacketLength())));
}

// Seven bytes in CONNECTGRANT_WAIT (a reader called early): needed = 8 and
// no callback; the eighth byte gives the packet length 70000.
TEST(NegotiatorReadTest, SevenBytesThenAnImpossiblePacketLength)
{
    const auto fixtures = negotiationFixtures(::getpid());
    Negotiation negotiation(connecting());
    auto& channel = negotiation.channel();
    negotiation.negotiator()->start();
    channel.feed(fixtures.at("alive16"));
    // Turned on after the ALIVE, so that the ALIVE is read normally and the early calls start with
    // the grant. From here the reader is called with fewer than the 24 bytes it asked for.
    channel.setEager(true);
    const std::string head = fixtures.at("len70000").substr(0, 8);
    channel.feed(head.substr(0, 7));
    EXPECT_EQ(8, channel.pendingNumBytes());
    EXPECT_TRUE(negotiation.results().empty());
    channel.feed(head.substr(7));
    // The failure comes with eight bytes, without waiting for the full 24: a length that cannot be
    // right is refused as soon as it can be read. The eight bytes are dropped with it.
    EXPECT_EQ(std::vector<int>{3}, negotiation.results());
    EXPECT_EQ("", channel.unconsumed());
}

// Each case ends a pending read with a status and expects one report and the state COMPLETE. A
// time-out gives 4 in both waiting states; the other statuses give 1, and so does a success that
// brings no data, because there is nothing to parse.
TEST(NegotiatorReadTest, ReadFailureStatuses)
{
    struct Case {
        const char* d_label;
        bool d_afterAlive;
        int d_status;
        int d_result;
    };
    const Case cases[] = {
        {"time-out waiting for the ALIVE", false, qvlink::foundation::ReadResult::READ_TIMEOUT, 4},
        {"time-out waiting for the grant", true, qvlink::foundation::ReadResult::READ_TIMEOUT, 4},
        {"closed", true, qvlink::foundation::ReadResult::READ_CLOSED, 1},
        {"cancelled by someone else", true, qvlink::foundation::ReadResult::READ_CANCELED, 1},
        {"any other status", false, 7, 1},
        {"success without data", true, qvlink::foundation::ReadResult::READ_SUCCESS, 1},
    };
    const auto fixtures = negotiationFixtures(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_label);
        Negotiation negotiation(connecting());
        negotiation.negotiator()->start();
        // The ALIVE moves the client on to CONNECTGRANT_WAIT; without it the read fails in
        // ALIVE_WAIT.
        if (c.d_afterAlive) {
            negotiation.channel().feed(fixtures.at("alive16"));
        }
        negotiation.channel().failRead(c.d_status);
        EXPECT_EQ(std::vector<int>{c.d_result}, negotiation.results());
        EXPECT_EQ(NuvrelSessionNegotiator::COMPLETE, negotiation.negotiator()->state());
    }
}

// A read or write that cannot be started: result 1 through the callback,
// before `start` returns 0.
TEST(NegotiatorStartTest, FailuresToStartAreReportedThroughTheCallback)
{
    const auto fixtures = negotiationFixtures(::getpid());
    {
        // A connecting negotiator begins with a read, so the channel has to be told to refuse it
        // before start is called.
        Negotiation negotiation(connecting());
        negotiation.channel().setReadResult(-6);
        EXPECT_EQ(0, negotiation.negotiator()->start());
        EXPECT_EQ(std::vector<int>{1}, negotiation.results());
    }
    {
        // A serving negotiator begins by writing its ALIVE. When that fails it reports and must
        // not go on to read, which the count of 0 reads checks.
        Negotiation negotiation(serving(1));
        negotiation.channel().setWriteResult(-3);
        EXPECT_EQ(0, negotiation.negotiator()->start());
        EXPECT_EQ(std::vector<int>{1}, negotiation.results());
        EXPECT_EQ(0, negotiation.channel().numReads());
    }
    // The CONNECTASK cannot be written, in either framing.
    for (const char* alive : {"alive16", "alive_plain"}) {
        SCOPED_TRACE(alive);
        Negotiation negotiation(connecting());
        negotiation.negotiator()->start();
        negotiation.channel().setWriteResult(-2);
        // The grant comes in the same piece as the ALIVE. After the failed write the negotiator
        // must not go on to parse it: the result is the single 1, and the grant is dropped with
        // the rest.
        negotiation.channel().feed(fixtures.at(alive) + fixtures.at("grant16"));
        EXPECT_EQ(std::vector<int>{1}, negotiation.results());
        EXPECT_EQ("", negotiation.channel().unconsumed());
        EXPECT_FALSE(negotiation.channel().hasPendingRead());
    }
    // The serving side's grant cannot be written.
    for (const char* ask : {"prolog_connectask", "legacy_connectask"}) {
        SCOPED_TRACE(ask);
        Negotiation negotiation(serving(1));
        negotiation.negotiator()->start();
        // Set after start, because start itself writes the serving side's ALIVE; set earlier, the
        // test would fail there and not reach the grant.
        negotiation.channel().setWriteResult(-2);
        negotiation.channel().feed(fixtures.at(ask));
        EXPECT_EQ(std::vector<int>{1}, negotiation.results());
    }
}

// The callback runs once; the owner destroys the negotiator inside it on
// every path that reports (success and failure, both framings, both modes,
// read failures and start failures).
TEST(NegotiatorCallbackTest, OwnerMayDestroyTheNegotiatorInsideTheCallback)
{
    // A way to reach the callback. d_failStatus ends the pending read after the messages were fed,
    // and d_readResult makes the read in start fail, in which case the callback runs inside start
    // and no peer messages are needed.
    struct Case {
        const char* d_label;
        Settings d_setup;
        std::vector<std::string> d_peer;
        int d_failStatus;  // 0: none
        int d_readResult;  // of the channel's read at start
        int d_result;
    };
    const Case cases[] = {
        {"prolog grant", connecting({1}), {"alive16", "grant16_m2", "tail"}, 0, 0, 0},
        {"unfit grant", connecting(), {"alive16", "grant16_m2"}, 0, 0, 3},
        {"legacy grant", connecting(), {"alive_plain", "legacy_grant", "tail"}, 0, 0, 0},
        {"bad legacy type", connecting(), {"alive_plain", "legacy_errorcomm"}, 0, 0, 3},
        {"serving, prolog", serving(1, {1}), {"prolog_connectask"}, 0, 0, 0},
        {"serving, legacy", serving(1), {"legacy_connectask"}, 0, 0, 0},
        {"serving, left to the owner", serving(2), {"prolog_connectask"}, 0, 0, 5},
        {"time-out", connecting(), {"alive16"}, qvlink::foundation::ReadResult::READ_TIMEOUT, 0, 4},
        {"read cannot start", connecting(), {}, 0, -6, 1},
    };
    const auto fixtures = negotiationFixtures(::getpid());
    for (const Case& c : cases) {
        for (Feed feed : k_FEEDS) {
            SCOPED_TRACE(std::string(c.d_label) + ", " + feedName(feed));
            Negotiation negotiation(c.d_setup);
            int calls = 0;
            negotiation.onResult([&] {
                ++calls;
                // This destroys the negotiator while its own member functions are still on the
                // stack. After calling the callback the negotiator may therefore not touch a
                // member again, on any of the paths listed above.
                negotiation.negotiator().reset();
            });
            negotiation.channel().setReadResult(c.d_readResult);
            // In the last case the negotiator is already gone when start returns, so start has to
            // work out its return value without the object. From here on the test must not use
            // negotiator() without checking it either.
            negotiation.negotiator()->start();
            std::vector<std::string> peer;
            for (const std::string& name : c.d_peer) {
                peer.push_back(fixtures.at(name));
            }
            // For some feedings the negotiator dies in the middle of this call, and the bytes
            // still to be fed, such as the tail, arrive with no reader on the channel.
            negotiation.feed(peer, feed);
            if (c.d_failStatus != 0) {
                negotiation.channel().failRead(c.d_failStatus);
            }
            EXPECT_EQ(1, calls);
            EXPECT_EQ(std::vector<int>{c.d_result}, negotiation.results());
            EXPECT_EQ(nullptr, negotiation.negotiator());
            // Late notices and data find nobody.
            negotiation.channel().deliverCancelNotices();
            negotiation.channel().feed(fixtures.at("grant16"));
            negotiation.channel().failRead(1);
            EXPECT_EQ(1, calls);
        }
    }
}

// Cancelling is the one way to end a negotiation without a report. The three blocks cover a
// negotiator cancelled while it waits, one destroyed while it waits, and one that was not started;
// the number of cancels shows whether the channel was touched.
TEST(NegotiatorCancelTest, NoCallbackAfterCancel)
{
    const auto fixtures = negotiationFixtures(::getpid());
    // Cancelled while waiting for the grant: the read is cancelled, its
    // notice and later data report nothing.
    {
        Negotiation negotiation(connecting());
        auto& channel = negotiation.channel();
        negotiation.negotiator()->start();
        channel.feed(fixtures.at("alive16"));
        negotiation.negotiator()->cancel();
        // The state becomes COMPLETE just as after a result, so the state alone does not tell a
        // cancelled negotiation from a finished one.
        EXPECT_EQ(NuvrelSessionNegotiator::COMPLETE, negotiation.negotiator()->state());
        EXPECT_EQ(1, channel.numCancels());
        EXPECT_FALSE(channel.hasPendingRead());
        // The cancelled read's notice (a failure status) reports nothing.
        channel.deliverCancelNotices();
        channel.failRead(qvlink::foundation::ReadResult::READ_TIMEOUT);
        negotiation.negotiator()->cancel();  // nothing more
        EXPECT_EQ(1, channel.numCancels());
        EXPECT_TRUE(negotiation.results().empty());
    }
    // Destroyed while its read is pending: the notice comes after the
    // negotiator is gone and finds nobody.
    {
        Negotiation negotiation(connecting());
        negotiation.negotiator()->start();
        negotiation.negotiator().reset();
        // The destructor cancels the pending read by itself; an owner need not call cancel before
        // it lets go of the negotiator.
        EXPECT_EQ(1, negotiation.channel().numCancels());
        negotiation.channel().deliverCancelNotices();
        EXPECT_TRUE(negotiation.results().empty());
    }
    // Never started: nothing of the channel's is cancelled.
    {
        Negotiation negotiation(connecting());
        negotiation.negotiator()->cancel();
        // With no read of its own pending, the negotiator must leave the channel alone, as a
        // cancel could hit a read that belongs to someone else. The destructor keeps to this as
        // well.
        EXPECT_EQ(0, negotiation.channel().numCancels());
        EXPECT_EQ(NuvrelSessionNegotiator::COMPLETE, negotiation.negotiator()->state());
        negotiation.negotiator().reset();
        EXPECT_EQ(0, negotiation.channel().numCancels());
    }
}

// The numbers are written out to pin the value of each state as well as its name. A value outside
// 0 to 4, negative ones included, gives "UNKNOWN".
TEST(NegotiatorStateTest, Names)
{
    EXPECT_STREQ("INITIAL", NuvrelSessionNegotiator::stateToString(0));
    EXPECT_STREQ("ALIVE_WAIT", NuvrelSessionNegotiator::stateToString(1));
    EXPECT_STREQ("CONNECTGRANT_WAIT", NuvrelSessionNegotiator::stateToString(2));
    EXPECT_STREQ("CONNECTASK_WAIT", NuvrelSessionNegotiator::stateToString(3));
    EXPECT_STREQ("COMPLETE", NuvrelSessionNegotiator::stateToString(4));
    EXPECT_STREQ("UNKNOWN", NuvrelSessionNegotiator::stateToString(5));
    EXPECT_STREQ("UNKNOWN", NuvrelSessionNegotiator::stateToString(-1));
}

// The construction: what the session information starts with, the time-out
// default, and the log lines.
TEST(NegotiatorConstructionTest, SessionInformationAndLogLines)
{
    testing_support::runInChild([] {
        testing_support::CallbackLogCapture logs(isNegotiatorCategory);
        // The first address is the local one and the second the peer's, as the checks of
        // localAddress and peerAddress show. The log lines name the peer.
        testing_support::FakeAsyncChannel channel(16, qvlink::foundation::IPv4Address("10.1.2.3", 5000),
                                                  qvlink::foundation::IPv4Address("10.9.8.7", 8196));
        qvlink::foundation::PooledBufferChainFactory factory(64);
        const std::uint8_t protocol[4] = {1, 6, 0, 0};
        // Built directly, not through Negotiation, to pass values the other tests do not use: no
        // features, and -1 in the place of the time-out. The mode 2 is the connecting side, since
        // the negotiator waits for the ALIVE once it is started.
        NuvrelSessionNegotiator negotiator(
            &channel, 2, [](int, const SessionInfo&) {}, &factory, 11, k_APPLICATION_VERSION,
            protocol, 99, nullptr, -1, std::vector<std::int32_t>{1, 2}, 1);
        const SessionInfo& info = negotiator.sessionInfo();
        EXPECT_EQ(11U, info.productType());
        EXPECT_TRUE(info.isSdk());
        EXPECT_EQ(99U, info.serialNumber());
        EXPECT_EQ(qvlink::foundation::IPv4Address("10.1.2.3", 5000), info.localAddress());
        EXPECT_EQ(qvlink::foundation::IPv4Address("10.9.8.7", 8196), info.peerAddress());
        // The constructor logs and fills in the session information but leaves the channel alone;
        // the negotiation begins with start.
        EXPECT_EQ(NuvrelSessionNegotiator::INITIAL, negotiator.state());
        const std::string text = logs.namedText();
        EXPECT_NE(std::string::npos,
                  text.find("INFO NuvrelSessionNegotiator::NuvrelSessionNegotiator Peer: "
                            "10.9.8.7:8196 Compressions: 2"))
            << text;
        // The line is written even though the features passed in are null.
        EXPECT_NE(std::string::npos,
                  text.find("DEBUG NuvrelSessionNegotiator::NuvrelSessionNegotiator features = "))
            << text;
        negotiator.start();
        EXPECT_NE(std::string::npos,
                  logs.namedText().find("INFO NuvrelSessionNegotiator::start negotiating with "
                                        "10.9.8.7:8196"));
        // The expected text names ALIVE_WAIT, so the line has to be logged before cancel moves the
        // state to COMPLETE.
        negotiator.cancel();
        EXPECT_NE(std::string::npos,
                  logs.namedText().find("INFO NuvrelSessionNegotiator.cancel Cancelling read "
                                        "during negotiation with 10.9.8.7:8196. Current "
                                        "state: ALIVE_WAIT"));
    });
}

}  // namespace
