// The provider session's handling of what the platform sends: echo requests
// answered on the same connection, cancellations, refused topic control
// messages, messages left to the engine, undecodable requests, the prolog
// readers (request id, API identity), resolve requests and service
// requests, over fakes (providersessionfixtures.h).

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/messages/identificationoption.h"
#include "groups/api/messages/protocol.h"
#include "foundation/codec/ber/berencoder.h"
#include "groups/api/wire/messageutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/provider/providersessionfixtures.h"

namespace qvlink::providerSessionIncomingTest {

using providerSessionTest::Harness;

namespace {

foundation::PooledBlobBufferFactory& blobs()
{
    static foundation::PooledBlobBufferFactory factory(256);
    return factory;
}

foundation::Blob blobOf(const std::string& bytes)
{
    foundation::Blob blob(&blobs());
    if (!bytes.empty()) {
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    }
    return blob;
}

// A prolog of `type` and `serviceCode`, BER payload, with `contextIds`.
api::MessageProlog prologOf(std::uint16_t type, std::uint32_t serviceCode,
                            const std::vector<std::uint32_t>& contextIds = {})
{
    api::MessageProlog prolog;
    prolog.setMessageType(type);
    prolog.setServiceCode(serviceCode);
    prolog.setPayloadEncoding(2);
    if (!contextIds.empty()) {
        prolog.setContextId(contextIds.data(), static_cast<int>(contextIds.size()));
    }
    return prolog;
}

// The BER bytes of a resolve request of `topics`.
std::string resolveRequestBytes(const std::vector<std::string>& topics)
{
    api::protocol::ResolveRequest request;
    for (const std::string& topic : topics) {
        request.topicStringList().emplace_back(topic.c_str());
    }
    std::stringbuf out;
    EXPECT_EQ(0, api::MessageUtil::encodePayload(&out, 2, request));
    return out.str();
}

// Big-endian words as bytes.
std::vector<unsigned char> wordsOf(const std::vector<std::uint32_t>& words)
{
    std::vector<unsigned char> bytes;
    for (std::uint32_t word : words) {
        bytes.push_back(static_cast<unsigned char>(word >> 24));
        bytes.push_back(static_cast<unsigned char>(word >> 16));
        bytes.push_back(static_cast<unsigned char>(word >> 8));
        bytes.push_back(static_cast<unsigned char>(word));
    }
    return bytes;
}

std::string categoryOf(const Harness& harness)
{
    return "qvlink.providersession.{" + std::to_string(harness.d_session->instanceNumber()) + "}";
}

}  // namespace

// An echo request is answered with an echo response of the same service
// code and context ids, no payload, on the same connection; a failed send
// is logged at INFO.
TEST(ProviderSessionIncomingTest, EchoRequestsAreAnsweredOnTheSameConnection)
{
    testing_support::runInChild([] {
        ::setenv("QVLINK_LOGLEVEL", "INFO", 1);
        testing_support::LogCapture capture;
        Harness harness;
        const ConnectionContext connection(3, 4);
        harness.d_session->handleMessage(prologOf(1247, 5, {0x11223344, 0x55667788}),
                                         blobOf("ignored"), connection);
        auto sent = harness.d_proxy->sent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1248, sent[0].messageType);
        EXPECT_EQ(5u, sent[0].serviceCode);
        EXPECT_EQ((std::vector<std::uint32_t>{0x11223344, 0x55667788}), sent[0].contextIds);
        EXPECT_EQ(0, sent[0].payloadLength);
        EXPECT_EQ(connection, sent[0].connection);

        harness.d_proxy->d_result = 7;
        harness.d_session->handleMessage(prologOf(1247, 5), blobOf(""), connection);
        EXPECT_EQ(std::vector<std::string>{
                      "INFO Unexpected failure while responding to echo request 7"},
                  capture.observer().namedMessagesOf(categoryOf(harness)));
        EXPECT_TRUE(harness.d_journal->calls().empty());
    });
}

// Cancellations: 1226 and 1055 with service code 2 or 3 reach the response
// manager with the context ids; 1055 with 1 or 4 is dropped unseen. The
// topic control messages are refused at ERROR; 1236 goes to the engine.
TEST(ProviderSessionIncomingTest, CancellationsRefusalsAndTheEnginesMessages)
{
    testing_support::runInChild([] {
        ::setenv("QVLINK_LOGLEVEL", "DEBUG", 1);
        testing_support::LogCapture capture;
        Harness harness;
        const ConnectionContext connection(0, 1);
        struct Row {
            std::uint16_t type;
            std::uint32_t code;
            const char* journal;
        };
        const Row rows[] = {
            {1226, 0, "cancel 2"}, {1055, 2, "cancel 2"}, {1055, 3, "cancel 2"},
            {1055, 1, nullptr},    {1055, 4, nullptr},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.code));
            harness.d_session->handleMessage(prologOf(row.type, row.code, {1, 2}), blobOf(""),
                                             connection);
            const std::vector<std::string> expected =
                row.journal ? std::vector<std::string>{row.journal} : std::vector<std::string>{};
            EXPECT_EQ(expected, harness.d_journal->take());
        }

        const std::string engineCategory =
            "qvlink.session.{" + std::to_string(harness.d_session->instanceNumber()) + "}";
        capture.observer().clear();
        for (std::uint16_t type : {1254, 1255, 1267, 1268, 1269, 1270}) {
            harness.d_session->handleMessage(prologOf(type, 0), blobOf(""), connection);
        }
        const auto refused = capture.observer().find(categoryOf(harness),
                                                     foundation::Severity::e_ERROR,
                                                     "Unsupported message type");
        ASSERT_EQ(6u, refused.size());
        EXPECT_NE(std::string::npos, refused[2].find("PrologMessageType=1267"));
        EXPECT_TRUE(capture.observer()
                        .find(engineCategory, foundation::Severity::e_DEBUG, "Received Message: ")
                        .empty());

        harness.d_session->handleMessage(prologOf(1236, 0), blobOf(""), connection);
        EXPECT_EQ(1u, capture.observer()
                          .find(engineCategory, foundation::Severity::e_DEBUG, "Received Message: ")
                          .size());
        EXPECT_TRUE(harness.d_journal->calls().empty());
    });
}

// Payloads that do not decode are warned about by kind with the decoder's
// code and the request id, and dropped; a malformed GUID option is warned
// about; a resolve request without topics is dropped.
TEST(ProviderSessionIncomingTest, UndecodableAndEmptyRequestsAreDropped)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        const ConnectionContext connection(0, 1);
        struct Row {
            std::uint16_t type;
            const char* text;
        };
        const Row rows[] = {{1208, "Subscription request decoding failed"},
                            {1216, "Resubscription request decoding failed"},
                            {1210, "Unsubscription request decoding failed"},
                            {1206, "ResolveRequest decoding failed"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.text);
            capture.observer().clear();
            harness.d_session->handleMessage(prologOf(row.type, 9), blobOf("\x30\x85garbage"),
                                             connection);
            const auto warned = capture.observer().find(
                categoryOf(harness), foundation::Severity::e_WARN, row.text);
            ASSERT_EQ(1u, warned.size());
            EXPECT_NE(std::string::npos, warned[0].find("ResultCode="));
            EXPECT_NE(std::string::npos, warned[0].find("RequestId=NULL"));
        }
        EXPECT_TRUE(harness.d_journal->calls().empty());

        // A GUID option of the wrong length: malformed.
        api::MessageProlog malformed = prologOf(1208, 9);
        const std::uint32_t guidWords[2] = {0, 0};
        malformed.addOption(26, guidWords, 2);
        capture.observer().clear();
        harness.d_session->handleMessage(malformed, blobOf("\x30\x85garbage"), connection);
        EXPECT_EQ(1u, capture.observer()
                          .find(categoryOf(harness), foundation::Severity::e_WARN,
                                "Received request with malformed requestId")
                          .size());

        // A resolve request that decodes but lists no topics: dropped; one
        // with topics reaches the response manager with the service code.
        harness.d_session->handleMessage(prologOf(1206, 9), blobOf(resolveRequestBytes({})),
                                         connection);
        EXPECT_TRUE(harness.d_journal->calls().empty());
        harness.d_session->handleMessage(prologOf(1206, 9),
                                         blobOf(resolveRequestBytes({"//ns/svc/a", "//ns/svc/b"})),
                                         connection);
        EXPECT_EQ(std::vector<std::string>{"permission 2 code 9"}, harness.d_journal->take());
    });
}

// The resolve identity from the API-ident option: words 7 and 12 of a
// 52-byte value; a shorter value counts as absent and is warned about.
TEST(ProviderSessionIncomingTest, ResolveIdentityFromTheApiIdentOption)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        struct Row {
            int numWords;
            bool found;
        };
        for (const Row row : {Row{13, true}, Row{10, false}}) {
            SCOPED_TRACE(row.numWords);
            std::vector<std::uint32_t> words(static_cast<std::size_t>(row.numWords), 0);
            words[1] = 99;  // an unknown product type: no identification
            words[7] = 1234;
            if (row.numWords > 12) {
                words[12] = 77;
            }
            const std::vector<unsigned char> value = wordsOf(words);
            api::MessageProlog prolog = prologOf(1206, 9);
            prolog.addOption(1045, value.data(), static_cast<std::uint16_t>(row.numWords));
            capture.observer().clear();
            const RequestCredentials credentials =
                ProviderSessionImpl::loadRequestCredentials(prolog);
            const ResolveIdentity identity =
                harness.d_session->extractResolveIdentity(credentials, prolog);
            const auto warned = capture.observer().find(
                categoryOf(harness), foundation::Severity::e_WARN,
                "Cant extract uuid, applicationId and seatType from ResolveRequest");
            if (row.found) {
                EXPECT_EQ(std::optional<std::int32_t>(1234), identity.d_uuid);
                EXPECT_EQ(std::optional<std::int32_t>(77), identity.d_applicationId);
                EXPECT_TRUE(warned.empty());
            }
            else {
                EXPECT_FALSE(identity.d_uuid);
                EXPECT_FALSE(identity.d_applicationId);
                EXPECT_EQ(1u, warned.size());
            }
            EXPECT_FALSE(identity.d_seatType);
        }
    });
}

// The auth-user-info option comes first: with uuid 0 and application 7 the
// uuid stays absent, the seat type is as carried, and an API-ident option
// beside it is not read.
TEST(ProviderSessionIncomingTest, ResolveIdentityFromTheAuthUserInfoOptionFirst)
{
    Harness harness;
    // The binary form: A = 7 in bits 32-61, seat type 1 in bit 62, U = 0.
    const std::vector<unsigned char> userInfo = wordsOf({0x40000007, 0});
    std::vector<std::uint32_t> apiIdent(13, 0);
    apiIdent[1] = 99;
    apiIdent[7] = 1234;
    apiIdent[12] = 77;
    const std::vector<unsigned char> apiIdentBytes = wordsOf(apiIdent);
    api::MessageProlog prolog = prologOf(1206, 9);
    prolog.addOption(13, userInfo.data(), 2);
    prolog.addOption(1045, apiIdentBytes.data(), 13);
    const RequestCredentials credentials = ProviderSessionImpl::loadRequestCredentials(prolog);
    ASSERT_TRUE(credentials.d_scopedUserId);
    const ResolveIdentity identity = harness.d_session->extractResolveIdentity(credentials, prolog);
    EXPECT_FALSE(identity.d_uuid);
    EXPECT_EQ(std::optional<std::int32_t>(7), identity.d_applicationId);
    EXPECT_EQ(std::optional<std::int32_t>(1), identity.d_seatType);
    EXPECT_FALSE(identity.d_userName);
}

// The resolve identity from an identification, read from the
// identification option or from the API-ident option: a desktop identity
// gives its uuid alone (the API-ident words are then not read); a server
// identity without an API-ident option gives nothing and a WARN, and the
// request goes on to the response manager with every value printed "NULL";
// a server product in the API-ident option gives its words 7 and 12.
TEST(ProviderSessionIncomingTest, ResolveIdentityFromTheIdentification)
{
    testing_support::runInChild([] {
        ::setenv("QVLINK_LOGLEVEL", "TRACE", 1);
        testing_support::LogCapture capture;
        Harness harness;
        const ConnectionContext connection(0, 1);
        const std::string desktopTrace =
            "Received ResolveRequest with PROTOCOL_OPTION_IDENTIFICATION and the product type is "
            "Desktop";
        const std::string apiIdentTrace = "Received ResolveRequest with TAIL_OPTION_API_IDENT.";
        const std::string warning =
            "Cant extract uuid, applicationId and seatType from ResolveRequest";
        enum Identification { e_DESKTOP, e_SERVER, e_NONE };
        struct Row {
            const char* name;
            Identification option21;   // the identification option's identity
            int apiIdentProduct;       // the API-ident option's product type; -1: none
            std::optional<std::int32_t> uuid;
            std::optional<std::int32_t> applicationId;
            std::string log;           // the one TRACE or WARN
            std::string printed;       // the DEBUG line's identity values
        };
        const std::string nothing =
            ", uuid = NULL, applicationId = NULL, seatType = NULL, userName = NULL, appName = "
            "NULL, serviceName = NULL, deviceName = NULL";
        const Row rows[] = {
            {"desktop option", e_DESKTOP, -1, 4321, std::nullopt, desktopTrace,
             ", uuid = 4321, applicationId = NULL, seatType = NULL"},
            {"desktop option over API ident", e_DESKTOP, 1, 4321, std::nullopt, desktopTrace,
             ", uuid = 4321, applicationId = NULL, seatType = NULL"},
            {"desktop API ident, product 0", e_NONE, 0, 1234, std::nullopt, desktopTrace,
             ", uuid = 1234, applicationId = NULL, seatType = NULL"},
            {"desktop API ident, product 14", e_NONE, 14, 1234, std::nullopt, desktopTrace,
             ", uuid = 1234, applicationId = NULL, seatType = NULL"},
            {"server option", e_SERVER, -1, std::nullopt, std::nullopt, warning, nothing},
            {"server API ident, product 1", e_NONE, 1, 1234, 77, apiIdentTrace,
             ", uuid = 1234, applicationId = 77, seatType = NULL"},
            {"server API ident, product 13", e_NONE, 13, 1234, 77, apiIdentTrace,
             ", uuid = 1234, applicationId = 77, seatType = NULL"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            api::MessageProlog prolog = prologOf(1206, 9);
            if (row.option21 != e_NONE) {
                api::IdentificationOption identification;
                if (row.option21 == e_DESKTOP) {
                    identification.productType() = 0;
                    identification.productSpecific().makeDesktopIdentity().uuid() = 4321;
                }
                else {
                    identification.productType() = 1;
                    identification.productSpecific().makeServerIdentity().asid() = 55;
                }
                std::stringbuf out;
                foundation::BerEncoder encoder;
                ASSERT_EQ(0, encoder.encode(&out, identification));
                std::string bytes = out.str();
                bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
                ASSERT_TRUE(prolog.addOption(21, bytes.data(),
                                             static_cast<std::uint16_t>(bytes.size() / 4)));
            }
            if (row.apiIdentProduct >= 0) {
                std::vector<std::uint32_t> words(13, 0);
                words[1] = static_cast<std::uint32_t>(row.apiIdentProduct);
                words[7] = 1234;
                words[12] = 77;
                const std::vector<unsigned char> value = wordsOf(words);
                ASSERT_TRUE(prolog.addOption(1045, value.data(), 13));
            }
            capture.observer().clear();
            const RequestCredentials credentials =
                ProviderSessionImpl::loadRequestCredentials(prolog);
            const ResolveIdentity identity =
                harness.d_session->extractResolveIdentity(credentials, prolog);
            EXPECT_EQ(row.uuid, identity.d_uuid);
            EXPECT_EQ(row.applicationId, identity.d_applicationId);
            EXPECT_FALSE(identity.d_seatType);
            EXPECT_FALSE(identity.d_userName);
            const int severity = row.log == warning ? foundation::Severity::e_WARN
                                                    : foundation::Severity::e_TRACE;
            EXPECT_EQ(std::vector<std::string>{row.log},
                      capture.observer().find(categoryOf(harness), severity, row.log));
            EXPECT_TRUE(capture.observer()
                            .find(categoryOf(harness), foundation::Severity::e_WARN,
                                  row.log == warning ? "no such line" : warning)
                            .empty());

            // Through the handler: the request reaches the response manager
            // and its DEBUG line prints the values.
            capture.observer().clear();
            harness.d_session->handleMessage(prolog, blobOf(resolveRequestBytes({"//ns/svc/a"})),
                                             connection);
            EXPECT_EQ(std::vector<std::string>{"permission 1 code 9"}, harness.d_journal->take());
            std::size_t printed = 0;
            for (const std::string& line :
                 capture.observer().find(categoryOf(harness), foundation::Severity::e_DEBUG, "")) {
                printed += line.find(" --> ResolveRequest = ") != std::string::npos &&
                           line.find(row.printed) != std::string::npos;
            }
            EXPECT_EQ(1u, printed);
        }
    });
}

// The request info: the first 16 bytes of option 8; a shorter value counts
// as absent.
TEST(ProviderSessionIncomingTest, RequestInfoIsTheFirstSixteenBytesOfOptionEight)
{
    const std::vector<std::uint32_t> words = {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10,
                                              0xffffffff};
    api::MessageProlog full = prologOf(1214, 1);
    full.addOption(8, wordsOf(words).data(), 5);
    const auto info = ProviderSessionImpl::extractRequestInfo(full);
    ASSERT_TRUE(info);
    const std::vector<unsigned char> expected = wordsOf({0x01020304, 0x05060708, 0x090a0b0c,
                                                         0x0d0e0f10});
    EXPECT_EQ(expected, *info);
    api::MessageProlog shortOne = prologOf(1214, 1);
    shortOne.addOption(8, wordsOf(words).data(), 3);
    EXPECT_FALSE(ProviderSessionImpl::extractRequestInfo(shortOne));
    EXPECT_FALSE(ProviderSessionImpl::extractRequestInfo(prologOf(1214, 1)));
}

// A service request for a code no registered service answers to.
TEST(ProviderSessionIncomingTest, ServiceRequestForAnUnknownCodeIsLoggedAndDropped)
{
    testing_support::runInChild([] {
        ::setenv("QVLINK_LOGLEVEL", "INFO", 1);
        testing_support::LogCapture capture;
        Harness harness;
        harness.d_session->handleMessage(prologOf(1214, 0xFFFFFFFF), blobOf("\x30\x00"),
                                         ConnectionContext(0, 1));
        EXPECT_EQ(std::vector<std::string>{"INFO Publisher received unknown service request with "
                                           "serviceCode=4294967295"},
                  capture.observer().namedMessagesOf(categoryOf(harness)));
        EXPECT_TRUE(harness.d_journal->calls().empty());
    });
}

// Service requests for the registered "//zelqor/mktdata" (its operation of
// code 101 takes the "referenceDataRequest" alternative of a choice): a
// payload that is no BER is warned about with the decoder's messages and
// refused at ERROR; a choice with nothing selected matches no operation.
TEST(ProviderSessionIncomingTest, ServiceRequestsThatDoNotDecodeOrMatchAreDropped)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        api::servicedef::ServiceDefinition definition;
        definition.name() = "incoming-fixture";
        definition.version() = "1";
        testing_support::servicedefinitionsamples::buildMarketData(
            &definition.service().emplace_back(), &definition.schema());
        std::stringbuf out;
        foundation::BerEncoder encoder;
        ASSERT_EQ(0, encoder.encode(&out, definition));
        const auto manager = harness.d_session->engine()->serviceManager();
        ASSERT_EQ(0, manager->loadService("//zelqor/mktdata", blobOf(out.str())));
        manager->getService("//zelqor/mktdata")->setIsRegistered(true);
        const ConnectionContext connection(0, 1);

        harness.d_session->handleMessage(prologOf(1214, 101), blobOf("\x04\x85zz"), connection);
        const auto warned = capture.observer().find(
            categoryOf(harness), foundation::Severity::e_WARN,
            "BER decoding of service request failed, loggedMessages: ");
        ASSERT_EQ(1u, warned.size());
        EXPECT_NE(std::string::npos, warned[0].find("ResultCode="));
        EXPECT_NE(std::string::npos, warned[0].find("RequestId=NULL"));
        EXPECT_EQ(1u, capture.observer()
                          .find(categoryOf(harness), foundation::Severity::e_ERROR,
                                "Service request for publisher decoding failed")
                          .size());

        capture.observer().clear();
        // The choice's [0] holds no selection.
        harness.d_session->handleMessage(prologOf(1214, 101),
                                         blobOf(std::string("\x30\x02\xA0\x00", 4)), connection);
        EXPECT_EQ(1u, capture.observer()
                          .find(categoryOf(harness), foundation::Severity::e_WARN,
                                "Failed to find operation for request for publisher: ")
                          .size())
            << capture.observer().namedText();
        EXPECT_TRUE(harness.d_journal->calls().empty());
    });
}

}  // namespace qvlink::providerSessionIncomingTest
