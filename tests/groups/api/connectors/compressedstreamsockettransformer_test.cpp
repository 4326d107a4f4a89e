// The compression step: which socket each agreed scheme gives, start and
// cancel, the single report on the dispatcher thread, and how the socket
// it hands out is released.

#include "groups/api/connectors/compressedstreamsockettransformer.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/zlibstreamsocket.h"
#include "groups/api/wire/sessioninfo.h"
#include "groups/api/wire/wirenames.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/compressiontestutil.h"

namespace compressedstreamsockettransformer_test {
namespace {

using qvlink::api::CompressedStreamSocketFactory;
using qvlink::api::CompressedStreamSocketTransformer;
using qvlink::api::CompressedStreamSocketTransformerFactory;
using qvlink::api::ForwardingStreamSocket;
using qvlink::api::ManagedStreamSocketTransformer;
using qvlink::api::SessionInfo;
using qvlink::api::TransformerResult;
using qvlink::api::ZlibStreamSocket;
using compression_test::LoopbackPair;
using compression_test::pythonInflate;
using qvlink::foundation::BlockingMode;
using qvlink::foundation::ManagedStreamSocket;
using qvlink::foundation::StreamSocket;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::LogCapture;

// One report of a transformer.
struct Report {
    int d_result = -100;
    // Owns the socket once the callback has moved it here. Resetting it, overwriting it with a
    // later report or destroying the fixture runs its deleter.
    ManagedStreamSocket d_socket;
    std::thread::id d_thread;
};

// Joins a live event manager, the two socket factories and the transformer factory with one place
// for the report. The callback fills that place on the dispatcher thread without a lock, so a test
// reads it only after `waitForReport`, after `drainDispatcher` or while the manager is disabled.
class TransformerTest : public testing::Test {
  protected:
    using StreamSocketTransformerCallback = qvlink::api::StreamSocketTransformer::ResultCallback;

    // The socket factory's own scheme is 1, which lets tests with another session scheme show that
    // the session decides. Both factories keep working on members declared before them, so that
    // order must stay.
    TransformerTest()
    : d_socketFactory(&d_plain, BlockingMode::NONBLOCKING, 1, -1)
    , d_transformerFactory(&d_socketFactory, &d_manager)
    {
    }

    void SetUp() override { ASSERT_EQ(0, d_manager.enable()); }
    // The dispatcher is stopped before the members are destroyed, because callbacks write to them
    // through plain pointers.
    void TearDown() override { d_manager.disable(); }

    // A plain socket over the pair's local end; its deleter records whether
    // the handle was still open when it came back, then closes it.
    ManagedStreamSocket connectedSocket()
    {
        qvlink::foundation::InetStreamSocketFactory* plain = &d_plain;
        bool* openAtRelease = &d_handleOpenAtRelease;
        int* releases = &d_releases;
        // The deleter below closes the handle, so the pair has to give it up first. As the pair
        // has a single local end, this helper serves one socket per test; a test that needs
        // another makes its own `LoopbackPair`.
        d_pair.releaseLocal();
        // The deleter holds pointers into the fixture, so the socket must not outlive it. One left
        // in `d_report` is fine, as that member is declared after those the deleter uses and is
        // destroyed before them.
        return ManagedStreamSocket(plain->allocate(d_pair.local()),
                                   [plain, openAtRelease, releases](StreamSocket* socket) {
                                       ++*releases;
                                       *openAtRelease = compression_test::isOpen(socket->handle());
                                       // Must come last: it destroys the socket that the line
                                       // above asks for its handle, and it closes that handle.
                                       plain->deallocate(socket, true);
                                   });
    }

    // The transformer's callback: stores the report and fulfils the
    // promise; `token` is held by the callback for as long as it lives.
    StreamSocketTransformerCallback makeCallback()
    {
        // A `std::promise` can be moved but not copied; sharing it keeps the callback copyable.
        auto promise = std::make_shared<std::promise<void>>();
        // Replaces the future of any earlier callback, so `waitForReport` waits for the callback
        // made last.
        d_reported = promise->get_future();
        Report* report = &d_report;
        int* reports = &d_reportCount;
        std::shared_ptr<int> token = d_token;
        // The token is captured by value, so its use count drops only when the callback itself is
        // destroyed, not when it has merely been called.
        return [promise, report, reports, token](int result, ManagedStreamSocket* socket) {
            ++*reports;
            report->d_result = result;
            report->d_socket = std::move(*socket);
            report->d_thread = std::this_thread::get_id();
            // Comes after all the writes: fulfilling the promise makes them visible to the thread
            // that waited on the future. A second report would throw here, as a promise can be
            // fulfilled only once.
            promise->set_value();
        };
    }

    bool waitForReport()
    {
        // `wait_for` leaves the future valid, unlike `get`, and gives false when the time runs
        // out, so a missing report fails the test instead of hanging it.
        return d_reported.wait_for(std::chrono::milliseconds(compression_test::k_PATIENCE_MS)) ==
               std::future_status::ready;
    }

    // Lets the dispatcher run everything queued so far.
    void drainDispatcher()
    {
        std::promise<void> done;
        // Serves as a marker behind the jobs already queued. The manager must be enabled,
        // otherwise the marker stays queued and the wait below runs out.
        ASSERT_EQ(0, d_manager.execute([&done] { done.set_value(); }));
        ASSERT_EQ(std::future_status::ready,
                  done.get_future().wait_for(
                      std::chrono::milliseconds(compression_test::k_PATIENCE_MS)));
    }

    qvlink::foundation::TcpTimerEventManager d_manager;
    qvlink::foundation::InetStreamSocketFactory d_plain;
    CompressedStreamSocketFactory d_socketFactory;
    CompressedStreamSocketTransformerFactory d_transformerFactory;
    LoopbackPair d_pair;
    // Written by the deleter of `connectedSocket` and meaningful only once `d_releases` is above
    // 0.
    bool d_handleOpenAtRelease = false;
    int d_releases = 0;
    int d_reportCount = 0;
    Report d_report;
    std::future<void> d_reported;
    // The fixture's own reference; copies live in the callbacks. The test of the callback's
    // lifetime drops this one to see when the last copy goes.
    std::shared_ptr<int> d_token = std::make_shared<int>(0);
};

// Takes the name from the same number, so that the two fields of the session cannot disagree.
SessionInfo sessionWithScheme(int scheme)
{
    SessionInfo info;
    info.compressionUsed() = scheme;
    info.compressionUsedName() = qvlink::api::CompressionScheme::toString(scheme);
    return info;
}

TEST_F(TransformerTest, NoCompressionHandsBackTheSameSocket)
{
    ManagedStreamSocket socket = connectedSocket();
    StreamSocket* original = socket.get();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(0), makeCallback());
    ASSERT_NE(nullptr, transformer);
    EXPECT_EQ(nullptr, socket.get());  // taken over

    ASSERT_EQ(0, transformer->startSocketTransformation());
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(TransformerResult::SUCCESS, d_report.d_result);
    // The very same object, not a pass-through wrapper around it: with scheme 0 the transformer
    // bypasses the socket factory's result type altogether.
    EXPECT_EQ(original, d_report.d_socket.get());
    EXPECT_NE(std::this_thread::get_id(), d_report.d_thread);  // the dispatcher
}

// The scheme the factory is asked for: zlib for ZLIB, the pass-through
// socket for every other agreed scheme.
TEST_F(TransformerTest, EachAgreedSchemeGetsItsSocket)
{
    // Asked directly for 2 or 3, the socket factory gives null and logs an error. Success in these
    // rows shows that the transformer does not hand such schemes on unchanged.
    const struct {
        int d_scheme;
        bool d_zlib;
    } k_CASES[] = {{1, true}, {2, false}, {3, false}};
    for (const auto& c : k_CASES) {
        SCOPED_TRACE(c.d_scheme);
        LoopbackPair pair;
        // This pair keeps its local end, so the deleter returns the socket without closing the
        // handle; `d_releases` is not involved.
        ManagedStreamSocket socket(d_plain.allocate(pair.local()),
                                   [this](StreamSocket* s) { d_plain.deallocate(s, false); });
        StreamSocket* original = socket.get();
        ManagedStreamSocketTransformer transformer;
        d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(c.d_scheme),
                                      makeCallback());
        ASSERT_EQ(0, transformer->startSocketTransformation());
        ASSERT_TRUE(waitForReport());
        EXPECT_EQ(TransformerResult::SUCCESS, d_report.d_result);
        if (c.d_zlib) {
            auto* zlib = dynamic_cast<ZlibStreamSocket*>(d_report.d_socket.get());
            ASSERT_NE(nullptr, zlib);
            EXPECT_EQ(original, zlib->wrappedSocket());
        }
        else {
            auto* forwarding = dynamic_cast<ForwardingStreamSocket*>(d_report.d_socket.get());
            ASSERT_NE(nullptr, forwarding);
            EXPECT_EQ(original, forwarding->wrappedSocket());
        }
        // Has to happen within the round: releasing a compressed socket still flushes and shuts
        // down, which needs the descriptor of `pair`, and `pair` ends with this iteration.
        d_report.d_socket.reset();
    }
}

TEST_F(TransformerTest, WithoutASocketFactoryTheSocketStaysUncompressed)
{
    CompressedStreamSocketTransformerFactory factory(nullptr, &d_manager);
    ManagedStreamSocket socket = connectedSocket();
    StreamSocket* original = socket.get();
    ManagedStreamSocketTransformer transformer;
    // The session asks for zlib, so getting the original socket with SUCCESS shows that a missing
    // factory is not treated as a failure.
    factory.allocate(&transformer, &socket, sessionWithScheme(1), makeCallback());
    ASSERT_EQ(0, transformer->startSocketTransformation());
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(TransformerResult::SUCCESS, d_report.d_result);
    EXPECT_EQ(original, d_report.d_socket.get());
}

TEST_F(TransformerTest, ASecondStartIsRefusedAndReportsNothingMore)
{
    ManagedStreamSocket socket = connectedSocket();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(1), makeCallback());
    ASSERT_EQ(0, transformer->startSocketTransformation());
    // May run before or after the job does; the start repeated after the report covers the
    // finished state for certain. Both must be refused.
    EXPECT_EQ(-1, transformer->startSocketTransformation());
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(-1, transformer->startSocketTransformation());
    // Gives a second job, had one been queued by mistake, the chance to run and raise the count
    // before it is checked.
    drainDispatcher();
    EXPECT_EQ(1, d_reportCount);
}

// Cancelled after the start but before the dispatcher ran the job: the
// report is CANCELLED with the socket it was given.
TEST_F(TransformerTest, CancelBeforeTheJobRunsReportsCancelledWithTheGivenSocket)
{
    // Without this the dispatcher could run the job between the start and the cancel, and the
    // result would depend on timing. Starting still succeeds, as it only queues the job.
    ASSERT_EQ(0, d_manager.disable());  // queued jobs wait for the next enable
    ManagedStreamSocket socket = connectedSocket();
    StreamSocket* original = socket.get();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(1), makeCallback());
    ASSERT_EQ(0, transformer->startSocketTransformation());
    transformer->cancel();
    // The owner may drop the transformer; the queued job keeps it alive.
    transformer.reset();
    // Neither the cancel nor the drop of the transformer reports from the calling thread; the
    // report waits for the dispatcher, which is stopped at this point.
    EXPECT_EQ(0, d_reportCount);

    ASSERT_EQ(0, d_manager.enable());
    ASSERT_TRUE(waitForReport());
    EXPECT_EQ(TransformerResult::CANCELLED, d_report.d_result);
    // Although the session asked for zlib, the socket comes back unwrapped, so the receiver of a
    // cancelled report owns exactly what was handed in.
    EXPECT_EQ(original, d_report.d_socket.get());
    EXPECT_EQ(1, d_reportCount);
}

TEST_F(TransformerTest, CancelledBeforeTheStartNeverReports)
{
    ManagedStreamSocket socket = connectedSocket();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(1), makeCallback());
    transformer->cancel();
    // A cancel closes the way for a later start: nothing is queued, so the callback never runs and
    // the socket stays with the transformer.
    EXPECT_EQ(-1, transformer->startSocketTransformation());
    drainDispatcher();
    EXPECT_EQ(0, d_reportCount);
    transformer.reset();
    // As no report moved the socket out, destroying the transformer runs the deleter, once.
    EXPECT_EQ(1, d_releases);  // the socket went back with the transformer
}

TEST_F(TransformerTest, TheCallbackIsReleasedAfterTheReport)
{
    // Watches the token without keeping it alive, so it expires as soon as the last callback copy
    // is gone.
    std::weak_ptr<int> token = d_token;
    ManagedStreamSocket socket = connectedSocket();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(0), makeCallback());
    // Only after `makeCallback` has copied the token; from here on the callback's copies are the
    // only owners.
    d_token.reset();
    EXPECT_FALSE(token.expired());  // held by the transformer's callback
    ASSERT_EQ(0, transformer->startSocketTransformation());
    ASSERT_TRUE(waitForReport());
    // The promise is fulfilled inside the callback, so the test can wake while the callback is
    // still running. Waiting for the job to end makes the check below independent of timing.
    drainDispatcher();
    EXPECT_TRUE(token.expired());  // while the transformer itself still lives
    EXPECT_NE(nullptr, transformer);
}

// The compressed socket handed out flushes and shuts down when released,
// and its handle is closed exactly once: by the deleter that came with the
// wrapped socket, which still finds it open.
TEST_F(TransformerTest, ReleasingTheCompressedSocketClosesTheHandleOnce)
{
    ManagedStreamSocket socket = connectedSocket();
    ManagedStreamSocketTransformer transformer;
    d_transformerFactory.allocate(&transformer, &socket, sessionWithScheme(1), makeCallback());
    ASSERT_EQ(0, transformer->startSocketTransformation());
    ASSERT_TRUE(waitForReport());
    ASSERT_EQ(TransformerResult::SUCCESS, d_report.d_result);

    const std::string data = compression_test::textBytes(5000);
    ASSERT_EQ(5000, d_report.d_socket->write(data.data(), 5000));
    // Asked for before the reset, which leaves no socket to ask; afterwards only the number is
    // checked.
    const int handle = d_report.d_socket->handle();
    d_report.d_socket.reset();

    EXPECT_EQ(1, d_releases);
    // Would be false if the compressed socket had closed the handle itself, and the deleter would
    // then have closed a number no longer its own.
    EXPECT_TRUE(d_handleOpenAtRelease);
    EXPECT_FALSE(compression_test::isOpen(handle));
    std::string wire;
    ASSERT_TRUE(d_pair.peerReadToEnd(&wire));
    // All 5000 bytes can be inflated from what the peer received, so output still pending at the
    // reset was sent before the handle was closed.
    EXPECT_EQ(data, pythonInflate(wire).d_data);
}

TEST_F(TransformerTest, LogsEachStepWithTheSessionInformation)
{
    testing_support::runInChild([this] {
        LogCapture log;
        SessionInfo info = sessionWithScheme(1);
        // The expected messages are built from the session's own `print`, so the test fixes where
        // the text appears and not how a session is printed.
        std::ostringstream printed;
        info.print(printed);

        ManagedStreamSocket socket = connectedSocket();
        ManagedStreamSocketTransformer transformer;
        d_transformerFactory.allocate(&transformer, &socket, info, makeCallback());
        ASSERT_EQ(0, transformer->startSocketTransformation());
        ASSERT_TRUE(waitForReport());
        // The job must be over before the cancel below, so that one run logs both the compressed
        // result and a cancel that comes too late to change it.
        drainDispatcher();
        transformer->cancel();

        std::ostringstream address;
        address << static_cast<const void*>(transformer.get());
        const std::string prefix = "CompressedStreamSocketTransformer::";
        // Messages are compared whole, spaces included: the first has none between the address and
        // "for", while the start and cancel messages have one.
        const struct {
            const char* d_category;
            std::string d_message;
        } k_EXPECTED[] = {
            {"CompressedStreamSocketTransformer",
             "Created instance @" + address.str() + "for " + printed.str()},
            {"startSocketTransformation",
             "Starting transformation by @" + address.str() + " for " + printed.str()},
            {"doCompressionTransformation", "Returning compressed socket for " + printed.str()},
            {"cancel", "Cancelled transformation by @" + address.str() + " for " + printed.str()},
        };
        for (const auto& e : k_EXPECTED) {
            const auto records = log.observer().recordsOf(prefix + e.d_category);
            // Exactly one record for each category, so a step that logged twice fails as well as
            // one that stayed silent.
            ASSERT_EQ(1u, records.size()) << e.d_category;
            EXPECT_EQ(e.d_message, records[0].d_message);
            EXPECT_EQ(160, records[0].d_severity);  // DEBUG
        }
    });
}

TEST_F(TransformerTest, LogsTheUncompressedAndTheCancelledPaths)
{
    testing_support::runInChild([this] {
        LogCapture log;
        const SessionInfo info = sessionWithScheme(0);
        std::ostringstream printed;
        info.print(printed);
        {
            ManagedStreamSocket socket = connectedSocket();
            ManagedStreamSocketTransformer transformer;
            d_transformerFactory.allocate(&transformer, &socket, info, makeCallback());
            ASSERT_EQ(0, transformer->startSocketTransformation());
            ASSERT_TRUE(waitForReport());
        }
        {
            // Holds the next job back until the cancel has been made, so that it surely takes the
            // cancelled path.
            ASSERT_EQ(0, d_manager.disable());
            // A pair of its own, since the first block has already given away the local end of
            // `d_pair`.
            LoopbackPair pair;
            ManagedStreamSocket socket(d_plain.allocate(pair.local()),
                                       [this](StreamSocket* s) { d_plain.deallocate(s, false); });
            ManagedStreamSocketTransformer transformer;
            d_transformerFactory.allocate(&transformer, &socket, info, makeCallback());
            ASSERT_EQ(0, transformer->startSocketTransformation());
            transformer->cancel();
            ASSERT_EQ(0, d_manager.enable());
            ASSERT_TRUE(waitForReport());
        }
        const auto records = log.observer().recordsOf(
            "CompressedStreamSocketTransformer::doCompressionTransformation");
        // One record for each job, in the order they ran: the uncompressed hand-back first, then
        // the cancelled one.
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ("Calling callback with uncompressed socket for " + printed.str(),
                  records[0].d_message);
        EXPECT_EQ("doCompressionTransformation called after cancellation", records[1].d_message);
    });
}

}  // namespace

}  // namespace compressedstreamsockettransformer_test
