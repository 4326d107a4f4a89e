// Opening services end to end: whole sessions over loopback connections to
// the platform simulator, which serves "//zelqor/mktdata" from the golden
// definition file. The service opened is compared with what Python's
// ElementTree reads from that file; what the simulator received is read
// from its record with Python's struct and `openssl asn1parse`.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::serviceManagerImplSimTest {
namespace {

using ::testing::ElementsAre;

// The scripts look this name up in the golden file and the tests open it, so it must be the exact
// name of a service there. With no match the scripts' [0] raises and Python fails.
constexpr const char k_SERVICE[] = "//zelqor/mktdata";
constexpr int k_TIMEOUT_EVENT = 10;

// QV_TESTING_DIR must be defined as a string literal. The simulator gets this folder through
// --definitions, so it serves the same file the scripts read.
std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

// The path is pasted between single quotes into Python source, so it must contain no single quote,
// and a backslash would be read as an escape.
std::string goldenPath()
{
    return definitionsDir() + "/zelqor_mktdata.xml";
}

// Strips line ends from the tail only, so spaces and inner line breaks stay. The empty check comes
// first because back() on an empty string is undefined.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// What ElementTree reads of the golden's service, one line each: the name,
// the version as four numbers, each operation as "name serviceId" in
// order, then the event names sorted.
std::vector<std::string> goldenLines()
{
    const std::string script =
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse('" + goldenPath() + "').getroot()\n"
        "service = [s for s in root.findall('service') if s.get('name') == '" +
        k_SERVICE +
        "'][0]\n"
        "print(service.get('name'))\n"
        "parts = (service.get('version').split('.') + ['0'] * 4)[:4]\n"
        "print('.'.join(str(int(p)) for p in parts))\n"
        "for op in service.findall('operation'):\n"
        "    print('operation %s %s' % (op.get('name'), op.get('serviceId')))\n"
        "for name in sorted(e.get('name') for e in service.findall('event')):\n"
        "    print('event ' + name)\n";
    std::string output;
    // A non-fatal check, since the ASSERT macros need a function returning void. When Python
    // fails, the test goes on with whatever was printed, and the output appears in the failure
    // text.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The golden service's own version text, as ElementTree reads it.
std::string goldenServiceVersion()
{
    // Unlike the version line of goldenLines(), this text is neither padded nor normalised. It is
    // handed to the simulator as the version to report in its resolve answer.
    return trimmed(testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse('" + goldenPath() + "').getroot()\n"
        "print([s for s in root.findall('service') if s.get('name') == '" +
        std::string(k_SERVICE) + "'][0].get('version'))\n"));
}

// The same lines of an opened service.
std::vector<std::string> serviceLines(const ServiceImpl& service)
{
    // Has to produce the same text as the script in goldenLines(), line for line: name, four-part
    // version, operations in their own order, then the sorted events. A change to one format needs
    // the same change in the other.
    std::vector<std::string> lines;
    lines.push_back(service.name().string());
    lines.push_back(service.version().toString());
    for (const auto& operation : service.operations()) {
        lines.push_back("operation " + operation->name() + " " +
                        std::to_string(operation->serviceId()));
    }
    std::vector<std::string> events;
    for (std::size_t i = 0; i < service.numEventDefinitions(); ++i) {
        events.push_back(std::string("event ") + service.eventDefinitionAt(i)->name().string());
    }
    // Matches Python's sorted(). Each entry has the same "event " prefix, so the order is that of
    // the names alone, and byte order agrees with Python's code point order for UTF-8 text.
    std::sort(events.begin(), events.end());
    lines.insert(lines.end(), events.begin(), events.end());
    return lines;
}

// The metadata requests the simulator recorded, one line each, read by
// Python's struct from the prologs and by `openssl asn1parse` from the
// payloads: "<type> <service code> <encoding> <kind> options=<type>:<hex>,..."
// where kind is "resolve" or "download" from the tag of the request's
// selection (asn1parse's depth-2 line), or "?" when asn1parse fails.
std::vector<std::string> recordedRequests(const std::string& recordPath,
                                          const std::string& scratchDir)
{
    // The message type is read from bytes 2 and 3 of the prolog. The low six bits of the context
    // byte count the words between the 20-byte fixed part and the options, so a count of 1 puts
    // the options at (5 + 1) * 4 = 24. An option's length is in words and includes its 4-byte
    // head: length 2 means 4 value bytes. A zero length ends the walk, which would otherwise never
    // advance. A message without payload gets "-", and "?" also stands for a payload with neither
    // tag.
    const std::string script =
        "import struct, subprocess\n"
        "for n, line in enumerate(open('" + recordPath + "')):\n"
        "    words = line.split()\n"
        "    if not words or words[0] != 'message':\n"
        "        continue\n"
        "    fields = dict(w.split('=', 1) for w in words[1:])\n"
        "    prolog = bytes.fromhex(fields['prolog'])\n"
        "    kind, = struct.unpack('>H', prolog[2:4])\n"
        "    if kind not in (1214, 1225, 1247):\n"
        "        continue\n"
        "    words_, ctx, hdr, code, enc = struct.unpack('>HBBIB', prolog[8:17])\n"
        "    options = []\n"
        "    at = (5 + (ctx & 0x3F)) * 4\n"
        "    while at + 4 <= words_ * 4:\n"
        "        otype, olen = struct.unpack('>HH', prolog[at:at + 4])\n"
        "        if olen == 0:\n"
        "            break\n"
        "        options.append('%d:%s' % (otype, prolog[at + 4:at + olen * 4].hex()))\n"
        "        at += olen * 4\n"
        "    data = bytes.fromhex(fields.get('data', ''))\n"
        "    what = '-'\n"
        "    if data:\n"
        "        path = '" + scratchDir + "/payload%d.ber' % n\n"
        "        open(path, 'wb').write(data)\n"
        "        run = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-i', '-in',"
        " path], capture_output=True, text=True)\n"
        "        what = '?'\n"
        "        for out in run.stdout.splitlines():\n"
        "            if run.returncode == 0 and 'd=2' in out and 'cont [ 1 ]' in out:\n"
        "                what = 'resolve'\n"
        "            elif run.returncode == 0 and 'd=2' in out and 'cont [ 0 ]' in out:\n"
        "                what = 'download'\n"
        "    print('%d %d %d %s options=%s' % (kind, code, enc & 0x0F, what,"
        " ','.join(options)))\n";
    std::string output;
    // A script failure is reported here with Python's output, so a short or empty list further on
    // can be traced to its cause.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Only the kind column of recorded request lines: "1214 resolve" and so on.
std::vector<std::string> kinds(const std::vector<std::string>& requests)
{
    // Code and encoding are extracted only to step over them, so "1214 90 2 resolve options="
    // becomes "1214 resolve". A message without payload keeps its dash, as in "1247 -".
    std::vector<std::string> result;
    for (const std::string& line : requests) {
        std::istringstream in(line);
        std::string type, code, encoding, what;
        in >> type >> code >> encoding >> what;
        result.push_back(type + " " + what);
    }
    return result;
}

// Whether `openssl asn1parse` reads `bytes` as one whole DER/BER value.
bool asn1Parses(const std::string& bytes, const std::string& scratchDir)
{
    const std::string path = scratchDir + "/served.ber";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it. A named stream would still be open at that point and could
    // hold back the tail of the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    // Starts as a failure, so a command that leaves the status unset does not count as a
    // successful parse.
    int status = -1;
    testing_support::runCommand("openssl asn1parse -inform DER -i -in '" + path +
                                    "' > /dev/null 2>&1",
                                &status);
    return status == 0;
}

std::string textOf(const IElement* element, const char* name)
{
    const IElement* const child = element ? element->findElement(Name(name)) : nullptr;
    const char* text = nullptr;
    std::size_t length = 0;
    if (!child || child->getValueAsString(&text, &length, 0) != 0) {
        return "<none>";
    }
    // Copies by pointer and length, so the text needs no terminating null and the result does not
    // depend on the element's lifetime.
    return std::string(text, length);
}

// A started polling session over the simulators on `ports`, with what it
// was given of downloaded schemas.
class SimSession {
  public:
    // Only configures and creates the session; the test still has to call start(). Ports become
    // server addresses in the order given, so the first port is server 0. The check timeout is a
    // parameter because the silent-resolve case needs a short one, while the others keep the 20000
    // default.
    explicit SimSession(const std::vector<int>& ports, int serviceCheckTimeoutMs = 20000)
    {
        SessionParametersImpl options;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(0, options.setServerAddress("127.0.0.1", ports[i], i));
        }
        EXPECT_EQ(0, options.setConnectTimeout(25000));
        EXPECT_EQ(0, options.setServiceCheckTimeout(serviceCheckTimeoutMs));
        options.setNumStartAttempts(1);
        d_session = std::make_unique<SessionImpl>(options, nullptr, nullptr);
        // The callback captures this, so the object must stay where it was built; the mutex member
        // already rules out copying and moving. Install it before any service is opened, or that
        // download would go uncounted.
        d_session->serviceManager()->setSchemaDownloadCallback(
            [this](const std::string&, const foundation::Blob& schema) {
                // The string is sized first because the copy writes straight into it. This gathers
                // the blob, which may be spread over several buffers, into one contiguous run for
                // the size and openssl checks.
                std::string bytes(static_cast<std::size_t>(schema.dataLength()), '\0');
                foundation::BlobUtil::copy(bytes.data(), schema, 0, schema.dataLength());
                // Taken only after the bytes are copied, so the lock covers just the append and
                // downloads() is not held up by the copy.
                std::lock_guard<std::mutex> guard(d_mutex);
                d_downloads.push_back(bytes);
            });
    }

    ~SimSession()
    {
        // Members are destroyed in reverse order, so the lists and the mutex go before d_session.
        // Stopping here ends the session's work while what the callback uses still exists. Some
        // tests have already stopped the session to read the record, so stop() must accept a
        // second call.
        if (d_session) {
            d_session->stop(false);
        }
    }

    // The arrow reaches the real session and the dot reaches this fixture: session->openService()
    // opens, while session.service() looks up the result.
    SessionImpl* operator->() { return d_session.get(); }

    // Asks the manager afresh on every call and keeps no copy, so comparing two results shows
    // whether the manager still holds the same object. A service that is not held gives null.
    std::shared_ptr<ServiceImpl> service()
    {
        return d_session->serviceManager()->getService(k_SERVICE);
    }

    std::vector<std::string> downloads()
    {
        // The copy is made under the lock, so the caller can index its own list while the callback
        // may still append to the original.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_downloads;
    }

    // The ServiceOpened and ServiceOpenFailure messages delivered until
    // `count` of them came (bounded), each "<type> <serviceName>" and for a failure its reason's
    // category, errorCode and description.
    std::vector<std::string> serviceStatus(std::size_t count)
    {
        // One deadline covers the whole call, however many events arrive. When it passes, the
        // statuses gathered so far are returned, and the caller's comparison fails with them in
        // view instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + testing_support::k_PATIENCE;
        // The list is a member and is not cleared, so count is the total since the session was
        // made and not the number of further messages. The result can exceed count, because an
        // event is read to its end once begun.
        while (d_status.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Each wait is bounded so that the deadline is checked again even when nothing
            // arrives. Events of other types are taken off the queue and dropped, so a test cannot
            // look for them afterwards.
            const std::shared_ptr<EventImpl> event = d_session->eventManager().nextEvent(200);
            if (!event || event->eventType() != EventImpl::SERVICE_STATUS) {
                continue;
            }
            const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
            while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
                const std::string type = message->messageType().string();
                // A prefix test: rfind with position 0 can match only at the start. It passes both
                // ServiceOpened and ServiceOpenFailure and drops other service status messages.
                if (type.rfind("ServiceOpen", 0) != 0) {
                    continue;
                }
                const FieldImpl* const root = message->fieldImpl().get();
                std::string line = type + " " + textOf(root, "serviceName");
                // Only a message with a reason gets the longer line. An opened service yields
                // "ServiceOpened //zelqor/mktdata" and nothing more.
                if (const IElement* reason = root ? root->findElement(Name("reason")) : nullptr) {
                    std::int32_t code = 0;
                    const IElement* const codeElement = reason->findElement(Name("errorCode"));
                    // The condition of the ?: is evaluated before the chosen operand, so code is
                    // already filled in when it is read. An absent or unreadable errorCode shows
                    // as -999, which cannot be confused with the codes 1 and 2 the tests expect.
                    line += " " + textOf(reason, "category") + " " +
                            std::to_string(codeElement && codeElement->getValueAsInt32(&code, 0) == 0
                                               ? code
                                               : -999) +
                            " " + textOf(reason, "description");
                }
                d_status.push_back(line);
            }
        }
        return d_status;
    }

  private:
    std::unique_ptr<SessionImpl> d_session;
    // Guards d_downloads only. d_status needs no lock because serviceStatus() alone touches it,
    // from the test's own thread.
    std::mutex d_mutex;
    std::vector<std::string> d_downloads;
    std::vector<std::string> d_status;
};

// The simulator's arguments serving the golden and recording into `record`.
std::vector<std::string> servingArguments(const std::string& record,
                                          std::vector<std::string> more = {})
{
    // The shared arguments come first and the test's own script follows, so each test states only
    // how its simulator differs from a plain one.
    std::vector<std::string> arguments = {"--lifetime", "60", "--definitions", definitionsDir(),
                                          "--record", record};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Covers both paths of an open. The first resolves and downloads; the second resolves, learns that
// the held version is current and keeps the same object without another download. Each open still
// reports its own ServiceOpened.
TEST(ServiceManagerImplSimTest, OpensTheGoldenServiceOnceAndThenKeepsIt)
{
    // Read outside the child, so a golden file that cannot be read is reported before any
    // simulator starts. The lambda then uses the result by reference.
    const std::vector<std::string> golden = goldenLines();
    const std::string version = goldenServiceVersion();
    ASSERT_FALSE(version.empty());
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        // The platform reports the service's own version, so the second
        // open finds nothing newer.
        testing_support::PlatformSimProcess sim(
            servingArguments(record, {"--resolve-version", version, "--catalog-id", "77"}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));

        ASSERT_EQ(0, session->openService(k_SERVICE));
        const std::shared_ptr<ServiceImpl> service = session.service();
        ASSERT_NE(nullptr, service);
        EXPECT_EQ(golden, serviceLines(*service));
        // The id is the one given to the simulator as --catalog-id, which shows that the value
        // from the resolve answer reaches the service.
        EXPECT_EQ(std::optional<std::int32_t>(77), service->requestedServiceId());
        // Fatal, because the next line indexes the first download. Inside the lambda a failed
        // ASSERT leaves only the lambda.
        ASSERT_EQ(1u, session.downloads().size());
        EXPECT_TRUE(asn1Parses(session.downloads()[0], scratch.path()));

        ASSERT_EQ(0, session->openService(k_SERVICE));
        // Compares pointers, not contents: a service rebuilt with equal contents would fail here.
        EXPECT_EQ(service, session.service());
        EXPECT_EQ(1u, session.downloads().size());
        EXPECT_THAT(session.serviceStatus(2),
                    ElementsAre(std::string("ServiceOpened ") + k_SERVICE,
                                std::string("ServiceOpened ") + k_SERVICE));

        // The session is stopped before the record is read, so no further request can be added
        // while the script runs.
        session->stop(false);
        const std::vector<std::string> requests = recordedRequests(record, scratch.path());
        EXPECT_THAT(kinds(requests),
                    ElementsAre("1214 resolve", "1214 download", "1214 resolve"));
        for (const std::string& line : requests) {
            // Service code 90, BER.
            EXPECT_EQ("1214 90 2", line.substr(0, 9)) << line;
        }
    });
}

TEST(ServiceManagerImplSimTest, AZeroVersionStillDownloads)
{
    const std::vector<std::string> golden = goldenLines();
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        testing_support::PlatformSimProcess sim(
            servingArguments(record, {"--resolve-version", "0.0.0.0"}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, session->openService(k_SERVICE));
        ASSERT_NE(nullptr, session.service());
        EXPECT_EQ(golden, serviceLines(*session.service()));
        session->stop(false);
        EXPECT_THAT(kinds(recordedRequests(record, scratch.path())),
                    ElementsAre("1214 resolve", "1214 download"));
    });
}

// The size of the simulator's BER of the golden.
int servedSize()
{
    // The size comes from the simulator's own encoder, imported from its folder, because the
    // session should receive exactly those bytes.
    const std::string script =
        "import sys\n"
        "sys.path.insert(0, '" + std::string(QV_TESTING_DIR) + "/platformsim')\n"
        "from psim import servicedefs\n"
        "print(len(servicedefs.Definition('" + goldenPath() + "').ber()))\n";
    // atoi gives 0 for empty or non-numeric output, so a failed script is caught by the caller's
    // check that the size is above 5.
    return std::atoi(trimmed(testing_support::runPython(script)).c_str());
}

TEST(ServiceManagerImplSimTest, FiveChunksWithARestartGiveTheSameService)
{
    const std::vector<std::string> golden = goldenLines();
    const int size = servedSize();
    ASSERT_GT(size, 5);
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        // Rounds up so that the remainder does not spill into a sixth chunk. For 1001 bytes this
        // gives 201: four full chunks make 804 and the fifth carries 197. Rounding down would give
        // 200 and leave one byte over.
        const int chunk = (size + 4) / 5;
        testing_support::PlatformSimProcess sim(servingArguments(
            record, {"--chunk-bytes", std::to_string(chunk), "--restart-after", "3"}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, session->openService(k_SERVICE));
        ASSERT_NE(nullptr, session.service());
        EXPECT_EQ(golden, serviceLines(*session.service()));
        // The three chunks before the restart are gone from the schema.
        ASSERT_EQ(1u, session.downloads().size());
        // The exact size shows that the restart discarded the earlier part. With 1001 bytes in
        // chunks of 201, keeping the three chunks sent before it would give 603 + 1001 = 1604.
        EXPECT_EQ(static_cast<std::size_t>(size), session.downloads()[0].size());
        EXPECT_TRUE(asn1Parses(session.downloads()[0], scratch.path()));
    });
}

// The first resolve is answered with a demand to send it again, so the record holds two resolves
// before the single download, and the open still succeeds.
TEST(ServiceManagerImplSimTest, AResubmittedResolveIsSentAgain)
{
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        testing_support::PlatformSimProcess sim(
            servingArguments(record, {"--resubmit", "resolve"}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, session->openService(k_SERVICE));
        EXPECT_NE(nullptr, session.service());
        session->stop(false);

        const std::vector<std::string> requests = recordedRequests(record, scratch.path());
        // Fatal, since the checks below index the first two requests and rely on their order.
        ASSERT_THAT(kinds(requests), ElementsAre("1214 resolve", "1214 resolve", "1214 download"));
        // Only the resend carries option 8 = 00 01 00 01, and it carries the
        // same payload kind.
        EXPECT_EQ(std::string::npos, requests[0].find("8:00010001")) << requests[0];
        EXPECT_NE(std::string::npos, requests[1].find("8:00010001")) << requests[1];
    });
}

TEST(ServiceManagerImplSimTest, FailedResolvesFailTheOpen)
{
    // One failing open per row: the simulator's extra arguments, the service asked for and the
    // check timeout, then the expected return code and status line. d_what appears only in the
    // failure trace.
    struct Row {
        const char* d_what;
        std::vector<std::string> d_arguments;
        const char* d_service;
        int d_timeoutMs;
        int d_code;
        std::string d_status;
    };
    // The two failures differ in category and code. In the first, the simulator's own errorCode 1
    // appears only inside the description, while the open returns 2. The silent row uses a 1000
    // timeout so that it ends soon; the first row is answered and does not depend on its limit.
    const std::vector<Row> rows = {
        {"the metadata service knows no such service",
         {},
         "//zelqor/absent",
         20000,
         2,
         "ServiceOpenFailure //zelqor/absent BAD_ARGS 2 Resolve for //zelqor/absent failed! "
         "errorCode = 1 - Unknown service: //zelqor/absent"},
        {"the metadata service stays silent",
         {"--at", "resolve=silent"},
         k_SERVICE,
         1000,
         1,
         std::string("ServiceOpenFailure ") + k_SERVICE +
             " IO_ERROR 1 Resolve request timed out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_what);
        // Each row gets its own child, simulator and session, so nothing from one failure carries
        // over to the next.
        testing_support::runInChild([&] {
            testing_support::TemporaryDirectory scratch;
            testing_support::PlatformSimProcess sim(
                servingArguments(scratch.file("record"), row.d_arguments));
            ASSERT_TRUE(sim.ok()) << sim.error();
            SimSession session({sim.port()}, row.d_timeoutMs);
            ASSERT_EQ(0, session->start(false));
            EXPECT_EQ(row.d_code, session->openService(row.d_service));
            // A failed open must leave nothing behind under that name, or a later lookup would
            // hand out a service that was never loaded.
            EXPECT_EQ(nullptr, session->serviceManager()->getService(row.d_service));
            EXPECT_THAT(session.serviceStatus(1), ElementsAre(row.d_status));
        });
    }
}

// An unsolicited ERRORCOMM (service code 9, context id 0, option 2049)
// whose service-status list reports service code 90 down, built by
// Python's struct, as hexadecimal text; empty when Python fails.
std::string metadataDownHex()
{
    // The lengths must agree. The header is 5 fixed words, 1 context word and 2 option words, so
    // words is 8, or 32 bytes. The body is 12 + 16 = 28 bytes, giving a total length of 60. The
    // bytes(4) is the zero context id, and it must stand between the fixed part and the option.
    const char* const script =
        "import struct, sys\n"
        "body = struct.pack('>iii', 0, 0, 1) + struct.pack('>ii8x', 90, 0)\n"
        "option = struct.pack('>HHi', 2049, 2, -2189)\n"
        "words = 5 + 1 + len(option) // 4\n"
        "prolog = struct.pack('>BBHIHBBIBBH', 1, 6, 956, words * 4 + len(body), words,"
        " 1, 5, 9, 0, 0, 0)\n"
        "sys.stdout.write((prolog + bytes(4) + option + body).hex())\n";
    std::string hex;
    return testing_support::runPython(script, &hex) ? hex : std::string();
}

// A service whose first operation is routed through service code 90, as
// BER: the golden's definition built in code, its service renamed.
// (Service-down reports are followed only for codes a held service uses.)
std::shared_ptr<foundation::Blob> routedThrough90()
{
    api::servicedef::ServiceDefinition definition;
    definition.name() = "route-definitions";
    definition.version() = "1.0";
    api::servicedef::Service& service = definition.service().emplace_back();
    testing_support::servicedefinitionsamples::buildMarketData(&service, &definition.schema());
    // Renamed after the builder has filled the service in, so this name is the one that stays. It
    // must equal the name the test passes to loadService().
    service.name() = "//test/route90";
    // Replaces the service id of the first operation only, which is enough to make the held
    // service use code 90.
    service.operation()[0].serviceId().makeValue(90);
    std::stringbuf out;
    foundation::BerEncoder encoder;
    EXPECT_EQ(0, encoder.encode(&out, definition)) << encoder.loggedMessages();
    // Static because the returned blob's buffers come from this factory and are given back to it
    // when the blob goes. A local factory would be destroyed before the blob it supplied.
    static foundation::PooledBlobBufferFactory factory(4096);
    auto blob = std::make_shared<foundation::Blob>(&factory);
    const std::string bytes = out.str();
    foundation::BlobUtil::append(blob.get(), bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

// Two servers: the first answers the resolve with an ERRORCOMM that takes
// service code 90 down on its connection (the code of the metadata
// service, which a loaded service uses too); the session probes 90 on the
// other connection with an ECHO_REQUEST, the other server answers 1248, and
// the resolve is sent again there and completes.
TEST(ServiceManagerImplSimTest, AResolveMovesToTheServerThatEchoes)
{
    // Built and checked before the child starts. An empty text would leave the first server with
    // no message to send, and the resolve would not be moved for the reason under test.
    const std::string hex = metadataDownHex();
    ASSERT_FALSE(hex.empty());
    const std::vector<std::string> golden = goldenLines();
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string firstRecord = scratch.file("first");
        const std::string secondRecord = scratch.file("second");
        testing_support::PlatformSimProcess first(
            servingArguments(firstRecord, {"--at", "resolve=send:" + hex}));
        ASSERT_TRUE(first.ok()) << first.error();
        // The second server grants late, so the first connection carries
        // every service code when the resolve goes out.
        testing_support::PlatformSimProcess second(
            servingArguments(secondRecord, {"--at", "grant=pause:2"}));
        ASSERT_TRUE(second.ok()) << second.error();
        // Created before the session so that it covers the start as well. Its text is printed only
        // if the open fails.
        testing_support::CallbackLogCapture capture;
        // The order matters: the first port is the server that reports code 90 down, and the
        // second is the one that grants late and takes over.
        SimSession session({first.port(), second.port()});
        ASSERT_EQ(0, session->start(false));
        // Must come before the open. The down report is followed only if a held service already
        // uses code 90; otherwise the resolve would stay with the first server.
        ASSERT_EQ(0, session->serviceManager()->loadService("//test/route90", *routedThrough90()));
        ASSERT_EQ(0, session->openService(k_SERVICE)) << capture.namedText();
        ASSERT_NE(nullptr, session.service());
        EXPECT_EQ(golden, serviceLines(*session.service()));
        session->stop(false);

        // The first server saw the one resolve (whatever it was probed for).
        std::vector<std::string> firstKinds = kinds(recordedRequests(firstRecord, scratch.path()));
        // Removes every probe from the first server's list, since their number is not part of what
        // is tested. The rest must be exactly one resolve and no download.
        std::erase(firstKinds, "1247 -");
        EXPECT_THAT(firstKinds, ElementsAre("1214 resolve"));
        const std::vector<std::string> moved = recordedRequests(secondRecord, scratch.path());
        // The order is the point: the probe reaches the second server before the resolve is sent
        // there again, and the download follows on the same server.
        ASSERT_THAT(kinds(moved), ElementsAre("1247 -", "1214 resolve", "1214 download"));
        // The trailing space in the expected text closes the number, so a code such as 900 would
        // not match.
        EXPECT_EQ("1247 90 ", moved[0].substr(0, 8)) << moved[0];
    });
}

}  // namespace
}  // namespace qvlink::serviceManagerImplSimTest

namespace qvlink::serviceManagerImplSimTest {
namespace {

// The registration messages the simulator recorded, read with Python's
// json: one line per message, "<type> <serviceCode> <fields as JSON>".
std::vector<std::string> registrationRecord(const std::string& path)
{
    // A file that does not exist yet, or is only partly written, yields no lines instead of an
    // error, which lets a test poll it. The checks search this text, so they depend on how
    // json.dumps writes it, with a space after each colon.
    const std::string script = "import json\n"
                               "try:\n"
                               "    entries = json.load(open('" + path + "'))\n"
                               "except (OSError, ValueError):\n"
                               "    entries = []\n"
                               "for e in entries:\n"
                               "    print(e['type'], e['serviceCode'], "
                               "json.dumps(e['fields'], sort_keys=True))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Shared between the waiting test and the registration callback, which holds a plain pointer to
// it, so it must stay alive until the callback has run. The mutex guards result, and done is set
// once result is filled.
struct RegistrationOutcome {
    testing_support::Latch done;
    std::mutex mutex;
    std::optional<DetailedResult> result;
};

// Registers the opened service with both resolution ids set (130, 131)
// and waits for the outcome.
DetailedResult registerOpened(SimSession& session, RegistrationOutcome* outcome)
{
    const std::shared_ptr<ServiceImpl> service = session.service();
    EXPECT_NE(nullptr, service);
    // Gives a recognisable result instead of dereferencing null. The EXPECT above has already
    // recorded the failure but does not stop the function.
    if (!service) {
        return DetailedResult(-999, "not opened", "test");
    }
    // Set before registering, because the registration sends one resolve for each distinct id.
    // With 130 and 131 that makes two; equal ids would make one and break the caller's expected
    // sequence.
    service->setSubscriberResolutionServiceId(130);
    service->setPublisherResolutionServiceId(131);
    // A return of 0 says only that the request was taken up. The real outcome, including a
    // refusal, arrives through the callback, which is why the refusal test passes this check too.
    EXPECT_EQ(0, session->serviceManager()->registerService(
                     k_SERVICE, nullptr, CorrelationId(5), ServiceRegistrationOptionsImpl(),
                     [outcome](const DetailedResult& result, const std::shared_ptr<ServiceImpl>&) {
                         {
                             // The inner scope releases the lock before done is set, so the woken
                             // thread does not run straight into a mutex that is still held.
                             std::lock_guard<std::mutex> guard(outcome->mutex);
                             outcome->result = result;
                         }
                         outcome->done.set();
                     }));
    // If the wait runs out, the failure is recorded and the function goes on. The result is then
    // still empty, and the caller gets -999 "no outcome".
    EXPECT_TRUE(outcome->done.wait());
    std::lock_guard<std::mutex> guard(outcome->mutex);
    return outcome->result.value_or(DetailedResult(-999, "no outcome", "test"));
}

std::vector<int> types(const std::vector<std::string>& lines)
{
    std::vector<int> result;
    for (const std::string& line : lines) {
        // atoi stops at the first space, so only the leading message type of each recorded line is
        // kept.
        result.push_back(std::atoi(line.c_str()));
    }
    return result;
}

// Follows one service through its whole registration: open, register, then deregister, checking
// the messages the simulator recorded at each stage.
TEST(ServiceManagerImplSimTest, RegistersAndDeregistersThroughTheSessionsManager)
{
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        const std::string registrations = scratch.file("registrations");
        testing_support::PlatformSimProcess sim(
            servingArguments(record, {"--registration-record", registrations}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, session->openService(k_SERVICE));

        RegistrationOutcome outcome;
        const DetailedResult result = registerOpened(session, &outcome);
        EXPECT_EQ(0, result.errorCode()) << result;
        EXPECT_TRUE(session.service()->isRegistered());
        // Publishing, one resolve per distinct resolution id, operations.
        const std::vector<std::string> sent = registrationRecord(registrations);
        // The list fixes the order as well as the number: the publishing message comes first, the
        // resolves for 130 and 131 next, and the operations last.
        EXPECT_THAT(types(sent), ElementsAre(1274, 1276, 1276, 1278));
        ASSERT_EQ(4u, sent.size());
        EXPECT_NE(std::string::npos, sent[0].find("\"name\": \"//zelqor/mktdata\"")) << sent[0];
        EXPECT_NE(std::string::npos, sent[1].find("\"code\": 130")) << sent[1];
        EXPECT_NE(std::string::npos, sent[2].find("\"code\": 131")) << sent[2];

        int completions = 0;
        EXPECT_EQ(0, session->serviceManager()->deregisterService(
                         k_SERVICE, [&completions](const auto&) { ++completions; }));
        // Checked without waiting, so the completion callback has to run before
        // deregisterService() returns, and exactly once.
        EXPECT_EQ(1, completions);
        // The completion can come before the simulator has written the message down, so the record
        // is read repeatedly until its fifth entry appears.
        EXPECT_TRUE(testing_support::eventually(
            [&] { return registrationRecord(registrations).size() == 5; }));
        const std::vector<std::string> after = registrationRecord(registrations);
        ASSERT_EQ(5u, after.size());
        // The first four entries are those of the registration, so the deregistration is the entry
        // at index 4.
        EXPECT_EQ(1264, std::atoi(after[4].c_str()));
        EXPECT_NE(std::string::npos, after[4].find("\"codes\": [")) << after[4];
    });
}

// The simulator refuses the publishing step with code 7 and a text. Both must reach the caller
// unchanged, and the service stays open but is not marked as registered.
TEST(ServiceManagerImplSimTest, AScriptedRefusalFailsTheRegistration)
{
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        testing_support::PlatformSimProcess sim(servingArguments(
            record, {"--register", "publishing=refuse:7:Not entitled to publish"}));
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session({sim.port()});
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, session->openService(k_SERVICE));
        RegistrationOutcome outcome;
        const DetailedResult result = registerOpened(session, &outcome);
        EXPECT_EQ(7, result.errorCode());
        EXPECT_EQ("Not entitled to publish", result.description());
        EXPECT_FALSE(session.service()->isRegistered());
    });
}

}  // namespace
}  // namespace qvlink::serviceManagerImplSimTest
