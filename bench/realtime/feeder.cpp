// qv_feeder: the platform's side of the real-time benchmarks, over
// loopback TCP.
//
//   qv_feeder consume [--topics N] [--ticks COUNT] [--rate TICKS_PER_S]
//                     [--batch EVENTS] [--raw] [--schema-based]
//                     [--pause MILLISECONDS] [--definition FILE]
//                     [--timeout SECONDS]
//   qv_feeder publish ...   (bench/realtime/feederpublisher.h)
//
// It prints "port P" on its first line, then accepts one client. In mode
// `consume` it plays the platform for a consumer that opens one service and
// subscribes, as the platform simulator does (testing/platformsim/psim):
// the session negotiation (platformside.h), the metadata service's resolve
// and download of the service definition (FILE, an XML service definition,
// sent as BER in one chunk), and the answer to each SUBSCRIPTION_REQUEST
// (one result per topic: result 0, a stream id and a handle). ALIVE_REQUESTs
// are answered; other requests are read and dropped. Once N topics are
// subscribed, and MILLISECONDS later (default 0: the client may still be
// busy with the subscriptions' own events), it sends COUNT ticks (ticklayout.h) round the topics in
// SUBSCRIPTION_DATA messages of up to EVENTS events each, as fast as the
// socket takes them, or at TICKS_PER_S; self-describing, or with
// --schema-based laid out by the service's schema. With --raw there is no handshake:
// the client only reads, and the ticks go to the stream ids 1 to N.
// After the last tick it keeps answering until the client closes. Every
// wait is bounded by --timeout (default 600 s); it exits 0 when every tick
// was sent, 1 otherwise, 2 for a bad command line.

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/realtime/feederpublisher.h"
#include "bench/realtime/metadataservice.h"
#include "bench/realtime/platformside.h"
#include "bench/realtime/ticklayout.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/system/byteorder.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::realtimebench {
namespace {

using api::MessageType;

// The payload encoding code of BER (schema-based event bodies).
constexpr int k_BER_ENCODING = 2;
// The first stream id and handle the feeder hands out.
constexpr std::uint64_t k_FIRST_STREAM_ID = 1;
// The most bytes of messages gathered before one write.
constexpr std::size_t k_WRITE_BYTES = 64 * 1024;

struct Options {
    int topics = 1;
    std::uint64_t ticks = 100000;
    double rate = 0;  // ticks per second; 0: as fast as the socket takes them
    int batch = 8;    // events per SUBSCRIPTION_DATA message
    bool raw = false;
    bool schemaBased = false;
    std::string definition = QV_REALTIME_DEFINITION;
    int timeoutSeconds = 600;
    int pauseMilliseconds = 0;
};

std::int64_t monotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool parseOptions(int argc, char** argv, Options* options)
{
    for (int i = 0; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--raw") {
            options->raw = true;
            continue;
        }
        if (name == "--schema-based") {
            options->schemaBased = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qv_feeder: %s needs a value\n", name.c_str());
            return false;
        }
        const char* value = argv[++i];
        if (name == "--topics") {
            options->topics = std::atoi(value);
        }
        else if (name == "--ticks") {
            options->ticks = std::strtoull(value, nullptr, 10);
        }
        else if (name == "--rate") {
            options->rate = std::atof(value);
        }
        else if (name == "--batch") {
            options->batch = std::atoi(value);
        }
        else if (name == "--definition") {
            options->definition = value;
        }
        else if (name == "--timeout") {
            options->timeoutSeconds = std::atoi(value);
        }
        else if (name == "--pause") {
            options->pauseMilliseconds = std::atoi(value);
        }
        else {
            std::fprintf(stderr, "qv_feeder: unknown option %s\n", name.c_str());
            return false;
        }
    }
    return options->topics > 0 && options->batch > 0 && options->timeoutSeconds > 0;
}

// Builds SUBSCRIPTION_DATA messages of ticks for a list of streams.
class TickMessages {
  public:
    TickMessages(const std::vector<std::uint64_t>* streams, int batch, bool schemaBased)
        : d_streams_p(streams), d_batch(batch), d_schemaBased(schemaBased)
    {
    }

    // Appends one message with the ticks `first` to `first + count - 1`
    // (count at most the batch), stamped with the time now.
    void append(std::string* output, std::uint64_t first, int count)
    {
        const std::int64_t sendTime = monotonicNanoseconds();
        d_payload.assign(8, '\0');
        foundation::storeBigEndian<std::uint32_t>(
            reinterpret_cast<unsigned char*>(d_payload.data()) + 4,
            static_cast<std::uint32_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::uint64_t k = first + static_cast<std::uint64_t>(i);
            const std::uint64_t stream = (*d_streams_p)[k % d_streams_p->size()];
            const std::uint32_t high = static_cast<std::uint32_t>(stream >> 32);
            const std::uint32_t low = static_cast<std::uint32_t>(stream);
            if (d_schemaBased) {
                writeSchemaTickBody(&d_body, k, sendTime);
                const api::SchemaEventBuilder event(
                    high, low, 0, k_TICK_EVENT_ID, 0, false, k_BER_ENCODING, d_body.data(),
                    static_cast<std::uint32_t>(d_body.length()));
                d_payload.append(reinterpret_cast<const char*>(event.bytes()),
                                 event.header().eventLength());
                continue;
            }
            api::SubscriptionDataMsgBuilder builder(high, low, 0, k_TICK_EVENT_ID, 0);
            appendTickFields(&builder, k, sendTime);
            d_payload.append(reinterpret_cast<const char*>(builder.bytes()),
                             builder.eventLength());
        }
        api::MessageProlog prolog(MessageType::SUBSCRIPTION_DATA, 0);
        appendMessage(output, &prolog, d_payload.data(), d_payload.size());
    }

    int batch() const { return d_batch; }

  private:
    const std::vector<std::uint64_t>* d_streams_p;
    int d_batch;
    bool d_schemaBased;
    std::string d_payload;
    foundation::MemOutStreamBuf d_body;
};

// The consumer's platform: answers the requests of one client connection.
class ConsumerPlatform {
  public:
    ConsumerPlatform(PlatformSide* side, const ServedDefinition* definition)
        : d_side_p(side), d_definition_p(definition)
    {
    }

    // Handles one message of the client; false when an answer could not be
    // sent.
    bool handle(const api::MessageProlog& prolog, const std::string& payload,
                Clock::time_point deadline)
    {
        if (prolog.messageType() == MessageType::REQUEST &&
            prolog.serviceCode() == k_METADATA_SERVICE_CODE) {
            return answerMetadata(prolog, payload, deadline);
        }
        if (prolog.messageType() == MessageType::SUBSCRIPTION_REQUEST) {
            return answerSubscription(prolog, payload, deadline);
        }
        if (prolog.messageType() == MessageType::ALIVE_REQUEST) {
            // Its own prolog with the answer's type and no payload.
            api::MessageProlog answer(prolog);
            answer.setMessageType(MessageType::ALIVE_RESPONSE);
            return d_side_p->send(&answer, nullptr, 0, deadline);
        }
        return true;
    }

    const std::vector<std::uint64_t>& streams() const { return d_streams; }

  private:
    bool answerMetadata(const api::MessageProlog& prolog, const std::string& payload,
                        Clock::time_point deadline)
    {
        const std::string body = metadataAnswer(*d_definition_p, payload);
        api::MessageProlog answer = replyTo(prolog, MessageType::RESPONSE);
        return d_side_p->send(&answer, body.data(), body.size(), deadline);
    }

    bool answerSubscription(const api::MessageProlog& prolog, const std::string& payload,
                            Clock::time_point deadline)
    {
        api::protocol::SubscriptionRequest request;
        foundation::FixedMemInStreamBuf in(payload.data(), payload.size());
        if (api::MessageUtil::decodePayload(&request, api::MessageUtil::e_BER, &in) != 0) {
            std::fprintf(stderr, "qv_feeder: an unreadable SUBSCRIPTION_REQUEST\n");
            return false;
        }
        api::protocol::SubscriptionResponse response;
        for (const api::String& topic : request.topicStringList()) {
            const std::uint64_t stream = k_FIRST_STREAM_ID + d_streams.size();
            api::protocol::SubscriptionResult& result =
                response.subscriptionResult().emplace_back();
            result.uts() = topic;
            result.subscriptionStreamId() = static_cast<std::int64_t>(stream);
            result.subscriptionHandle() = static_cast<std::int64_t>(stream);
            d_streams.push_back(stream);
        }
        const std::string body = berOf(response);
        api::MessageProlog answer = replyTo(prolog, MessageType::SUBSCRIPTION_RESPONSE);
        return d_side_p->send(&answer, body.data(), body.size(), deadline);
    }

    PlatformSide* d_side_p;
    const ServedDefinition* d_definition_p;
    std::vector<std::uint64_t> d_streams;
};

// Sends the ticks; between writes, answers what the client sent (when a
// platform is given). True when every tick was sent.
bool sendTicks(PlatformSide* side, ConsumerPlatform* platform,
               const std::vector<std::uint64_t>& streams, const Options& options,
               Clock::time_point deadline)
{
    TickMessages messages(&streams, options.batch, options.schemaBased);
    std::string output;
    output.reserve(k_WRITE_BYTES + 4096);
    const std::int64_t start = monotonicNanoseconds();
    std::uint64_t sent = 0;
    while (sent < options.ticks) {
        std::uint64_t due = options.ticks;
        if (options.rate > 0) {
            const double elapsed = static_cast<double>(monotonicNanoseconds() - start) / 1e9;
            due = std::min<std::uint64_t>(options.ticks,
                                          static_cast<std::uint64_t>(elapsed * options.rate) + 1);
            if (due <= sent) {
                // Sleep until the next tick is due.
                const std::int64_t next =
                    start + static_cast<std::int64_t>(static_cast<double>(sent) / options.rate * 1e9);
                timespec wake{static_cast<time_t>(next / 1000000000),
                              static_cast<long>(next % 1000000000)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
                continue;
            }
        }
        output.clear();
        while (sent < due && output.size() < k_WRITE_BYTES) {
            const int count = static_cast<int>(
                std::min<std::uint64_t>(due - sent, static_cast<std::uint64_t>(options.batch)));
            messages.append(&output, sent, count);
            sent += static_cast<std::uint64_t>(count);
            if (options.rate > 0) {
                break;  // at a rate, each message goes out as soon as it is due
            }
        }
        if (!side->sendBytes(output.data(), output.size(), deadline)) {
            return false;
        }
        if (platform != nullptr) {
            api::MessageProlog prolog;
            std::string payload;
            while (isReadable(side->clientSocket())) {
                if (!side->receive(&prolog, &payload, deadline) ||
                    !platform->handle(prolog, payload, deadline)) {
                    return false;
                }
            }
        }
    }
    return true;
}

int runConsumerMode(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc - 1, argv + 1, &options)) {
        std::fprintf(stderr, "usage: qv_feeder consume [--topics N] [--ticks COUNT] "
                             "[--rate TICKS_PER_S] [--batch EVENTS] [--raw] [--schema-based] "
                             "[--pause MILLISECONDS] "
                             "[--definition FILE] [--timeout SECONDS]\n");
        return 2;
    }
    ServedDefinition definition;
    if (!options.raw && !loadDefinition(options.definition, &definition)) {
        return 1;
    }
    PlatformSide side;
    const Clock::time_point deadline = deadlineIn(options.timeoutSeconds * 1000);
    if (!side.announceAndAccept(deadline)) {
        return 1;
    }

    if (options.raw) {
        std::vector<std::uint64_t> streams;
        for (int i = 0; i < options.topics; ++i) {
            streams.push_back(k_FIRST_STREAM_ID + static_cast<std::uint64_t>(i));
        }
        const bool sentAll = sendTicks(&side, nullptr, streams, options, deadline);
        // The reader closes once it has read every tick.
        char byte;
        readExact(side.clientSocket(), &byte, 1, deadline);
        return sentAll ? 0 : 1;
    }

    if (!side.negotiate(deadline)) {
        return 1;
    }
    ConsumerPlatform platform(&side, &definition);
    api::MessageProlog prolog;
    std::string payload;
    while (platform.streams().size() < static_cast<std::size_t>(options.topics)) {
        if (!side.receive(&prolog, &payload, deadline) ||
            !platform.handle(prolog, payload, deadline)) {
            std::fprintf(stderr, "qv_feeder: the client left before subscribing to %d topics\n",
                         options.topics);
            return 1;
        }
    }
    // The pause, still answering the client.
    const Clock::time_point resume = deadlineIn(options.pauseMilliseconds);
    while (Clock::now() < resume) {
        if (!isReadable(side.clientSocket())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        else if (!side.receive(&prolog, &payload, deadline) ||
                 !platform.handle(prolog, payload, deadline)) {
            return 1;
        }
    }
    const std::vector<std::uint64_t> streams = platform.streams();
    if (!sendTicks(&side, &platform, streams, options, deadline)) {
        return 1;
    }
    // Serves on until the client closes.
    while (side.receive(&prolog, &payload, deadline) && platform.handle(prolog, payload, deadline)) {
    }
    return 0;
}

}  // namespace
}  // namespace qvlink::realtimebench

int main(int argc, char** argv)
{
    using namespace qvlink::realtimebench;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "consume") {
        return runConsumerMode(argc - 1, argv + 1);
    }
    if (mode == "publish") {
        return runPublisherMode(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "usage: qv_feeder consume|publish [OPTION ...]\n");
    return 2;
}
