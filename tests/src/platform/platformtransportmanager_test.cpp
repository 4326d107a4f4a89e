/*
 * Runs the TCP transports and their manager against simulator processes, over the adapter road and
 * the direct one, in plain text, over zlib and over TLS, and checks how the adapters translate
 * settings without a network. A session starts a dispatcher and a scheduler and builds a manager
 * on them. A test starts the manager, creates a transport, starts it with an owner's callbacks and
 * waits for the owner to collect CONNECTED, FAILED or TERMINATED. The owner must outlive the
 * transport's last report, since the callbacks point to it. Where the wire content matters, the
 * simulator writes a record file that is parsed and polled here.
 */
#include "src/platform/platformtransportmanager.h"

#include <atomic>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/connectors/apisslnegotiator.h"
#include "groups/api/connectors/nosslnegotiator.h"
#include "src/common/errorutil.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/kendroadapter.h"
#include "src/platform/platformtransporttcp.h"
#include "src/platform/xtlsadadapter.h"
#include "testing/channelpoolfixtures.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"
#include "tests/groups/api/connectors/tlstestutil.h"

namespace qvlink::platformTransportManagerTest {
namespace {

using Event = PlatformTransport::EventType;

// The owner's side of one transport: the state reports, in order.
class Owner {
  public:
    // The returned callback captures this and is called on the transport's threads, so it locks,
    // appends and wakes the waiting test.
    PlatformTransport::StateCallback stateCallback()
    {
        return [this](Event event, int code) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_reports.emplace_back(event, code);
            d_changed.notify_all();
        };
    }

    // Keeps the type and the payload length of a message but not its bytes, so the tests built on
    // it do not compare content.
    PlatformTransport::DataCallback dataCallback()
    {
        return [this](const api::MessageProlog& prolog, const foundation::Blob& payload) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_received.emplace_back(prolog.messageType(), payload.dataLength());
            d_changed.notify_all();
        };
    }

    // Waits (at most 20 s) for `count` received messages: (type, length).
    std::vector<std::pair<int, int>> waitForMessages(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The outcome of the wait is not reported. After a time-out the list is shorter than asked
        // for, and the caller's comparison fails and prints what did arrive.
        d_changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return d_received.size() >= count; });
        return d_received;
    }

    // Waits (at most 20 s) for `count` reports; all of them.
    std::vector<std::pair<int, int>> waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        d_changed.wait_for(lock, std::chrono::seconds(20),
                           [&] { return d_reports.size() >= count; });
        // The complete history comes back, even beyond count, so comparing it also catches a
        // report that should not have come, such as a second TERMINATED.
        return d_reports;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::pair<int, int>> d_reports;
    std::vector<std::pair<int, int>> d_received;
};

// A manager as a session makes one, on its own dispatcher.
struct Session {
    // Starts the two services but not the manager, because several tests examine a manager that is
    // not started or whose start fails. With tls null the connections are plain.
    explicit Session(const TlsOptionsImpl* tls = nullptr, int connectTimeoutMs = 5000)
    {
        d_dispatcher.start();
        d_scheduler->start();
        d_manager = std::make_unique<PlatformTransportTcpManager>(
            &d_dispatcher, std::make_shared<foundation::PooledBlobBufferFactory>(4096),
            d_scheduler, 11, "", KeepAliveSettings(), connectTimeoutMs, 0, 1, tls);
    }

    // The manager goes first, while the scheduler and the dispatcher it was given still run.
    ~Session()
    {
        d_manager.reset();
        d_scheduler->stop();
    }

    // Creates a transport without starting it. If creation fails, the expectation records it and
    // the caller gets a null pointer.
    std::shared_ptr<PlatformTransport> transport(int port, const std::string& host = "127.0.0.1")
    {
        std::shared_ptr<PlatformTransport> result;
        PlatformAddress address;
        address.d_host = host;
        address.d_port = port;
        EXPECT_EQ(0, d_manager->createTransport(&result, address, 0));
        return result;
    }

    // Declared before the manager, which gets its address, so that it is destroyed after it.
    EventDispatcherImpl d_dispatcher{nullptr, 2};
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler = std::make_shared<ApiTimerEventScheduler>();
    std::unique_ptr<PlatformTransportTcpManager> d_manager;
};

// One line of the simulator's record (testing/platformsim/psim/record.py):
// its kind and its key=value fields.
struct RecordLine {
    std::string d_kind;
    std::map<std::string, std::string> d_fields;

    // A missing key reads as "<absent>", so it can be told from a key that was written with an
    // empty value.
    std::string field(const std::string& key) const
    {
        const auto found = d_fields.find(key);
        return found == d_fields.end() ? std::string("<absent>") : found->second;
    }
};

// The complete lines of the record file at `path` (a line still being
// written is left out).
std::vector<RecordLine> readRecord(const std::string& path)
{
    // Binary mode keeps the bytes as written, without newline translation.
    std::ifstream file(path, std::ios::binary);
    std::stringstream whole;
    whole << file.rdbuf();
    std::string text = whole.str();
    // Cuts the text after its last newline. "a x=1\nb y" has its newline at index 5 and is cut to
    // 6 characters; text without a newline becomes empty.
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::vector<RecordLine> lines;
    std::istringstream input(text);
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream words(line);
        RecordLine record;
        words >> record.d_kind;
        std::string token;
        while (words >> token) {
            const std::size_t equals = token.find('=');
            // Splits at the first '=', so "k=a=b" gives key "k" and value "a=b". A token without
            // one becomes a key with an empty value, because substr(0, npos) is the whole token.
            // If a key is repeated, the last value stays.
            record.d_fields[token.substr(0, equals)] =
                equals == std::string::npos ? std::string() : token.substr(equals + 1);
        }
        lines.push_back(record);
    }
    return lines;
}

// The lines of `kind`.
std::vector<RecordLine> linesOf(const std::vector<RecordLine>& lines, const std::string& kind)
{
    // Keeps the file's order, on which the sequence check of the high-water test depends.
    std::vector<RecordLine> result;
    for (const RecordLine& line : lines) {
        if (line.d_kind == kind) {
            result.push_back(line);
        }
    }
    return result;
}

// Reads the record until `done` holds for it, at most 30 s; the last read.
std::vector<RecordLine> waitForRecord(
    const std::string& path, const std::function<bool(const std::vector<RecordLine>&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The record is read at least once, even if the deadline were already past. The result may
    // still fail the condition after a time-out, so callers check its content and do not take the
    // return as success.
    std::vector<RecordLine> lines = readRecord(path);
    while (!done(lines) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = readRecord(path);
    }
    return lines;
}

// Waits (at most 30 s) until `transport` is in `state`.
bool waitForState(const PlatformTransportTcp& transport, PlatformTransportTcp::State state)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The state is sampled every 5 ms, so this suits states that last; one that comes and goes
    // between two samples is missed.
    while (transport.state() != state) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends two messages (8 and 1000 payload bytes) to an echoing simulator
// and expects both back.
void exchangeMessages(PlatformTransport* transport, Owner* owner)
{
    // Buffers of 256 bytes make the two sizes differ in kind: 8 bytes fit into one buffer, 1000
    // bytes take four.
    foundation::PooledBlobBufferFactory blobs(256);
    for (const int length : {8, 1000}) {
        api::MessageProlog prolog;
        // The type depends on the length, so the two replies cannot be confused: 1000 + 8 / 8 is
        // 1001 and 1000 + 1000 / 8 is 1125.
        prolog.setMessageType(static_cast<std::uint16_t>(1000 + length / 8));
        prolog.setPayloadNumBytes(static_cast<std::uint32_t>(length));
        foundation::Blob payload(&blobs);
        payload.setLength(length);
        EXPECT_EQ(PlatformTransport::SUCCESS, transport->sendMessage(prolog, payload));
    }
    // Compares all that the owner has received so far, so it must be an owner with no messages
    // yet.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1001, 8}, {1125, 1000}}),
              owner->waitForMessages(2));
}

TEST(PlatformTransportTcpManagerTest, SessionPoolConfiguration)
{
    const foundation::ChannelPoolConfiguration c =
        PlatformTransportTcpManager::channelPoolConfiguration();
    // 4 MiB for the low mark and 16 MiB for the high one. The test with the paused reader has to
    // send enough to pass the latter.
    EXPECT_EQ(4194304, c.writeQueueLowWater());
    EXPECT_EQ(16777216, c.writeQueueHighWater());
    EXPECT_EQ(0.0, c.readTimeout());
    EXPECT_EQ(1, c.minMessageSizeIn());
    EXPECT_EQ(1, c.typMessageSizeIn());
    EXPECT_EQ(4032, c.maxMessageSizeIn());
    EXPECT_FALSE(c.collectTimeMetrics());
    // Compared with a default configuration and not with a number: the manager leaves this setting
    // alone.
    EXPECT_EQ(foundation::ChannelPoolConfiguration().maxConnections(), c.maxConnections());
}

TEST(PlatformTransportTcpManagerTest, AdapterSwitch)
{
    struct Row {
        const char* d_value;
        bool d_adapter;
    };
    // Just the exact text "0" turns the adapter off. "00", " 0", "false", the empty string and an
    // unset variable leave it on, so the value is compared as text and not converted to a number
    // or a boolean.
    const Row rows[] = {{"0", false}, {"00", true}, {" 0", true}, {"false", true},
                        {"", true},   {"1", true},  {nullptr, true}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.d_adapter, PlatformTransportTcpManager::adapterSwitch(row.d_value))
            << (row.d_value ? row.d_value : "unset");
    }
    // The process reads the variable once.
    testing_support::runInChild([] {
        ::setenv("QVLINK_USEKENDRO", "0", 1);
        // The first session in this process fixes the choice.
        Session session;
        EXPECT_FALSE(session.d_manager->usesAdapter());
        ::setenv("QVLINK_USEKENDRO", "1", 1);
        // The variable now says "1", but the value read earlier still holds. That is why each
        // setting needs a child process of its own.
        Session later;
        EXPECT_FALSE(later.d_manager->usesAdapter());
    });
    testing_support::runInChild([] {
        ::unsetenv("QVLINK_USEKENDRO");
        Session session;
        EXPECT_TRUE(session.d_manager->usesAdapter());
    });
}

TEST(PlatformTransportTcpManagerTest, StartAndStop)
{
    Session session;
    // The feature text is there before the start.
    EXPECT_EQ("ALIVE_REQUEST_SUPPORTED:1\r\n", session.d_manager->featureText());
    // Stopping a manager that was not started is refused with -1, and so is a second stop later
    // on.
    EXPECT_EQ(-1, session.d_manager->stop());

    // A transport started before the manager has no queue to connect on.
    Owner early;
    std::shared_ptr<PlatformTransport> transport = session.transport(8194);
    // The refusal is the return value itself; the attempt does not begin.
    EXPECT_EQ(1, transport->start(early.stateCallback(), early.dataCallback(),
                                  foundation::TimeInterval(1, 0)));

    EXPECT_EQ(0, session.d_manager->start());
    // The queue id is non-zero while the manager runs and returns to 0 on stop, so it also tells
    // whether transports can start.
    EXPECT_NE(0, session.d_manager->queueId());
    EXPECT_EQ(-1, session.d_manager->start());
    EXPECT_EQ(0, session.d_manager->stop());
    EXPECT_EQ(0, session.d_manager->queueId());
    EXPECT_EQ(-1, session.d_manager->stop());
    // A stopped manager can be started again.
    EXPECT_EQ(0, session.d_manager->start());
    EXPECT_EQ(0, session.d_manager->stop());
}

// A session pool whose start fails; it counts its starts and stops.
class PoolThatDoesNotStart : public SessionPool {
  public:
    // Fails with -5, a value the manager does not use here, so a test can see whether it is passed
    // on or translated.
    int start() override
    {
        ++d_starts;
        return -5;
    }
    // Returns what the test has put into d_stopResult, to show whether the manager hands the
    // pool's result on.
    int stop() override
    {
        ++d_stops;
        return d_stopResult;
    }
    // This and the two overrides after it fail at once, as no connection is expected through a
    // pool that does not start.
    int connect(int*, const SessionStateCallback&, const foundation::IPv4Address&, int,
                const foundation::TimeInterval&, foundation::TransportSessionFactory*, void*,
                const foundation::SocketOptions*, const foundation::IPv4Address*) override
    {
        return -1;
    }
    int import(int*, const SessionStateCallback&, foundation::ManagedStreamSocket*,
               foundation::TransportSessionFactory*, void*) override
    {
        return -1;
    }
    int closeHandle(int) override { return -1; }

    std::atomic<int> d_starts{0};
    std::atomic<int> d_stops{0};
    int d_stopResult = 0;
};

// A session pool that does not start: 6 with its last error, the manager
// stays started (a second start is refused), and a stop still stops the pool
// and gives its result.
TEST(PlatformTransportTcpManagerTest, SessionPoolThatDoesNotStart)
{
    EventDispatcherImpl dispatcher(nullptr, 2);
    ASSERT_EQ(0, dispatcher.start());
    // The test shares the pool with the manager, so it can read the counters while the manager
    // owns its reference.
    auto pool = std::make_shared<PoolThatDoesNotStart>();
    pool->d_stopResult = 4;
    PlatformTransportTcpManager manager(&dispatcher,
                                        std::make_shared<foundation::PooledBlobBufferFactory>(64),
                                        nullptr, 11, "", KeepAliveSettings(), 5000, 0, 1, nullptr,
                                        nullptr, pool);
    // The pool's -5 does not come through: the manager turns it into its own 6 and sets the last
    // error's code and text to match.
    EXPECT_EQ(6, manager.start());
    EXPECT_EQ(6, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ("Failed to start session pool", ErrorUtil::errorInfo()->text);
    EXPECT_EQ(1, pool->d_starts.load());
    EXPECT_EQ(0, manager.queueId());

    // A transport of this manager cannot start: there is no queue.
    Owner owner;
    std::shared_ptr<PlatformTransport> transport;
    ASSERT_EQ(0, manager.createTransport(&transport, PlatformAddress{"127.0.0.1", 8194, {}}, 0));
    // The manager counts as started but has no queue, and it is the missing queue that refuses the
    // transport.
    EXPECT_EQ(1, transport->start(owner.stateCallback(), owner.dataCallback(),
                                  foundation::TimeInterval(1, 0)));

    // Refused before the pool is asked again, which the unchanged start count confirms.
    EXPECT_EQ(-1, manager.start());
    EXPECT_EQ(1, pool->d_starts.load());
    // The 4 is the pool's own result. This stop ends the started state, so the next one gives -1
    // and does not reach the pool.
    EXPECT_EQ(4, manager.stop());
    EXPECT_EQ(1, pool->d_stops.load());
    EXPECT_EQ(-1, manager.stop());
    EXPECT_EQ(1, pool->d_stops.load());
    // The transport is dropped and then the dispatcher stopped; the manager is destroyed later but
    // before the dispatcher object, which was declared first.
    transport.reset();
    dispatcher.stop();
}

TEST(PlatformTransportTcpManagerTest, UnreadableTlsCredentialsStopTheStart)
{
    // The test creates none of these files, so reading the credentials fails.
    const TlsOptionsImpl tls = TlsOptionsImpl::fromFiles("client.p12", "pw", "trust.p7");
    Session session(&tls);
    // Unlike the session pool's failure, this one leaves the manager unstarted: the stop that
    // follows gives -1.
    EXPECT_EQ(-2, session.d_manager->start());
    EXPECT_EQ(-1, session.d_manager->stop());
}

// The adapter road to the simulator: the session comes up (also over zlib),
// a closing simulator ends it, and a refused port fails with 9.
TEST(PlatformTransportTcpManagerTest, AdapterRoadToTheSimulator)
{
    Session session;
    // The adapter is the default. The second half lets the test run as well where the environment
    // sets the variable and may choose the other road.
    ASSERT_TRUE(session.d_manager->usesAdapter() ||
                std::getenv("QVLINK_USEKENDRO") != nullptr);
    ASSERT_EQ(0, session.d_manager->start());
    // One manager serves both rounds; each has its own simulator, owner and transport.
    for (const bool zlib : {false, true}) {
        SCOPED_TRACE(zlib);
        std::vector<std::string> arguments = {"--lifetime", "30", "--echo", "--features",
                                              "CLUSTER_INFO_SUPPORTED:1\r\n"};
        if (zlib) {
            arguments.insert(arguments.end(), {"--compression", "zlib"});
        }
        testing_support::PlatformSimProcess sim(arguments);
        ASSERT_TRUE(sim.ok()) << sim.error();
        Owner owner;
        std::shared_ptr<PlatformTransport> transport = session.transport(sim.port());
        ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                      foundation::TimeInterval(5, 0)));
        // The exact list shows that CONNECTED came first and with code 0, with no FAILED before
        // it.
        ASSERT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), owner.waitFor(1));
        std::string value;
        EXPECT_EQ(0, transport->getProperty(&value, "CLUSTER_INFO_SUPPORTED"));
        // Compression depends on what the server chose: the client's side is set up alike in both
        // rounds.
        EXPECT_EQ(zlib, transport->isCompressed());

        // Messages both ways: the simulator sends each one back.
        exchangeMessages(transport.get(), &owner);
        sim.stop();
        // The end was caused by the server and is still reported as TERMINATED with code 0, as
        // after a stop by the client.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
                  owner.waitFor(2));
    }

    Owner refused;
    std::shared_ptr<PlatformTransport> transport =
        session.transport(channelpool_testing::closedPort());
    // The start is accepted, since the refusal becomes known later; it arrives as FAILED with 9
    // and not as a return value.
    ASSERT_EQ(0, transport->start(refused.stateCallback(), refused.dataCallback(),
                                  foundation::TimeInterval(5, 0)));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, 9}}), refused.waitFor(1));
    EXPECT_EQ(0, session.d_manager->stop());
}

// What the simulator read of the adapter road's CONNECTASK: client type 11,
// version 3.16.0.1, protocol 1.0 (written 1.6 on the wire), zlib alone
// asked for, and the feature text with the local address and host name
// lines, which the simulator checks against its peer and its host name.
// The simulator then drops the client (TERMINATED), and a restart of the
// transport reconnects to it as its second client.
TEST(PlatformTransportTcpManagerTest, SimulatorRecordsTheConnectAskAndServesARestart)
{
    testing_support::TemporaryDirectory directory;
    const std::string record = directory.file("record");
    Session session;
    ASSERT_EQ(0, session.d_manager->start());
    testing_support::PlatformSimProcess sim(
        {"--lifetime", "60", "--clients", "2", "--record", record});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Owner owner;
    std::shared_ptr<PlatformTransport> transport = session.transport(sim.port());
    // Starts the same transport with the same owner each time, so the reports of both runs line up
    // in one list.
    const auto start = [&] {
        return transport->start(owner.stateCallback(), owner.dataCallback(),
                                foundation::TimeInterval(5, 0));
    };
    // Checks the four record lines that belong to one client: its client line, the CONNECTASK and
    // the two feature checks, which must follow each other directly.
    const auto checkClient = [&](const std::vector<RecordLine>& lines, int number) {
        SCOPED_TRACE(number);
        // From this client's line on: client, connectask, check, check.
        std::size_t at = 0;
        // Looks for the client line with this number. If there is none, at ends equal to the size
        // and the assertion after the loop fails, before anything past the end is read.
        while (at < lines.size() && !(lines[at].d_kind == "client" &&
                                      lines[at].field("number") == std::to_string(number))) {
            ++at;
        }
        ASSERT_LE(at + 4, lines.size());
        const std::string peer = lines[at].field("peer");
        // rfind with position 0 tests for a prefix: it yields 0 on a match at the start and npos
        // otherwise.
        EXPECT_EQ(0u, peer.rfind("127.0.0.1:", 0)) << peer;
        const RecordLine& ask = lines[at + 1];
        ASSERT_EQ("connectask", ask.d_kind);
        EXPECT_EQ("prolog", ask.field("framing"));
        EXPECT_EQ("1.6", ask.field("protocol"));
        EXPECT_EQ("3.16.0.1", ask.field("version"));
        EXPECT_EQ("11", ask.field("client-type"));
        EXPECT_EQ("2", ask.field("compression-mask"));
        const RecordLine& address = lines[at + 2];
        const RecordLine& name = lines[at + 3];
        EXPECT_EQ("HOSTIPPORT", address.field("feature"));
        EXPECT_EQ("pass", address.field("result"));
        EXPECT_EQ("HOSTNAME", name.field("feature"));
        EXPECT_EQ("pass", name.field("result"));
        // The peer is the address the simulator saw, so the text the client wrote about its own
        // end must agree with it. Both the features and the host name are stored in hex in the
        // record, because they contain line breaks or spaces that would split the fields.
        EXPECT_EQ("ALIVE_REQUEST_SUPPORTED:1\r\nHOSTIPPORT: " + peer + "\r\nHOSTNAME: " +
                      testing_support::bytesFromHex(name.field("expected")) + "\r\n",
                  testing_support::bytesFromHex(ask.field("features")));
    };
    // A client leaves two check lines, so 2 means that the first client's lines are complete and 4
    // that the second's are too. They are the last lines checkClient reads.
    const auto checksOf = [](int count) {
        return [count](const std::vector<RecordLine>& lines) {
            return linesOf(lines, "check").size() >= static_cast<std::size_t>(count);
        };
    };

    ASSERT_EQ(0, start());
    ASSERT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), owner.waitFor(1));
    checkClient(waitForRecord(record, checksOf(2)), 1);

    // This signal makes the simulator drop the client but go on serving, which leaves its second
    // place for the restart.
    ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR2));
    ASSERT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
              owner.waitFor(2));

    // Started again only after TERMINATED has been seen, when the first run of the transport is
    // over.
    ASSERT_EQ(0, start());
    ASSERT_EQ((std::vector<std::pair<int, int>>{
                  {Event::CONNECTED, 0}, {Event::TERMINATED, 0}, {Event::CONNECTED, 0}}),
              owner.waitFor(3));
    checkClient(waitForRecord(record, checksOf(4)), 2);

    EXPECT_EQ(0, transport->stop());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0},
                                                {Event::TERMINATED, 0},
                                                {Event::CONNECTED, 0},
                                                {Event::TERMINATED, 0}}),
              owner.waitFor(4));
    int status = -1;
    // The simulator ends by itself after its second client, well before its lifetime of 60
    // seconds. The status is examined as a wait status: a normal exit with code 0.
    ASSERT_TRUE(sim.waitForExit(std::chrono::seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<RecordLine> ends = linesOf(readRecord(record), "end");
    // One end line per client, and the drop asked for by the signal counts as a status of 0 too.
    ASSERT_EQ(2u, ends.size());
    EXPECT_EQ("0", ends[0].field("status"));
    EXPECT_EQ("0", ends[1].field("status"));
    transport.reset();
    EXPECT_EQ(0, session.d_manager->stop());
}

// A server that asks for TLS (START_TLS where the ALIVE was due) fails the
// attempt of a session without TLS options with 3.
TEST(PlatformTransportTcpManagerTest, StartTlsWithoutTlsOptionsFails)
{
    Session session;
    ASSERT_EQ(0, session.d_manager->start());
    // START_TLS: version 1.6, type 1200, 24 bytes, a prolog of 6 words with
    // one context-id word, header of 5 words, service code 9.
    testing_support::PlatformSimProcess sim(
        {"--lifetime", "30", "--at",
         "alive=send:010604b0 00000018 00060105 00000009 00000000 00000000"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Owner owner;
    std::shared_ptr<PlatformTransport> transport = session.transport(sim.port());
    ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                  foundation::TimeInterval(5, 0)));
    // Exactly one FAILED and no CONNECTED: the attempt ends before the session is reported up.
    // Failed TLS attempts with options give the same 3.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, 3}}), owner.waitFor(1));
    transport.reset();
    EXPECT_EQ(0, session.d_manager->stop());
}

// A simulator that stops reading backs the transport up to its high-water
// mark; the messages sent meanwhile queue, and once it reads again the
// transport is back to STARTED and the simulator gets every message in
// order.
TEST(PlatformTransportTcpManagerTest, PausedReaderDrivesTheHighWaterMark)
{
    // The payloads' buffers outlive the session: messages still queued in
    // the transport when the test ends hold them.
    constexpr int k_PAYLOAD = 65536;
    foundation::PooledBlobBufferFactory blobs(k_PAYLOAD);
    testing_support::TemporaryDirectory directory;
    const std::string record = directory.file("record");
    Session session;
    ASSERT_EQ(0, session.d_manager->start());
    // The simulator reads nothing once the session is up, so what is sent first fills the sockets'
    // buffers and then the transport's own queue.
    testing_support::PlatformSimProcess sim(
        {"--lifetime", "90", "--at", "session=pause", "--record", record});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Owner owner;
    std::shared_ptr<PlatformTransport> transport = session.transport(sim.port());
    // The state is asked of the concrete class, so the pointer is cast; null would mean that the
    // manager made another kind of transport.
    auto* tcp = dynamic_cast<PlatformTransportTcp*>(transport.get());
    ASSERT_NE(nullptr, tcp);
    ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                  foundation::TimeInterval(5, 0)));
    ASSERT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), owner.waitFor(1));

    constexpr std::uint16_t k_TYPE = 1000;
    foundation::Blob payload(&blobs);
    payload.setLength(k_PAYLOAD);
    // Puts the sequence number into the context id, where it travels in the prolog and can be read
    // back from the record. The 64 KiB payload is the same blob in each message.
    const auto send = [&](std::uint32_t sequence) {
        api::MessageProlog prolog;
        prolog.setMessageType(k_TYPE);
        prolog.setPayloadNumBytes(k_PAYLOAD);
        prolog.setContextId(&sequence, 1);
        return transport->sendMessage(prolog, payload);
    };

    // At most 1,024 messages (64 MiB) until the high-water mark, then a few
    // more, which queue. The channel reports the full queue on its own
    // thread, which may lag behind the sends on a busy machine.
    std::uint32_t sent = 0;
    // The bound keeps the loop finite if the mark is never reached. Its 64 MiB is four times the
    // 16 MiB mark, which leaves room for what the operating system's socket buffers take in.
    while (sent < 1024 && tcp->state() != PlatformTransportTcp::HIWATERMARK) {
        ASSERT_EQ(PlatformTransport::SUCCESS, send(sent));
        ++sent;
    }
    ASSERT_TRUE(waitForState(*tcp, PlatformTransportTcp::HIWATERMARK)) << sent;
    // Sends above the mark still return SUCCESS: they are queued and not refused.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(PlatformTransport::SUCCESS, send(sent));
        ++sent;
    }
    // More than the low mark is queued, so the transport cannot go back to STARTED until the
    // simulator reads.
    EXPECT_GT(transport->writeQueueSize(), PlatformTransportTcpManager::k_WRITE_QUEUE_LOW_WATER);
    // Nothing has been recorded so far, which confirms that the reader is really paused.
    EXPECT_TRUE(linesOf(readRecord(record), "message").empty());

    std::atomic<bool> flushed{false};
    // The flush blocks while the queue is full, and the main thread is the one that has to wake
    // the simulator, so the flush runs on a thread of its own.
    std::thread flusher([&] {
        transport->flush();
        flushed = true;
    });
    ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR1));
    // The outcome is kept and asserted after the join. A failing ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the process.
    const bool resumed = waitForState(*tcp, PlatformTransportTcp::STARTED);
    if (!resumed) {
        transport->stop();  // so that the flush returns
    }
    flusher.join();
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(flushed.load());

    // One more message after the recovery shows that sending works again and that its place is
    // behind the queued ones.
    ASSERT_EQ(PlatformTransport::SUCCESS, send(sent));
    ++sent;
    // (sequence number, payload length) of each message of ours recorded.
    const auto sequences = [](const std::vector<RecordLine>& lines) {
        std::vector<std::pair<std::uint32_t, std::string>> result;
        for (const RecordLine& line : linesOf(lines, "message")) {
            const std::string prolog = testing_support::bytesFromHex(line.field("prolog"));
            // Messages of other types are passed over. The type is in bytes 2 and 3, high byte
            // first: 1000 is 0x03E8, so 0x03 and 0xE8. At least 24 bytes are needed because the
            // context id follows the five header words, in bytes 20 to 23.
            if (prolog.size() >= 24 && static_cast<unsigned char>(prolog[2]) == (k_TYPE >> 8) &&
                static_cast<unsigned char>(prolog[3]) == (k_TYPE & 0xFF)) {
                const auto byte = [&](int i) { return static_cast<unsigned char>(prolog[i]); };
                // Puts the four bytes together, highest first: 00 00 01 02 gives sequence number
                // 258. The casts to unsigned char keep bytes from 0x80 up from turning negative.
                result.emplace_back(static_cast<std::uint32_t>(byte(20)) << 24 | byte(21) << 16 |
                                        byte(22) << 8 | byte(23),
                                    line.field("payload"));
            }
        }
        return result;
    };
    // The record lags behind the sends, so it is polled until it holds as many messages as were
    // sent.
    const std::vector<RecordLine> lines = waitForRecord(
        record, [&](const std::vector<RecordLine>& got) { return sequences(got).size() >= sent; });
    std::vector<std::pair<std::uint32_t, std::string>> expected;
    for (std::uint32_t i = 0; i < sent; ++i) {
        expected.emplace_back(i, std::to_string(k_PAYLOAD));
    }
    // The numbers 0 to sent - 1, in order and with full length: a lost, repeated or reordered
    // message makes the lists differ.
    EXPECT_EQ(expected, sequences(lines));

    EXPECT_EQ(0, transport->stop());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
              owner.waitFor(2));
    transport.reset();
    EXPECT_EQ(0, session.d_manager->stop());
}

// Reads the bytes unchanged, as the stream buffer iterators do not skip white space. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The TLS material of the end-to-end tests, made once: the client's
// PKCS#12 bundle, the CA as a DER PKCS#7 bundle, and a server certificate
// that the CA issued for another name.
struct TlsMaterial {
    TlsMaterial()
    {
        const std::string directory = tls_test::certificateDirectory();
        // Without a certificate directory d_ok stays false and the paths stay empty; the tests
        // assert d_ok before they use them.
        if (directory.empty()) {
            return;
        }
        d_trust = directory + "ca-only.p7b";
        d_other = directory + "elsewhere.pem";
        d_otherKey = directory + "elsewhere.key";
        // The steps are joined with &&, so the first failure decides the final status. The second
        // server certificate comes from the same CA and has a valid chain; its name alone makes it
        // unfit for "localhost".
        const std::string command =
            "cd '" + directory + "' && "
            "openssl crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out ca-only.p7b && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout elsewhere.key "
            "-subj /CN=elsewhere.example -out elsewhere.csr 2>/dev/null && "
            "printf 'subjectAltName=DNS:elsewhere.example\\n' > elsewhere.ext && "
            "openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -set_serial 77 "
            "-days 30 -extfile elsewhere.ext -out elsewhere.pem 2>/dev/null";
        // Starts as a failure, so d_ok turns true only if the command reports 0.
        int status = -1;
        testing_support::runCommand(command, &status);
        d_ok = status == 0;
        d_bundle = directory + "client.p12";
        d_server = directory + "server.pem";
        d_serverKey = directory + "server.key";
    }

    bool d_ok = false;
    std::string d_bundle, d_trust, d_server, d_serverKey, d_other, d_otherKey;
};

const TlsMaterial& tlsMaterial()
{
    // A function-local static is built on first use and once per process, so the key generation is
    // not repeated for each test.
    static const TlsMaterial material;
    return material;
}

// End to end over TLS: a transport with TLS options (PKCS#12 and DER
// PKCS#7) to the simulator at "localhost".
TEST(PlatformTransportTcpManagerTest, TlsRoadToTheSimulator)
{
    const TlsMaterial& material = tlsMaterial();
    ASSERT_TRUE(material.d_ok);
    // The same credentials are given once as paths and once as the files' bytes, and both must
    // lead to the same results.
    for (const bool fromFiles : {true, false}) {
        SCOPED_TRACE(fromFiles);
        TlsOptionsImpl tls = TlsOptionsImpl::fromFiles(material.d_bundle, "secret",
                                                       material.d_trust);
        if (!fromFiles) {
            tls = TlsOptionsImpl::fromBlobs(fileBytes(material.d_bundle), "secret",
                                            fileBytes(material.d_trust));
        }
        Session session(&tls);
        ASSERT_EQ(0, session.d_manager->start());
        struct Row {
            const char* d_mode;
            int d_state;
        };
        // Each row pairs a simulator mode with the TLS state the client must report. State 2 comes
        // with a cipher text that names TLSv1.3, state 1 with an empty one, though messages are
        // exchanged in both.
        for (const Row& row : {Row{"alive", 2}, Row{"stop", 1}}) {
            SCOPED_TRACE(row.d_mode);
            testing_support::PlatformSimProcess sim(
                {"--lifetime", "30", "--echo", "--tls-certificate", material.d_server,
                 "--tls-key", material.d_serverKey, "--tls-mode", row.d_mode,
                 "--tls-client-id", "77", "--tls-serial", "5"});
            ASSERT_TRUE(sim.ok()) << sim.error();
            Owner owner;
            std::shared_ptr<PlatformTransport> transport =
                session.transport(sim.port(), "localhost");
            ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                          foundation::TimeInterval(5, 0)));
            ASSERT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), owner.waitFor(1));
            TlsStatus status;
            ASSERT_EQ(0, transport->getTlsStatus(&status));
            EXPECT_EQ(row.d_state, status.d_state);
            if (row.d_state == 2) {
                EXPECT_NE(std::string::npos, status.d_cipher.find("TLSv1.3")) << status.d_cipher;
            }
            else {
                EXPECT_EQ("", status.d_cipher);
            }
            // Run after the status check, so that in both modes data is seen to flow once the TLS
            // step is over.
            exchangeMessages(transport.get(), &owner);
            // The owner must outlive the transport's last report.
            EXPECT_EQ(0, transport->stop());
            EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0},
                                                        {Event::TERMINATED, 0}}),
                      owner.waitFor(2));
        }
        EXPECT_EQ(0, session.d_manager->stop());
    }
}

// What makes the TLS road fail: each attempt fails with 3 (the TLS step
// failed); a server that answers ALIVE in place of START_TLS is logged.
TEST(PlatformTransportTcpManagerTest, TlsRoadFailures)
{
    // The material is made before the child process starts, so the child works with finished
    // files.
    const TlsMaterial& material = tlsMaterial();
    ASSERT_TRUE(material.d_ok);
    testing_support::runInChild([&material] {
        testing_support::LogCapture log(foundation::Severity::e_ERROR);
        const TlsOptionsImpl tls =
            TlsOptionsImpl::fromFiles(material.d_bundle, "secret", material.d_trust);
        Session session(&tls);
        ASSERT_EQ(0, session.d_manager->start());
        // The first case has a server without TLS, the second a certificate with a trusted issuer
        // but the wrong name.
        const std::vector<std::vector<std::string>> cases = {
            {},  // no TLS settings: the simulator answers ALIVE
            {"--tls-certificate", material.d_other, "--tls-key", material.d_otherKey},
        };
        for (const std::vector<std::string>& tlsArguments : cases) {
            std::vector<std::string> arguments = {"--lifetime", "30"};
            arguments.insert(arguments.end(), tlsArguments.begin(), tlsArguments.end());
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            Owner owner;
            std::shared_ptr<PlatformTransport> transport =
                session.transport(sim.port(), "localhost");
            ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                          foundation::TimeInterval(5, 0)));
            // Both causes look alike to the owner, as FAILED with 3; the log is what tells them
            // apart.
            EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, 3}}), owner.waitFor(1));
        }
        EXPECT_TRUE(log.observer().contains(
            "ApiSslNegotiator::readCallback|64|Server answered without starting TLS; the TLS "
            "options require it"));
        EXPECT_EQ(0, session.d_manager->stop());
    });
}

TEST(PlatformTransportTcpManagerTest, DirectRoadToTheSimulator)
{
    // Needs a process of its own, because the choice of the road is read once and other tests here
    // use the adapter.
    testing_support::runInChild([] {
        ::setenv("QVLINK_USEKENDRO", "0", 1);
        Session session;
        ASSERT_FALSE(session.d_manager->usesAdapter());
        ASSERT_EQ(0, session.d_manager->start());
        testing_support::PlatformSimProcess sim({"--lifetime", "30"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Owner owner;
        std::shared_ptr<PlatformTransport> transport = session.transport(sim.port());
        ASSERT_EQ(0, transport->start(owner.stateCallback(), owner.dataCallback(),
                                      foundation::TimeInterval(5, 0)));
        // The owner sees the same reports as on the adapter road, so it need not know which one is
        // in use.
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), owner.waitFor(1));
        EXPECT_EQ(0, transport->stop());
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
                  owner.waitFor(2));
        transport.reset();
        EXPECT_EQ(0, session.d_manager->stop());
    });
}

TEST(KendroAdapterTest, ConnectorConfigurationFromTheSettings)
{
    struct Row {
        int d_connectTimeoutMs;
        int d_tlsHandshakeMs;  // 0: no TLS options
        int d_negotiation;
        int d_connection;
        int d_handshake;
    };
    // Milliseconds become whole seconds, rounded up: 5500 gives 6, 2500 gives 3, 3000 stays 3, and
    // 1 gives 1 instead of 0. The handshake time follows the TLS options if there are any, so
    // 10000 gives 10; without them it equals the negotiation time.
    const Row rows[] = {{5500, 0, 6, 6, 6}, {2500, 0, 3, 3, 3}, {2500, 10000, 3, 3, 10},
                        {3000, 1, 3, 3, 1}, {1, 0, 1, 1, 1}};
    KeepAliveSettings keepAlive;
    // Five different values, so that two fields mixed up on the way to the configuration would be
    // noticed. They arrive as they are, without conversion.
    keepAlive.d_sendInterval = 5;
    keepAlive.d_receiveTimeout = 20;
    keepAlive.d_inactivityInterval = 30000;
    keepAlive.d_aliveResponseTimeout = 4000;
    keepAlive.d_inactivityRetries = 2;
    // The pool is shared by the adapters of the rows and is not started, since nothing connects
    // here.
    auto pool = std::make_shared<SessionPoolImpl>(foundation::ChannelPoolConfiguration(),
                                                  [](int, int, void*) {});
    for (const Row& row : rows) {
        // Declared before the adapter, which may get a pointer to it, so it is still there when
        // the adapter is destroyed.
        TlsOptionsImpl tls;
        tls.setTlsHandshakeTimeoutMs(row.d_tlsHandshakeMs);
        KendroAdapter adapter(KendroAdapterSettings{
            .d_clientType = 11,
            .d_writeQueueLimit = 16777216,
            .d_featureText = "A:1\r\n",
            .d_connectTimeoutMs = row.d_connectTimeoutMs,
            .d_keepAlive = keepAlive,
            .d_sessionPool = pool,
            .d_scheduler = nullptr,
            .d_blobs = std::make_shared<foundation::PooledBlobBufferFactory>(64),
            .d_chains = std::make_shared<foundation::PooledBufferChainFactory>(64),
            .d_sessionInstance = 1,
            .d_tlsOptions_p = row.d_tlsHandshakeMs ? &tls : nullptr});
        const api::ConnectorConfig& config = adapter.connectorConfig();
        EXPECT_EQ(row.d_negotiation, config.negotiationTimeout()) << row.d_connectTimeoutMs;
        EXPECT_EQ(row.d_connection, adapter.connectionTimeoutSeconds());
        EXPECT_EQ(row.d_handshake, config.sslHandshakeTimeout());
        EXPECT_EQ("A:1\r\n", std::string(config.features().data(), config.features().size()));
        EXPECT_EQ(5, config.keepAlive().sendAliveTimeout());
        EXPECT_EQ(20, config.keepAlive().recvAliveTimeout());
        EXPECT_EQ(30000, config.keepAlive().inactivityInterval());
        EXPECT_EQ(4000, config.keepAlive().aliveResponseTmout());
        EXPECT_EQ(2, config.keepAlive().inactivityRetries());
        EXPECT_EQ(api::ConnectorDirection::CLIENT, config.direction());
        // Holds for the rows without TLS options as well: the setting does not depend on them.
        EXPECT_TRUE(config.supportSsl());
    }
}

TEST(XtlsadAdapterTest, ConfigurationFromTheOptions)
{
    foundation::TcpTimerEventManager manager;
    foundation::PooledBufferChainFactory chains(64);
    foundation::PooledBlobBufferFactory blobs(64);
    TlsOptionsImpl both = TlsOptionsImpl::fromFiles("c.p12", "pw", "t.p7b");
    {
        // Files win over bytes when both pairs are complete.
        TlsOptionsImpl bytes = TlsOptionsImpl::fromBlobs("P12", "pw", "P7");
        both = TlsOptionsImpl::fromFiles("c.p12", "pw", "t.p7b");
        XtlsadAdapter adapter(16777216, &manager, &chains, &blobs, 1, &both);
        ASSERT_NE(nullptr, adapter.config());
        EXPECT_EQ("c.p12", adapter.config()->d_certificateBundleFile);
        EXPECT_EQ("pw", adapter.config()->d_certificateBundlePassword);
        EXPECT_EQ("t.p7b", adapter.config()->d_trustedCertificateFile);
        // The format is 3 for the file here and for the bytes below, so it does not depend on
        // where the bundle comes from.
        EXPECT_EQ(3, adapter.config()->d_trustedCertificateFormat);
        XtlsadAdapter fromBytes(16777216, &manager, &chains, &blobs, 1, &bytes);
        EXPECT_EQ("P12", fromBytes.config()->d_certificateBundle);
        EXPECT_EQ("P7", fromBytes.config()->d_trustedCertificate);
        // The bytes go into fields of their own and the file field stays empty.
        EXPECT_EQ("", fromBytes.config()->d_trustedCertificateFile);
        EXPECT_EQ(3, fromBytes.config()->d_trustedCertificateFormat);
        // The cast tells which kind of negotiator was chosen: with options it is the TLS one,
        // without them the plain one.
        EXPECT_NE(nullptr, dynamic_cast<api::ApiSslNegotiatorFactory*>(
                               fromBytes.negotiatorFactory().get()));
    }
    {
        // The negotiators give the handshake the options' time-out.
        TlsOptionsImpl timed = TlsOptionsImpl::fromFiles("c.p12", "pw", "t.p7b");
        timed.setTlsHandshakeTimeoutMs(2750);
        XtlsadAdapter adapter(16777216, &manager, &chains, &blobs, 1, &timed);
        const auto* negotiators =
            dynamic_cast<api::ApiSslNegotiatorFactory*>(adapter.negotiatorFactory().get());
        ASSERT_NE(nullptr, negotiators);
        // 2750 ms is split into 2 seconds and 750,000,000 nanoseconds, so here the fraction is
        // kept and not rounded up as in the connector's configuration.
        EXPECT_EQ(foundation::TimeInterval(2, 750000000), negotiators->handshakeTimeout());
    }
    // Without options: the plain check, and nothing to start.
    XtlsadAdapter plain(16777216, &manager, &chains, &blobs, 1, nullptr);
    // No configuration exists without options, and both start() and stop() then succeed with
    // nothing to do.
    EXPECT_EQ(nullptr, plain.config());
    EXPECT_NE(nullptr, dynamic_cast<api::NoSslNegotiatorFactory*>(plain.negotiatorFactory().get()));
    EXPECT_EQ(0, plain.start());
    EXPECT_EQ(0, plain.stop());

    // A credentials file alone configures nothing, and the start fails.
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        foundation::TcpTimerEventManager manager;
        foundation::PooledBufferChainFactory chains(64);
        foundation::PooledBlobBufferFactory blobs(64);
        const TlsOptionsImpl alone = TlsOptionsImpl::fromFiles("c.p12", "pw", "");
        // The 4 is the instance number that appears in the log category expected below.
        XtlsadAdapter adapter(16777216, &manager, &chains, &blobs, 4, &alone);
        // Half a pair is dropped altogether: the configuration exists, but the bundle's path is
        // empty although it was given.
        EXPECT_EQ("", adapter.config()->d_certificateBundleFile);
        EXPECT_EQ("", adapter.config()->d_trustedCertificateFile);
        // The missing pair is noticed at the start and not in the constructor.
        EXPECT_EQ(-1, adapter.start());
        EXPECT_TRUE(log.observer().contains(
            "qvlink.session.transporttcp.kendroadapter.xtlsadadapter.{4}|96|Failed to start "
            "SslStreamSocketFactory, reason: failed to use certificate[File]"));
        // A stop after the failed start is made as well, with its result left unchecked.
        adapter.stop();
    });
}

TEST(KendroAdapterTest, FailedAttemptsReachTheOwnerAsOneCode)
{
    api::ConnectionSite site;
    site.name() = "localhost";
    site.host() = "127.0.0.1";
    site.port() = 8194;
    // The name with the port, then the address in angle brackets. When the name equals the host it
    // would say the same thing twice, and the bracketed part stands alone.
    EXPECT_EQ("localhost:8194 <127.0.0.1:8194>", KendroAdapter::endpoint(site));
    api::ConnectionSite same(site);
    same.name() = "127.0.0.1";
    EXPECT_EQ("<127.0.0.1:8194>", KendroAdapter::endpoint(same));

    struct Row {
        int d_result;
        int d_code;
    };
    // The step at which an attempt failed is reduced to three codes for the owner: -1 becomes 10,
    // 1 becomes 9, and 2 to 8 all become 3. A refused port is thus seen as 9 and a failed TLS step
    // as 3.
    const Row rows[] = {{-1, 10}, {1, 9}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}, {8, 3}};
    foundation::ComponentCategoryHolder holder("kendroadaptertest");
    for (const Row& row : rows) {
        std::vector<int> codes;
        const int code = KendroAdapter::deliverErrorNotification(
            row.d_result, site,
            [&](int event, int handle, foundation::TransportSession* session, void* userData) {
                // Collected in a vector, so the comparison below also proves that the callback ran
                // once. As no session came about, it gets handle 0 and null pointers.
                codes.push_back(event);
                EXPECT_EQ(0, handle);
                EXPECT_EQ(nullptr, session);
                EXPECT_EQ(nullptr, userData);
            },
            holder);
        // The code is returned and also delivered through the callback, and the two must agree.
        EXPECT_EQ(row.d_code, code) << row.d_result;
        EXPECT_EQ(std::vector<int>{row.d_code}, codes) << row.d_result;
    }
}

TEST(KendroAdapterTest, LocalEndpointFeatures)
{
    // The host name lookup is passed in, so its failure and its success can both be tested without
    // depending on the machine. When it returns -1, the address without the port stands in for the
    // name.
    const foundation::IPv4Address local("10.1.2.3", 51000);
    EXPECT_EQ("HOSTIPPORT: 10.1.2.3:51000\r\nHOSTNAME: 10.1.2.3\r\n",
              ClientSessionFactory::localEndpointFeatures(local, [](std::string*) { return -1; }));
    // With a lookup that returns 0 its name is used, while the address line stays the same.
    EXPECT_EQ("HOSTIPPORT: 10.1.2.3:51000\r\nHOSTNAME: box\r\n",
              ClientSessionFactory::localEndpointFeatures(local, [](std::string* name) {
                  *name = "box";
                  return 0;
              }));
}

}  // namespace
}  // namespace qvlink::platformTransportManagerTest
