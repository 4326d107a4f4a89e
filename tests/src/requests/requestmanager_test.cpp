// The request manager over a recording request provider and publisher:
// the pieces of a request cut along its pivot (payloads judged by openssl
// asn1parse), each piece's prolog and options (judged by Python's struct
// and uuid), the refusals, the failure table, delivery to an own queue,
// purges and cancels, and the service's message logger.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/requestimpl.h"
#include "src/requests/requestmanager.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/recordingeventpublisher.h"
#include "testing/responseeventfixtures.h"
#include "testing/sessionfakes.h"
#include "testing/requestmanagerfakes.h"

namespace qvlink::requestManagerTest {

using namespace requestManagerFakes;

// What Python's struct and uuid read of a prolog image: one line per
// option "TYPE:HEX" (the option's header and value), then
// "guid-version:N" for the GUID option and "type:T code:C encoding:E".
inline std::vector<std::string> pythonOptions(const api::MessageProlog& prolog)
{
    // Reads the image without the help of the prolog class under test. The 20 bytes unpacked cover
    // the header up to the encoding byte, whose low four bits are kept. Options begin after the
    // header and context words, and each length counts 4-byte words including the option's own
    // header. The hex is upper case so that it compares equal to hexOf.
    const std::string script =
        "import struct, uuid\n"
        "image = bytes.fromhex('" + hexOf(prolog.data(), std::size_t(prolog.numBytes())) + "')\n"
        "(major, minor, mtype, plen, pwords, ctx, hwords, code, enc, _, flags) = "
        "struct.unpack('>BBHIHBBIBBH', image[:20])\n"
        "pos = (hwords + (ctx & 0x3f)) * 4\n"
        "while pos < pwords * 4:\n"
        "    otype, owords = struct.unpack('>HH', image[pos:pos + 4])\n"
        "    print('%d:%s' % (otype, image[pos:pos + owords * 4].hex().upper()))\n"
        "    if otype == 26:\n"
        "        print('guid-version:%d' % uuid.UUID(bytes=image[pos + 4:pos + 20]).version)\n"
        "    pos += owords * 4\n"
        "print('type:%d code:%d encoding:%d' % (mtype, code, enc & 15))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    // The newline at the end of the output makes no empty last line, so the number of lines is
    // exactly what the script printed.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Pieces

TEST(RequestManager, CutsAlongThePivotAndReportsPartialThenFinal)
{
    Fixture f;
    // Given to the request here, so that the expected option can be written down byte for byte;
    // other cases leave it out and look at what the manager generates.
    const RequestGuid guid;
    std::unique_ptr<RequestImpl> request = f.request("Lookup", 25, guid);
    ASSERT_EQ(0, f.send(*request, CorrelationId(5), nullptr, "FeatureUsage//ab"));
    // All pieces reach the provider in one send; prologs and payloads run parallel, entry i of
    // both being piece i.
    const RecordingProvider::Sent sent = f.provider->last();
    ASSERT_EQ(sent.prologs.size(), 3u);
    ASSERT_EQ(sent.payloads.size(), 3u);
    EXPECT_EQ(sent.correlationId, CorrelationId(5));
    EXPECT_TRUE(sent.retryOnFailover);
    EXPECT_EQ(sent.context, ConnectionContext::defaultContext());

    // 001A is option type 26 and 0005 its length in words: 4 bytes of header plus the 16 of the
    // GUID make 20.
    const std::string guidOption = "001A0005" + hexOf(guid.bytes(), 16);
    // 25 items in pieces of at most 10: offsets 0, 10 and 20 with 10, 10 and 5 items.
    const std::uint32_t offsets[] = {0, 10, 20};
    const int counts[] = {10, 10, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const api::MessageProlog& prolog = sent.prologs[i];
        // The expected REQUEST_INFO option: type 8, length 5 words, and in the last four bytes the
        // total of 25. The offset belongs in bytes 12 to 15.
        unsigned char info[20] = {0, 8, 0, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25};
        // Big-endian offset. Setting its highest and lowest byte is enough because the offsets
        // stay below 256: 20 becomes 0x14 in byte 15.
        info[12] = static_cast<unsigned char>(offsets[i] >> 24);
        info[15] = static_cast<unsigned char>(offsets[i]);
        // The order is part of the check: GUID, REQUEST_INFO, time-out, label. The time-out value
        // 1E is 30; the label option holds 6162, the "ab" after the "//", padded with zeros to a
        // full word.
        const std::vector<std::string> expected = {
            "26:" + guidOption, "8:" + hexOf(info, 20), "2:000200020000001E",
            "1047:0417000261620000"};
        EXPECT_EQ(optionsOf(prolog), expected);
        // Python's struct and uuid read the same image.
        const std::vector<std::string> judged = pythonOptions(prolog);
        // Four options, the GUID version line and the closing type line make six. Asserted,
        // because the lines below index into the vector.
        ASSERT_EQ(judged.size(), 6u);
        EXPECT_EQ(judged[0], expected[0]);
        EXPECT_EQ(judged[1], "guid-version:4");
        EXPECT_EQ(judged[2], expected[1]);
        EXPECT_EQ(judged[5], "type:1214 code:7001 encoding:2");
        // The prolog announces the length of its own piece, not that of the whole request.
        EXPECT_EQ(prolog.payloadNumBytes(), std::uint32_t(sent.payloads[i].dataLength()));

        // openssl reads the piece: the label and the piece's items.
        const std::string payload = bytesOf(sent.payloads[i]);
        // Starts at a value that is not success, so a status that was never set cannot pass for 0.
        int status = -1;
        char path[] = "/tmp/qv_requestmanager_XXXXXX";
        // mkstemp writes the unique name over the X characters, so path has to be a writable
        // array; openssl then reads the piece from that file.
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, payload.data(), payload.size()), ssize_t(payload.size()));
        ::close(fd);
        // Error output is merged into the text, so a failed parse shows its reason in the
        // assertion message.
        const std::string parsed = testing_support::runCommand(
            std::string("openssl asn1parse -inform DER -i -in ") + path + " 2>&1", &status);
        ::unlink(path);
        EXPECT_EQ(status, 0) << parsed;
        std::size_t strings = 0;
        for (std::size_t at = parsed.find("UTF8STRING"); at != std::string::npos;
             at = parsed.find("UTF8STRING", at + 1)) {
            ++strings;
        }
        // The label is not counted: it is encoded under the context tag [0] and not as a
        // UTF8STRING, which is what the next check looks for.
        EXPECT_EQ(strings, std::size_t(counts[i])) << parsed;
        EXPECT_NE(parsed.find("prim:  cont [ 0 ]"), std::string::npos) << parsed;
        // The newline in the needle ends the number; without it ":i1" would also match ":i10".
        EXPECT_NE(parsed.find(":i" + std::to_string(offsets[i]) + "\n"), std::string::npos);
        // Offset plus count less one is the last item: 20 + 5 - 1 gives i24 for the third piece.
        EXPECT_NE(parsed.find(":i" + std::to_string(offsets[i] + counts[i] - 1) + "\n"),
                  std::string::npos);
    }
    // The second piece's REQUEST_INFO, as quoted.
    EXPECT_EQ(hexOf(sent.prologs[1].findOption(8).position(), 20),
              "0008000500010000000000000000000A00000019");

    // Writing the pieces left the tree as it was.
    FieldImpl* items = nullptr;
    // The pieces are parts of one request tree, which the caller may send again, so all 25 values
    // must still be in it.
    ASSERT_EQ(0, request->requestElement()->getElement(&items, Name("items")));
    EXPECT_EQ(items->numValues(), 25u);

    report(*f.provider, RequestResult::PARTIAL_RESPONSE);
    report(*f.provider, RequestResult::PARTIAL_RESPONSE);
    // Partial responses do not complete the request; the completion belongs to the final one
    // alone.
    EXPECT_EQ(f.numCompletions(), 0u);
    report(*f.provider, finalType());
    std::vector<int> types;
    for (const auto& event : f.publisher->events()) {
        types.push_back(event->eventType());
    }
    // Two partial events (6) and the final one (5), one for each report and in the order of the
    // reports.
    EXPECT_EQ(types, (std::vector<int>{6, 6, 5}));
    EXPECT_EQ(f.completions, std::vector<CorrelationId>{CorrelationId(5)});
    // The manager has to drop the request at its end, or the correlation id would stay taken.
    EXPECT_EQ(f.manager.numPendingRequests(), 0u);
}

TEST(RequestManager, PiecesWithoutValuesOrWithoutPivot)
{
    // One fixture serves all the rows; each row looks at the provider's latest send.
    Fixture f;
    struct Row {
        const char* operation;
        int numItems;
        const char* info;  // the REQUEST_INFO option, or "" for none
        // The expected service code in the prolog: 7001 for Lookup, 42 where the operation falls
        // back on the service's id.
        std::uint32_t code;
    };
    const Row rows[] = {
        // An empty pivot: one piece holding an empty array.
        {"Lookup", 0, "0008000500010000000000000000000000000000", 7001},
        // A pivot the request does not hold: one piece, no REQUEST_INFO.
        {"Lookup", -1, "", 7001},
        // No pivot; the service's own id.
        {"Plain", 3, "", 42},
    };
    // None of these requests is ever answered, so each row needs an id that is not in use yet.
    long id = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.operation) + " " + std::to_string(row.numItems));
        std::unique_ptr<RequestImpl> request = f.request(row.operation, row.numItems);
        ASSERT_EQ(0, f.send(*request, CorrelationId(id++)));
        const RecordingProvider::Sent sent = f.provider->last();
        ASSERT_EQ(sent.prologs.size(), 1u);
        EXPECT_EQ(sent.prologs[0].serviceCode(), row.code);
        // findOption gives endOptions() for an absent option, so the iterator has to be checked
        // before its position is read.
        const auto option = sent.prologs[0].findOption(8);
        if (*row.info) {
            ASSERT_NE(option, sent.prologs[0].endOptions());
            EXPECT_EQ(hexOf(option.position(), 20), row.info);
        }
        else {
            EXPECT_EQ(option, sent.prologs[0].endOptions());
        }
        const std::string payload = bytesOf(sent.payloads[0]);
        // Byte by byte: 30 80 opens the sequence with indefinite length, 80 01 4C is the label, A1
        // 80 opens the array, and the two pairs of zero bytes close the array and then the
        // sequence.
        if (row.numItems == 0) {
            // label [0] "L", then items [1] as an empty constructed array.
            EXPECT_EQ(hexOf(payload.data(), payload.size()), "308080014CA18000000000");
        }
    }
}

TEST(RequestManager, RequestSelectionSendsTheChoiceOfThatAlternativeAlone)
{
    Fixture f;
    std::unique_ptr<RequestImpl> request = f.request("Choose", 12);
    ASSERT_EQ(0, f.send(*request, CorrelationId(1)));
    const RecordingProvider::Sent sent = f.provider->last();
    // 12 items make a piece of 10 and a piece of 2, so the second holds i10 and i11.
    ASSERT_EQ(sent.prologs.size(), 2u);
    // No time-out option for a time-out of 0.
    EXPECT_EQ(sent.prologs[0].findOption(2), sent.prologs[0].endOptions());
    // The chosen alternative decides the service code as well: 7002 here, where a plain Lookup has
    // 7001.
    EXPECT_EQ(sent.prologs[1].serviceCode(), 7002u);
    // SEQUENCE { [0] { [1] lookup { [0] "L", [1] { "i10", "i11" } } } }
    const std::string payload = bytesOf(sent.payloads[1]);
    // Four constructed values are opened (30, A0, A1, A1), each with indefinite length, so four
    // pairs of zero bytes close them. 0C 03 69 31 30 is a UTF8STRING of three bytes, "i10". No
    // other alternative of the choice appears.
    EXPECT_EQ(hexOf(payload.data(), payload.size()),
              "3080A080A1808001" "4CA1800C036931300C03693131" "0000" "0000" "0000" "0000");
}

TEST(RequestManager, GuidRouteAndServiceIdentification)
{
    Fixture f;
    // A requested service id adds option 24 to the prologs, checked at the end of this case.
    f.service->setRequestedServiceId(1234);
    // Without a GUID of its own every send of the request gets a new one,
    // the same on all its pieces.
    std::unique_ptr<RequestImpl> request = f.request("Lookup", 11, std::nullopt);
    const std::uint64_t route = 0x0102030405060708ULL;
    // The first send has a route and the second has none. The second is the one examined, and its
    // four options leave no room for a route kept from the first.
    ASSERT_EQ(0, f.send(*request, CorrelationId(1), nullptr, "", &route));
    ASSERT_EQ(0, f.send(*request, CorrelationId(2)));
    const RecordingProvider::Sent second = f.provider->last();
    ASSERT_EQ(second.prologs.size(), 2u);
    // The option's value starts after its 4-byte header, so these 16 bytes are the GUID itself.
    const auto guidOf = [](const api::MessageProlog& prolog) {
        const auto option = prolog.findOption(26);
        return hexOf(option.value(), 16);
    };
    EXPECT_EQ(guidOf(second.prologs[0]), guidOf(second.prologs[1]));
    EXPECT_EQ(pythonOptions(second.prologs[0])[1], "guid-version:4");
    const std::vector<std::string> options = optionsOf(second.prologs[1]);
    ASSERT_EQ(options.size(), 4u);
    // 0018 is type 24 and 0003 its length in words. The value is a small ASN.1 sequence: 30 80
    // opens it, 80 02 04D2 holds 1234 in two bytes, and 0000 closes it.
    EXPECT_EQ(options[3], "24:001800033080800204D20000");
    EXPECT_EQ(options[2], "2:000200020000001E");
}

TEST(RequestManager, RouteOptionFollowsRequestInfo)
{
    Fixture f;
    std::unique_ptr<RequestImpl> request = f.request("Lookup", 1, std::nullopt);
    const std::uint64_t route = 0x0102030405060708ULL;
    ASSERT_EQ(0, f.send(*request, CorrelationId(1), nullptr, "", &route));
    // Copied out before the second send, because last() then returns the newer send.
    const std::string firstGuid = hexOf(f.provider->last().prologs[0].findOption(26).value(), 16);
    const std::vector<std::string> options = optionsOf(f.provider->last().prologs[0]);
    ASSERT_EQ(options.size(), 4u);
    // Prefixes are enough for the first two: the GUID is generated anew for each send, and the
    // contents of REQUEST_INFO are checked in the cases above.
    EXPECT_EQ(options[0].substr(0, 3), "26:");
    EXPECT_EQ(options[1].substr(0, 2), "8:");
    // Type 0x14 = 20 with a length of 3 words: the 4-byte header and the 8 bytes of the route,
    // highest byte first. It comes between REQUEST_INFO and the time-out.
    EXPECT_EQ(options[2], "20:001400030102030405060708");
    EXPECT_EQ(options[3], "2:000200020000001E");
    ASSERT_EQ(0, f.send(*request, CorrelationId(2)));
    // The same request object, sent a second time, must not reuse its first GUID.
    EXPECT_NE(hexOf(f.provider->last().prologs[0].findOption(26).value(), 16), firstGuid);
}

// ---------------------------------------------------------------------------
// Refusals

TEST(RequestManager, RefusalsSetTheLastErrorAndLeaveNothing)
{
    Fixture f;
    const auto queue = std::make_shared<EventQueueImpl>();
    // init() fails because the service has no such operation; the object is kept and sent all the
    // same, to see that the manager checks for itself.
    RequestImpl withoutOperation(f.service, "Missing");
    EXPECT_NE(0, withoutOperation.init());
    std::unique_ptr<RequestImpl> authorization(new RequestImpl(f.service, "Op"));
    // init() accepts this request, so the refusal has to come from the manager at the send.
    ASSERT_EQ(0, authorization->init());
    std::unique_ptr<RequestImpl> decimal = f.request("Lookup", 2);
    // Asking for "prices" is the one thing that sets this request apart from good, and the table
    // expects the encoding to fail for it.
    FieldImpl* prices = nullptr;
    ASSERT_EQ(0, decimal->requestElement()->getElement(&prices, Name("prices")));
    std::unique_ptr<RequestImpl> good = f.request("Lookup", 2);

    struct Row {
        const RequestImpl* request;
        // What the fake provider returns from its send: 0 to accept, -1 to fail.
        int stoppedProvider;
        int code;
        const char* text;
    };
    // In order of how far each request gets: an invalid one, one of the wrong kind, one that fails
    // while being encoded, and one that reaches the provider and is turned down there.
    const Row rows[] = {
        {&withoutOperation, 0, QVLINK_ERROR_ILLEGAL_ARG, "Invalid Request"},
        {authorization.get(), 0, QVLINK_ERROR_ILLEGAL_ARG,
         "Attempt to send non authorization request for a authorization operation 'Op' on "
         "service '//s/x'."},
        {decimal.get(), 0, QVLINK_ERROR_INTERNAL_ERROR,
         "Internal error: failed to encode request"},
        {good.get(), -1, QVLINK_ERROR_INTERNAL_ERROR, "Internal error: failed to send request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        f.provider->d_result = row.stoppedProvider;
        // Cleared for each row, so an error left by the row before cannot satisfy the checks
        // below.
        ErrorUtil::setError(0, "");
        // All rows use the same id and the same queue. That works because a refused send must undo
        // its registration in both the queue and the manager, as the counts below confirm.
        EXPECT_EQ(f.send(*row.request, CorrelationId(1), queue), row.code);
        EXPECT_EQ(ErrorUtil::errorInfo()->code, row.code);
        EXPECT_STREQ(ErrorUtil::errorInfo()->text, row.text);
        EXPECT_EQ(queue->numPendingRequests(), 0u);
        EXPECT_EQ(f.manager.numPendingRequests(), 0u);
    }
    // A refusal is reported by the return value alone; the completion is for requests that were
    // accepted.
    EXPECT_EQ(f.numCompletions(), 0u);
    EXPECT_EQ(f.provider->numSent(), 1u);  // only the good request reached it
    // A purge after the refused send completes nothing.
    queue->purge();
    EXPECT_EQ(f.numCompletions(), 0u);
    EXPECT_TRUE(f.provider->cancels().empty());
}

// ---------------------------------------------------------------------------
// Failures

TEST(RequestManager, FailuresBecomeRequestStatusEventsAfterTheCompletion)
{
    struct Row {
        RequestResult::Type type;
        api::MessageProlog prolog;
        const char* category;
        const char* description;
    };
    // TIMEOUT needs all three numbers to match: 956, 9 and -2199. The four rows after it change or
    // drop one number at a time, and each falls back to UNCLASSIFIED. The result type TIMEOUT also
    // ends up UNCLASSIFIED, with no prolog values to go by.
    const Row rows[] = {
        {RequestResult::IO_ERROR, api::MessageProlog(), "IO_ERROR", "Request failed on lost connection"},
        {RequestResult::ERROR_COMM, errorComm(956, 9, -2199), "TIMEOUT",
         "Request timed out at backend"},
        {RequestResult::ERROR_COMM, errorComm(956, 9, -2198), "UNCLASSIFIED",
         "Unknown request error"},
        {RequestResult::ERROR_COMM, errorComm(956, 8, -2199), "UNCLASSIFIED",
         "Unknown request error"},
        {RequestResult::ERROR_COMM, errorComm(957, 9, -2199), "UNCLASSIFIED",
         "Unknown request error"},
        {RequestResult::ERROR_COMM, errorComm(956, 9, std::nullopt), "UNCLASSIFIED",
         "Unknown request error"},
        {RequestResult::TIMEOUT, api::MessageProlog(), "UNCLASSIFIED", "Unknown request error"},
        {RequestResult::AUTH_FAILURE, api::MessageProlog(), "NOT_AUTHORIZED",
         "Request cancelled due to authorization failure"},
        {RequestResult::SEND_FAILURE, api::MessageProlog(), "SEND_FAILURE",
         "Internal error: failed to send request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        // A new fixture for each row, so that events and completions are counted from zero.
        Fixture f;
        std::unique_ptr<RequestImpl> request = f.request("Lookup", 1);
        // The completion runs before the event is published.
        std::size_t eventsAtCompletion = 99;
        // Calls the manager directly instead of through the fixture's send, to pass a completion
        // of its own.
        ASSERT_EQ(0, f.manager.sendRequest(*request, CorrelationId(8), nullptr, nullptr, "",
                                           [&](const CorrelationId&) {
                                               // Notes how many events were out when the completion
                                               // ran. 0 proves the order, while the initial 99
                                               // would show that the completion never ran.
                                               eventsAtCompletion = f.publisher->events().size();
                                               f.completions.push_back(CorrelationId(8));
                                           },
                                           nullptr));
        report(*f.provider, row.type, row.prolog);
        // A second report after the end changes nothing.
        report(*f.provider, RequestResult::FINAL_RESPONSE);
        EXPECT_EQ(f.completions.size(), 1u);
        EXPECT_EQ(eventsAtCompletion, 0u);
        const auto events = f.publisher->events();
        ASSERT_EQ(events.size(), 1u);
        // The error code is -1 in every row, also in those where the back end gave a number of its
        // own.
        EXPECT_EQ(testing_support::describeEvent(events[0]),
                  std::string("4 RequestFailure source=Session category=") + row.category +
                      " errorCode=-1 description=" + row.description);
        // The failure message carries the id of the request it ends, which is how a caller can
        // match the two.
        const std::shared_ptr<MessageImpl> message = events[0]->createMessageIterator()->next();
        EXPECT_EQ(message->correlationId(0), CorrelationId(8));
    }
}

TEST(RequestManager, BackendTimeoutWarnsWithItsIds)
{
    testing_support::runInChild([] {
        // Declared before the fixture, so it is in place when the fixture is built and outlives
        // it.
        testing_support::LogCapture capture;
        Fixture f;
        std::unique_ptr<RequestImpl> request = f.request("Lookup", 1);
        ASSERT_EQ(0, f.send(*request, CorrelationId(8)));
        const RequestGuid guid;
        foundation::Blob payload;
        // The callback is called directly because this case has to hand over a GUID along with the
        // result.
        f.provider->last().callback(RequestResult::ERROR_COMM, errorComm(956, 9, -2199), payload,
                                    &guid);
        const auto warnings = capture.observer().find("qvlink.session.requestmanager.{3}",
                                                      foundation::Severity::e_WARN,
                                                      "Request to service //s/x timed out at back end");
        EXPECT_EQ(warnings.size(), 1u);
        // The same answer also leaves one debug line naming the result type, next to the warning.
        EXPECT_EQ(capture.observer()
                      .find("qvlink.session.requestmanager.{3}", foundation::Severity::e_DEBUG,
                            "Error response type ERROR_COMM")
                      .size(),
                  1u);
        // Never initialized, so the send is refused before a provider is involved; the log then
        // has to name the reason.
        RequestImpl invalid(f.service, "Missing");
        EXPECT_EQ(f.send(invalid, CorrelationId(9)), QVLINK_ERROR_ILLEGAL_ARG);
        EXPECT_TRUE(capture.observer().contains("qvlink.session.requestmanager.{3}|96|"
                                                "attempt to send an invalid request."));
    });
}

// ---------------------------------------------------------------------------
// Own queues, purges and cancels

TEST(RequestManager, OwnQueueGetsTheEventsAndPurgeCancelsOnce)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Fixture f;
        const auto logger = std::make_shared<RecordingLogger>();
        // Set before the send, since the request itself is the first thing the logger must
        // receive.
        f.service->setSecureLogger(logger);
        const auto queue = std::make_shared<EventQueueImpl>();
        std::unique_ptr<RequestImpl> request = f.request("Lookup", 15);
        ASSERT_EQ(0, f.send(*request, CorrelationId(4), queue));
        // The queue keeps count of the requests sent to it; the purge relies on this to know what
        // to cancel.
        EXPECT_EQ(queue->numPendingRequests(), 1u);
        // LookupResponse { offset 0, count 10 }
        api::MessageProlog answer(1215, 7001);
        // Has to fit the encoding of the payload below, which is the one the requests use as well.
        answer.setPayloadEncoding(2);
        // The two literals join to 3080 800100 81010A 0000: a sequence with offset 0 under [0] and
        // count 10 under [1].
        const foundation::Blob payload = testing_support::responseeventfixtures::blobOf(
            testing_support::bytesFromHex("3080800100810"
                                          "10A0000"),
            f.blobs.get());
        f.provider->last().callback(RequestResult::PARTIAL_RESPONSE, answer, payload, nullptr);
        std::shared_ptr<EventImpl> event;
        ASSERT_EQ(0, queue->tryNextEvent(&event));
        EXPECT_EQ(testing_support::describeEvent(event), "6 LookupResponse");
        // A request with its own queue delivers there and nowhere else.
        EXPECT_TRUE(f.publisher->events().empty());

        // The purge reaches the provider as a cancel and runs the completion once; the checks
        // below cover both, and the log line.
        queue->purge();
        EXPECT_EQ(f.provider->cancels(), std::vector<CorrelationId>{CorrelationId(4)});
        EXPECT_EQ(f.completions, std::vector<CorrelationId>{CorrelationId(4)});
        EXPECT_TRUE(capture.observer().contains("qvlink.RequestManager|192|Cancel called"));
        // The answer after the purge makes no event and no second completion.
        report(*f.provider, RequestResult::FINAL_RESPONSE);
        report(*f.provider, RequestResult::IO_ERROR);
        // 1 stands for an empty queue: the two late reports were dropped.
        EXPECT_EQ(queue->tryNextEvent(&event), 1);
        EXPECT_EQ(f.completions.size(), 1u);
        EXPECT_TRUE(f.publisher->events().empty());
        EXPECT_EQ(f.manager.numPendingRequests(), 0u);

        // The message logger: the request after its send, the partial
        // response, and the cancel.
        const auto calls = logger->calls();
        // The send, the partial response and the cancel. The reports after the purge add no entry.
        ASSERT_EQ(calls.size(), 2u + 1u);
        EXPECT_EQ(calls[0].first, 128);
        // rfind with position 0 tests for a prefix, so the 15 items that follow the label need not
        // be spelled out.
        EXPECT_EQ(calls[0].second.rfind("Correlation ID: [ valueType=INT classId=0 value=4 ]\n"
                                        "LookupRequest = {\n    label = \"L\"\n",
                                        0),
                  0u)
            << calls[0].second;
        EXPECT_EQ(calls[1].second, "Correlation ID: [ valueType=INT classId=0 value=4 ]\n"
                                   "LookupResponse = {\n    offset = 0\n    count = 10\n}\n");
        EXPECT_EQ(calls[2].second,
                  "Correlation ID: [ valueType=INT classId=0 value=4 ] request cancelled");
    });
}

TEST(RequestManager, FinishedRequestLeavesTheQueueAndAFailureIsLogged)
{
    // The counterpart of the purge case: here the request ends by itself and the purge comes too
    // late.
    Fixture f;
    const auto logger = std::make_shared<RecordingLogger>();
    f.service->setSecureLogger(logger);
    const auto queue = std::make_shared<EventQueueImpl>();
    std::unique_ptr<RequestImpl> request = f.request("Lookup", 1);
    ASSERT_EQ(0, f.send(*request, CorrelationId(4), queue));
    report(*f.provider, RequestResult::IO_ERROR);
    // The end of the request takes it off the queue's list, although its failure event still waits
    // there to be read.
    EXPECT_EQ(queue->numPendingRequests(), 0u);
    std::shared_ptr<EventImpl> event;
    ASSERT_EQ(0, queue->tryNextEvent(&event));
    EXPECT_EQ(testing_support::describeEvent(event),
              "4 RequestFailure source=Session category=IO_ERROR errorCode=-1 "
              "description=Request failed on lost connection");
    // A purge afterwards cancels nothing and completes nothing again.
    queue->purge();
    EXPECT_TRUE(f.provider->cancels().empty());
    // Still the one completion from the failure.
    EXPECT_EQ(f.completions.size(), 1u);
    const auto calls = logger->calls();
    // The request and the failure. The purge found nothing to cancel and so logs nothing.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].second.find("RequestFailure = {"), std::string::npos) << calls[1].second;
    EXPECT_NE(calls[1].second.find("IO_ERROR"), std::string::npos);
}

TEST(RequestManager, SessionCancelEndsTheRequestSoALaterPurgeSparesItsSuccessor)
{
    Fixture f;
    // The queue outlives the first request on purpose: an entry for id 4 left in it would hit the
    // second request.
    const auto queue = std::make_shared<EventQueueImpl>();
    std::unique_ptr<RequestImpl> request = f.request("Lookup", 1);
    ASSERT_EQ(0, f.send(*request, CorrelationId(4), queue));
    (*f.manager.canceller())({CorrelationId(4)});
    // A cancel by id does all that a purge does for the request: it tells the provider, takes the
    // entry off the queue and runs the completion.
    EXPECT_EQ(f.provider->cancels(), std::vector<CorrelationId>{CorrelationId(4)});
    EXPECT_EQ(queue->numPendingRequests(), 0u);
    EXPECT_EQ(f.completions.size(), 1u);

    // The id is used again, without the queue; purging the queue must not
    // cancel the newer request.
    ASSERT_EQ(0, f.send(*request, CorrelationId(4)));
    // The queue is empty of requests by now, so this must not touch the newer one, which has the
    // same id but was sent without a queue.
    queue->purge();
    EXPECT_EQ(f.provider->cancels().size(), 1u);
    EXPECT_EQ(f.completions.size(), 1u);
    report(*f.provider, RequestResult::FINAL_RESPONSE);
    // One completion for the cancelled request and one for its successor.
    EXPECT_EQ(f.completions.size(), 2u);
    // Without a queue of its own the second request answers through the publisher; the cancelled
    // one published nothing.
    ASSERT_EQ(f.publisher->events().size(), 1u);
    EXPECT_EQ(f.publisher->events()[0]->eventType(), 5);
}

}  // namespace qvlink::requestManagerTest
