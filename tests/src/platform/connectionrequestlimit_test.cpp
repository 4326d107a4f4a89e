/*
 * Checks a limit on how many requests may be outstanding on a connection at once, with the surplus
 * waiting in a queue. The tests work through a fixture that joins the limit to a fake transport,
 * which records what is sent, and to a dispatcher that holds jobs until it is told to run them.
 * Request-sent notices arrive through those jobs, so a test must run them before it looks at
 * notices, and does the same before it looks for requests released by a completion.
 */
#include "src/platform/connectionrequestlimit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/messageprolog.h"
#include "testing/judge.h"
#include "testing/platformconnectionfakes.h"

namespace qvlink::connectionRequestLimitTest {
namespace {

using testing_support::FakePlatformTransport;
using testing_support::ManualEventDispatcher;

struct Notice {
    int d_result;
    unsigned int d_contextId;
};

// A limit over a fake transport, whose jobs run on a manual dispatcher.
struct LimitFixture {
    // The callbacks capture the fixture's address, so a fixture must stay where it was built and
    // not be copied or moved.
    explicit LimitFixture(int bound)
    : d_limit(&d_transport,
              [this](const ConnectionRequestLimitImpl::Job& job) {
                  return d_dispatcher.dispatchOnQueue(job, 1);
              },
              [this](PlatformTransport::SendResult result, unsigned int id,
                     const api::MessageProlog&) { d_notices.push_back(Notice{result, id}); },
              ".{1}.<127.0.0.1:8194>", bound)
    {
    }

    // Puts the same id into the prolog and the call, so the transport's record can be matched with
    // the id that the limit tracks.
    int send(unsigned int id)
    {
        api::MessageProlog prolog(1214, 77);
        prolog.setContextId(&id, 1);
        return d_limit.sendRequest(id, prolog, foundation::Blob());
    }

    // The context ids of the messages sent, in order.
    std::vector<unsigned int> sentIds() const
    {
        std::vector<unsigned int> ids;
        for (const FakePlatformTransport::Sent& sent : d_transport.sent()) {
            ids.push_back(sent.d_prolog.contextId());
        }
        return ids;
    }

    FakePlatformTransport d_transport;
    ManualEventDispatcher d_dispatcher;
    std::vector<Notice> d_notices;
    // Declared last on purpose: it is built after the transport, dispatcher and notices it refers
    // to, and destroyed before them.
    ConnectionRequestLimitImpl d_limit;
};

TEST(ConnectionRequestLimitTest, BoundTwoQueuesTheRestAndDrainsInOrderOnCompletions)
{
    LimitFixture f(2);
    for (unsigned int id = 1; id <= 4; ++id) {
        EXPECT_EQ(0, f.send(id));
    }
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), f.sentIds());
    EXPECT_EQ(2, f.d_limit.outstandingCount());
    EXPECT_EQ(2, f.d_limit.numPending());
    f.d_dispatcher.runJobs();
    ASSERT_EQ(2u, f.d_notices.size());  // one request-sent notice per send

    // A completion frees one slot and the longest-waiting request takes it: 3 goes out for 1, then
    // 4 for 2. The outstanding count is therefore still 2 at the end, with nothing left waiting.
    f.d_limit.requestCompleted(1);
    f.d_dispatcher.runJobs();
    EXPECT_EQ((std::vector<unsigned int>{1, 2, 3}), f.sentIds());
    f.d_limit.requestCompleted(2);
    f.d_dispatcher.runJobs();
    EXPECT_EQ((std::vector<unsigned int>{1, 2, 3, 4}), f.sentIds());
    EXPECT_EQ(2, f.d_limit.outstandingCount());
    EXPECT_EQ(0, f.d_limit.numPending());
    ASSERT_EQ(4u, f.d_notices.size());
    EXPECT_EQ(4u, f.d_notices[3].d_contextId);
}

TEST(ConnectionRequestLimitTest, NoBoundSendsEverythingAtOnce)
{
    // Zero and negative bounds both mean no limit.
    for (int bound : {0, -1}) {
        LimitFixture f(bound);
        for (unsigned int id = 1; id <= 5; ++id) {
            EXPECT_EQ(0, f.send(id));
        }
        EXPECT_EQ(5, f.d_transport.numSent()) << bound;
        EXPECT_EQ(0, f.d_limit.numPending()) << bound;
    }
}

TEST(ConnectionRequestLimitTest, CancellingAQueuedRequestSendsNothing)
{
    LimitFixture f(1);
    f.send(1);
    f.send(2);
    f.send(3);
    // Request 2 leaves the queue without a message, and request 1 keeps its slot. When that slot
    // is freed, 3 goes next.
    EXPECT_EQ(0, f.d_limit.cancelRequest(2));
    EXPECT_EQ(1, f.d_transport.numSent());
    EXPECT_EQ(1, f.d_limit.outstandingCount());
    f.d_limit.requestCompleted(1);
    f.d_dispatcher.runJobs();
    EXPECT_EQ((std::vector<unsigned int>{1, 3}), f.sentIds());
}

TEST(ConnectionRequestLimitTest, CancellingASentRequestSendsOneCancelMessage)
{
    LimitFixture f(2);
    // Its bytes 03, 80, 00 and 07 read differently in reverse, so a wrong byte order in the
    // message would show.
    const unsigned int id = 0x03800007;
    f.send(id);
    // Drops the record of the request itself, so that the first entry below is the CANCEL.
    f.d_transport.clearSent();
    EXPECT_EQ(0, f.d_limit.cancelRequest(id));
    EXPECT_EQ(0, f.d_limit.outstandingCount());
    const std::vector<FakePlatformTransport::Sent> sent = f.d_transport.sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0, sent[0].d_payloadLength);

    // The CANCEL as the protocol lays it out: a 20-byte header (version 1.6,
    // type 1226, packet and prolog lengths, one context-id word, no
    // padding, header of 5 words, service code 0, no encoding or flags)
    // and the id, big-endian like every header word.
    std::string expected;
    // The 24 is the whole packet in bytes, 20 of header and 4 for the id, and the 6 is the same
    // length in 4-byte words. Building the bytes in Python keeps the expected value independent of
    // the C++ prolog code.
    ASSERT_TRUE(testing_support::runPython(
        "import struct\n"
        "header = struct.pack('>BBHIHBBIBBH', 1, 6, 1226, 24, 6, 1, 5, 0, 0, 0, 0)\n"
        "print((header + struct.pack('>I', " + std::to_string(id) + ")).hex())\n",
        &expected));
    std::string actual;
    for (int i = 0; i < sent[0].d_prolog.numBytes(); ++i) {
        static const char k_DIGITS[] = "0123456789abcdef";
        actual += k_DIGITS[sent[0].d_prolog.data()[i] >> 4];
        actual += k_DIGITS[sent[0].d_prolog.data()[i] & 15];
    }
    // Python's print ends its line with a newline, so one is added to the other side.
    EXPECT_EQ(expected, actual + "\n");

    // A CANCEL alone (the slot already given back) leaves the count.
    f.send(9);
    EXPECT_EQ(0, f.d_limit.sendCancel(9));
    EXPECT_EQ(1, f.d_limit.outstandingCount());
}

TEST(ConnectionRequestLimitTest, RefusedSendsReturnTheTransportCodeAndCountNothing)
{
    for (auto result : {PlatformTransport::FAILURE, PlatformTransport::MESSAGE_TOO_LARGE}) {
        LimitFixture f(2);
        f.d_transport.setSendResult(result);
        EXPECT_EQ(int(result), f.send(1));
        EXPECT_EQ(0, f.d_limit.outstandingCount());
        // A refused send still produces a notice, and that notice carries the transport's result.
        f.d_dispatcher.runJobs();
        ASSERT_EQ(1u, f.d_notices.size());
        EXPECT_EQ(int(result), f.d_notices[0].d_result);

        // A refused CANCEL is reported too.
        EXPECT_EQ(int(result), f.d_limit.sendCancel(1));
    }
}

TEST(ConnectionRequestLimitTest, ResetDropsWaitingRequestsAndZeroesTheCount)
{
    LimitFixture f(1);
    f.send(1);
    f.send(2);
    f.send(3);
    f.d_limit.reset();
    EXPECT_EQ(0, f.d_limit.outstandingCount());
    EXPECT_EQ(0, f.d_limit.numPending());
    // Goes out at once although the bound is 1 and request 1 was not completed, because the reset
    // freed its slot. Requests 2 and 3 are gone for good.
    f.send(4);
    EXPECT_EQ((std::vector<unsigned int>{1, 4}), f.sentIds());
}

TEST(ConnectionRequestLimitTest, ReplacedListenerAloneHearsLaterSends)
{
    LimitFixture f(0);
    std::vector<unsigned int> second;
    f.send(1);
    f.d_limit.setRequestSentListener(
        [&second](PlatformTransport::SendResult, unsigned int id, const api::MessageProlog&) {
            second.push_back(id);
        });
    f.send(2);
    // Neither notice has been delivered before this point. The first still reaches the old
    // listener, so a notice belongs to the listener in place when its request was sent, not when
    // the job runs.
    f.d_dispatcher.runJobs();
    ASSERT_EQ(1u, f.d_notices.size());
    EXPECT_EQ(1u, f.d_notices[0].d_contextId);
    EXPECT_EQ(std::vector<unsigned int>{2}, second);
}

}  // namespace
}  // namespace qvlink::connectionRequestLimitTest
