// The feeder's mode `publish`: the platform's side for a publisher.
//
//   qv_feeder publish [--topics N] [--expect TICKS] [--verify] [--raw]
//                     [--definition FILE] [--timeout SECONDS]
//                     [--record FILE]
//
// It prints "port P" on its first line, then accepts one client. For a
// provider session (qv_publisher_bench) it plays the platform as the
// simulator does (testing/platformsim/psim: registration.py,
// subscribers.py): the session negotiation (platformside.h), the metadata
// service's resolve and download of the service definition (FILE, by
// default bench/realtime/tickpublish.xml), the answer to the service's
// registration (REGISTER_SUBSCRIPTION_SERVICE_RESPONSE, result 0), after
// which it subscribes the N topics "<service>/T0" to "T<N-1>" in one
// SUBSCRIPTION_REQUEST, and reads the SUBSCRIPTION_RESPONSE for their
// stream ids. ALIVE_REQUESTs are answered; other messages are read and
// dropped. With --expect, once TICKS ticks have arrived it unsubscribes
// every topic (one UNSUBSCRIPTION_REQUEST), which tells the publisher that
// all it published has arrived. With --raw (for qv_publisher_reference) there is no handshake:
// the client only writes SUBSCRIPTION_DATA frames, topic n on stream
// -2 - n, the stream the library gives the n-th topic it creates.
//
// Then it reads what is published until the client closes, counting the
// ticks of every SUBSCRIPTION_DATA (with --verify checking each one,
// publishedtickreader.h), and prints a progress line each second on stderr
// and at the end one line on stdout:
//
//   RECEIVED ticks=T faults=F seconds=W ticks_per_s=X
//
// (W from the first data message to the last). --record FILE writes the
// whole conversation after the negotiation, as JSON for the judges: a list
// of {"direction" ("sent" or "received"), "type", "prolog" (hex),
// "payload" (hex)}. Exits 0 when every topic was
// subscribed (without --raw), no tick was at fault and, with --expect,
// exactly TICKS ticks arrived; 1 otherwise, 2 for a bad command line.

#include "bench/realtime/feederpublisher.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/realtime/metadataservice.h"
#include "bench/realtime/platformside.h"
#include "bench/realtime/publishedtickreader.h"
#include "bench/realtime/publishedticks.h"
#include "bench/realtime/tickmeasure.h"
#include "foundation/buffers/memstreambuf.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::realtimebench {
namespace {

using api::MessageType;

struct PublisherOptions {
    int topics = 1;
    std::int64_t expect = -1;  // the ticks that must arrive; -1: any number
    bool verify = false;
    bool raw = false;
    std::string definition = QV_REALTIME_PUBLISH_DEFINITION;
    int timeoutSeconds = 600;
    std::string record;
};

// Reads the options after the mode's name; false when one is unknown or
// lacks its value, or a value is out of range.
bool parsePublisherOptions(int argc, char** argv, PublisherOptions* options)
{
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view name = argv[i];
        const bool valued = i + 1 < argc;
        if (name == "--raw") {
            options->raw = true;
        }
        else if (name == "--verify") {
            options->verify = true;
        }
        else if (valued && name == "--topics") {
            options->topics = std::atoi(argv[++i]);
        }
        else if (valued && name == "--expect") {
            options->expect = std::strtoll(argv[++i], nullptr, 10);
        }
        else if (valued && name == "--definition") {
            options->definition = argv[++i];
        }
        else if (valued && name == "--timeout") {
            options->timeoutSeconds = std::atoi(argv[++i]);
        }
        else if (valued && name == "--record") {
            options->record = argv[++i];
        }
        else {
            break;
        }
    }
    return i == argc && options->topics > 0 && options->timeoutSeconds > 0;
}

// The bytes in lower-case hexadecimal, as the judges read them.
std::string hexOf(const void* data, std::size_t length)
{
    static const char k_DIGITS[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += k_DIGITS[bytes[i] >> 4];
        text += k_DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// One message of the conversation, for the record: sent by the feeder or
// received from the client, its type, prolog image and payload.
struct RecordedMessage {
    bool sent;
    int type;
    std::string prolog;
    std::string payload;
};

// The topic string of topic `n`.
std::string topicString(int n)
{
    return std::string(QVBENCH_PUBLISH_SERVICE) + "/T" + std::to_string(n);
}

// The publisher's platform: answers one provider session's requests,
// subscribes the topics once the service is registered, and hands the
// data to the tick reader.
class PublisherPlatform {
  public:
    // With `record` (not null) every message sent is appended to it.
    // Once `expect` ticks (when not negative) have arrived, every topic is
    // unsubscribed.
    PublisherPlatform(PlatformSide* side, const ServedDefinition* definition, int topics,
                      std::int64_t expect, PublishedTickReader* reader,
                      std::vector<RecordedMessage>* record)
    : d_side_p(side)
    , d_definition_p(definition)
    , d_topics(topics)
    , d_expect(expect)
    , d_reader_p(reader)
    , d_record_p(record)
    {
    }

    // Handles one message of the client; false when an answer could not be
    // sent or an answer of the client does not read.
    bool handle(const api::MessageProlog& prolog, const std::string& payload,
                Clock::time_point deadline)
    {
        switch (prolog.messageType()) {
          case MessageType::SUBSCRIPTION_DATA:
            d_reader_p->readPayload(reinterpret_cast<const unsigned char*>(payload.data()),
                                    payload.size());
            return d_expect < 0 || d_reader_p->ticks() < d_expect || unsubscribe(deadline);
          case MessageType::REQUEST: {
            if (prolog.serviceCode() != k_METADATA_SERVICE_CODE) {
                return true;
            }
            api::MessageProlog answer = replyTo(prolog, MessageType::RESPONSE);
            return send(&answer, metadataAnswer(*d_definition_p, payload), deadline);
          }
          case MessageType::ALIVE_REQUEST: {
            api::MessageProlog answer(prolog);
            answer.setMessageType(MessageType::ALIVE_RESPONSE);
            return send(&answer, std::string(), deadline);
          }
          case MessageType::REGISTER_SUBSCRIPTION_SERVICE_REQUEST:
            return answerRegistration(prolog, deadline) && subscribe(deadline);
          case MessageType::SUBSCRIPTION_RESPONSE:
            return readSubscriptionResponse(payload);
          default:
            return true;
        }
    }

    int subscribed() const { return d_subscribed; }

  private:
    bool send(api::MessageProlog* prolog, const std::string& payload, Clock::time_point deadline)
    {
        const bool sent = d_side_p->send(prolog, payload.data(), payload.size(), deadline);
        if (d_record_p != nullptr) {
            // The prolog as sent: `send` set its payload length.
            d_record_p->push_back(
                {true, prolog->messageType(),
                 std::string(reinterpret_cast<const char*>(prolog->data()),
                             std::size_t(prolog->numBytes())),
                 payload});
        }
        return sent;
    }

    bool answerRegistration(const api::MessageProlog& request, Clock::time_point deadline)
    {
        api::protocol::RegisterSubscriptionServiceResponse response;
        response.resultCode().result().fromBaseValue(0);
        api::MessageProlog answer =
            replyTo(request, MessageType::REGISTER_SUBSCRIPTION_SERVICE_RESPONSE);
        return send(&answer, berOf(response), deadline);
    }

    // One SUBSCRIPTION_REQUEST for every topic, once.
    bool subscribe(Clock::time_point deadline)
    {
        if (d_requested) {
            return true;
        }
        d_requested = true;
        api::protocol::SubscriptionRequest request;
        for (int n = 0; n < d_topics; ++n) {
            request.topicStringList().emplace_back() = topicString(n).c_str();
            request.contextList().emplace_back();
        }
        api::MessageProlog prolog(MessageType::SUBSCRIPTION_REQUEST, 0);
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        return send(&prolog, berOf(request), deadline);
    }

    // One UNSUBSCRIPTION_REQUEST for every topic subscribed, once: it tells
    // the publisher that every tick it was to send has arrived.
    bool unsubscribe(Clock::time_point deadline)
    {
        if (d_unsubscribed) {
            return true;
        }
        d_unsubscribed = true;
        api::protocol::DesubscriptionRequest request;
        for (const std::int64_t handle : d_handles) {
            request.subscriptionHandle().push_back(handle);
        }
        api::MessageProlog prolog(MessageType::UNSUBSCRIPTION_REQUEST, 0);
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        return send(&prolog, berOf(request), deadline);
    }

    // Maps each stream id answered to its topic's number.
    bool readSubscriptionResponse(const std::string& payload)
    {
        api::protocol::SubscriptionResponse response;
        foundation::FixedMemInStreamBuf in(payload.data(), payload.size());
        if (api::MessageUtil::decodePayload(&response, api::MessageUtil::e_BER, &in) != 0) {
            std::fprintf(stderr, "qv_feeder: an unreadable SUBSCRIPTION_RESPONSE\n");
            return false;
        }
        const std::string prefix = std::string(QVBENCH_PUBLISH_SERVICE) + "/T";
        for (const api::protocol::SubscriptionResult& result : response.subscriptionResult()) {
            const std::string uts(result.uts().data(), result.uts().size());
            const int n = uts.compare(0, prefix.size(), prefix) == 0
                              ? std::atoi(uts.c_str() + prefix.size())
                              : -1;
            const int code = result.resultCode().result().toBaseValue();
            if (code != 0 || n < 0 || n >= d_topics ||
                uts != topicString(n)) {
                std::fprintf(stderr, "qv_feeder: subscription of %s answered with result %d\n",
                             uts.c_str(), code);
                continue;
            }
            d_reader_p->addStream(std::uint64_t(result.subscriptionStreamId()), n);
            d_handles.push_back(result.subscriptionHandle());
            ++d_subscribed;
        }
        return true;
    }

    PlatformSide* d_side_p;
    const ServedDefinition* d_definition_p;
    int d_topics;
    std::int64_t d_expect;
    PublishedTickReader* d_reader_p;
    bool d_requested = false;
    bool d_unsubscribed = false;
    int d_subscribed = 0;
    std::vector<std::int64_t> d_handles;
    std::vector<RecordedMessage>* d_record_p;
};

bool writeRecord(const std::string& path, const std::vector<RecordedMessage>& record)
{
    std::ofstream out(path, std::ios::trunc);
    out << "[";
    for (std::size_t i = 0; i < record.size(); ++i) {
        const RecordedMessage& message = record[i];
        out << (i ? ",\n " : "") << "{\"direction\": \""
            << (message.sent ? "sent" : "received") << "\", \"type\": " << message.type
            << ", \"prolog\": \"" << hexOf(message.prolog.data(), message.prolog.size())
            << "\", \"payload\": \"" << hexOf(message.payload.data(), message.payload.size())
            << "\"}";
    }
    out << "]\n";
    return bool(out);
}

}  // namespace

int runPublisherMode(int argc, char** argv)
{
    PublisherOptions options;
    if (!parsePublisherOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: qv_feeder publish [--topics N] [--expect TICKS] [--verify] "
                             "[--raw] [--definition FILE] [--timeout SECONDS] [--record FILE]\n");
        return 2;
    }
    // Every wait of the run ends by this deadline.
    const Clock::time_point deadline = deadlineIn(options.timeoutSeconds * 1000);
    ServedDefinition definition;
    if (!options.raw && !loadDefinition(options.definition, &definition)) {
        return 1;
    }
    PlatformSide side;
    if (!side.announceAndAccept(deadline) || (!options.raw && !side.negotiate(deadline))) {
        return 1;
    }

    PublishedTickReader reader(options.topics, options.verify);
    std::vector<RecordedMessage> record;
    std::vector<RecordedMessage>* recording = options.record.empty() ? nullptr : &record;
    PublisherPlatform platform(&side, &definition, options.topics, options.expect, &reader,
                               recording);
    if (options.raw) {
        for (int n = 0; n < options.topics; ++n) {
            reader.addStream(static_cast<std::uint64_t>(-2 - std::int64_t(n)), n);
        }
    }
    api::MessageProlog prolog;
    std::string payload;
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t nextReport = 0;
    std::int64_t reported = 0;
    bool answered = true;
    while (answered && side.receive(&prolog, &payload, deadline)) {
        if (recording != nullptr) {
            record.push_back({false, prolog.messageType(),
                              std::string(reinterpret_cast<const char*>(prolog.data()),
                                          std::size_t(prolog.numBytes())),
                              payload});
        }
        if (prolog.messageType() == MessageType::SUBSCRIPTION_DATA) {
            last = tickMonotonicNs();
            if (first == 0) {
                first = last;
                nextReport = first + 1000000000;
            }
            if (last >= nextReport) {
                std::fprintf(stderr, "feeder: %lld ticks received, %lld in the last second\n",
                             static_cast<long long>(reader.ticks()),
                             static_cast<long long>(reader.ticks() - reported));
                reported = reader.ticks();
                nextReport += 1000000000;
            }
        }
        answered = options.raw
                       ? (prolog.messageType() != MessageType::SUBSCRIPTION_DATA ||
                          reader.readPayload(reinterpret_cast<const unsigned char*>(payload.data()),
                                             payload.size()) >= 0)
                       : platform.handle(prolog, payload, deadline);
    }

    const double seconds = static_cast<double>(last - first) / 1e9;
    std::printf("RECEIVED ticks=%lld faults=%lld seconds=%.3f ticks_per_s=%.0f\n",
                static_cast<long long>(reader.ticks()), static_cast<long long>(reader.faults()),
                seconds, seconds > 0 ? static_cast<double>(reader.ticks()) / seconds : 0.0);
    std::fflush(stdout);
    for (const std::string& fault : reader.keptFaults()) {
        std::fprintf(stderr, "qv_feeder: %s\n", fault.c_str());
    }
    if (recording != nullptr && !writeRecord(options.record, record)) {
        std::fprintf(stderr, "qv_feeder: cannot write %s\n", options.record.c_str());
        return 1;
    }
    bool passed = reader.faults() == 0;
    if (!options.raw && platform.subscribed() != options.topics) {
        std::fprintf(stderr, "qv_feeder: %d of %d topics subscribed\n", platform.subscribed(),
                     options.topics);
        passed = false;
    }
    if (options.expect >= 0 && reader.ticks() != options.expect) {
        std::fprintf(stderr, "qv_feeder: %lld ticks received, %lld expected\n",
                     static_cast<long long>(reader.ticks()),
                     static_cast<long long>(options.expect));
        passed = false;
    }
    return passed ? 0 : 1;
}

}  // namespace qvlink::realtimebench
