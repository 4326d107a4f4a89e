// qv_publisher_reference: the floor of the publisher benchmark. It
// encodes the ticks that qv_publisher_bench publishes (publishedticks.h:
// the same ten fields, values and topics) with the protocol layer alone
// and writes them to a plain TCP connection into the feeder's publisher
// mode run with --raw (no negotiation, no registration: the feeder reads
// the frames and counts the ticks).
//
//   qv_publisher_reference 127.0.0.1 PORT [options of publishrun.h]
//
// Each tick is a SELF_DESCRIBING event built by SubscriptionDataMsgBuilder
// with the extension words the library's publisher writes (the four
// optional words, the sequence number per topic from 1, data source 0)
// and the field records its flat message builder writes; B events make a
// SUBSCRIPTION_DATA payload (word 0, the event count, the events) behind
// the message prolog the library sends it with, and each frame goes out in
// one write. Topic n has the stream id the library's provider gives the
// n-th topic it creates (-2 - n), so that the feeder sees the same streams
// from both programs. The progress line and the closing RESULT line are
// publishrun.h's, labelled "reference".

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/realtime/platformside.h"
#include "bench/realtime/publishedticks.h"
#include "bench/realtime/publishrun.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/tickbytes.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::realtimebench {
namespace {

using qvlink::api::EventHeader;
using qvlink::api::MessageProlog;
using qvlink::api::SubscriptionDataMsgBuilder;
namespace tick_bytes = qvlink::api::tick_bytes;

constexpr std::uint16_t k_SUBSCRIPTION_DATA = 1213;
// The extension words of a published tick: the four optional words.
constexpr int k_EXTENSION_FLAGS = 0xF0;

void appendWord(std::vector<unsigned char>* out, std::uint32_t value)
{
    unsigned char word[4];
    tick_bytes::put32(word, value);
    out->insert(out->end(), word, word + 4);
}

// Tick number `k`, sequence number `sequence` of its topic, as the
// library's flat message builder writes it: each field in order, as the
// tick type of its schema type (publishedticks.h).
void buildTick(SubscriptionDataMsgBuilder* event, std::uint64_t k, std::uint32_t sequence)
{
    const qvbench_Tick tick = qvbench_tick(k);
    const int* id = qvbench_FIELD_IDS;
    const int* code = qvbench_FIELD_TYPE_CODES;
    unsigned char data[8];
    tick_bytes::put32(event->extension().wordOf(EventHeader::e_SEQNO), sequence);

    tick_bytes::put64(data, static_cast<std::uint64_t>(tickMonotonicNs()));
    event->appendItem(id[QVBENCH_SEND_TIME], code[QVBENCH_SEND_TIME], data, 8, false);
    tick_bytes::put32(data, static_cast<std::uint32_t>(tick.number));
    event->appendItem(id[QVBENCH_NUMBER], code[QVBENCH_NUMBER], data, 4, false);
    tick_bytes::put32(data, static_cast<std::uint32_t>(tick.shortValue));
    event->appendItem(id[QVBENCH_SHORT], code[QVBENCH_SHORT], data, 4, false);
    tick_bytes::put64(data, static_cast<std::uint64_t>(tick.ulongValue));
    event->appendItem(id[QVBENCH_ULONG], code[QVBENCH_ULONG], data, 8, false);
    std::uint32_t floatBits;
    std::memcpy(&floatBits, &tick.floatValue, 4);
    tick_bytes::put32(data, floatBits);
    event->appendItem(id[QVBENCH_FLOAT], code[QVBENCH_FLOAT], data, 4, false);
    std::uint64_t doubleBits;
    std::memcpy(&doubleBits, &tick.doubleValue, 8);
    tick_bytes::put64(data, doubleBits);
    event->appendItem(id[QVBENCH_DOUBLE], code[QVBENCH_DOUBLE], data, 8, false);
    tick_bytes::put32(data, QVBENCH_DATE_NUMBER);
    event->appendItem(id[QVBENCH_DATE], code[QVBENCH_DATE], data, 4, false);
    tick_bytes::put32(data, tick.secondOfDay);
    event->appendItem(id[QVBENCH_TIME], code[QVBENCH_TIME], data, 4, false);
    event->appendPaddedItem(id[QVBENCH_TEXT], code[QVBENCH_TEXT], tick.text,
                            static_cast<int>(std::strlen(tick.text) + 1), false);
    const unsigned char flag = tick.flag ? 1 : 0;
    event->appendPaddedItem(id[QVBENCH_FLAG], code[QVBENCH_FLAG], &flag, 1, false);
}

// The frame of `count` ticks, round robin from topic `*next`: the prolog's
// image, then the payload.
void buildFrame(std::vector<unsigned char>* frame, MessageProlog* prolog,
                std::vector<std::uint32_t>* sequences, int* next, int count)
{
    std::vector<unsigned char>& out = *frame;
    out.resize(static_cast<std::size_t>(MessageProlog::k_HEADER_NUM_BYTES + 4));
    appendWord(&out, 0);
    appendWord(&out, static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto topic = static_cast<std::uint32_t>(*next);
        *next = (*next + 1) % static_cast<int>(sequences->size());
        const std::uint64_t stream = static_cast<std::uint64_t>(-2 - std::int64_t(topic));
        SubscriptionDataMsgBuilder event(static_cast<std::uint32_t>(stream >> 32),
                                         static_cast<std::uint32_t>(stream), 0,
                                         QVBENCH_TICK_EVENT_ID, k_EXTENSION_FLAGS);
        const std::uint32_t sequence = ++(*sequences)[topic];
        buildTick(&event, qvbench_tickNumber(topic, sequence, std::uint32_t(sequences->size())),
                  sequence);
        out.insert(out.end(), event.bytes(), event.bytes() + event.eventLength());
    }
    const std::size_t prologBytes = MessageProlog::k_HEADER_NUM_BYTES + 4;
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(out.size() - prologBytes));
    // The prolog (header and one context-id word) in front of the payload;
    // the payload is whole words, so no padding follows.
    std::memcpy(out.data(), prolog->data(), prologBytes);
}

// Publishes the run's ticks into the feeder; the program's exit status.
int publishRaw(const qvbench_PublishOptions& options)
{
    const int fd = connectLoopback(options.port);
    if (fd < 0) {
        return 1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    MessageProlog prolog(k_SUBSCRIPTION_DATA, 0);
    prolog.setPayloadEncoding(0);
    if (prolog.numBytes() != MessageProlog::k_HEADER_NUM_BYTES + 4) {
        std::fprintf(stderr, "unexpected prolog of %d bytes\n", prolog.numBytes());
        return 1;
    }
    std::vector<std::uint32_t> sequences(static_cast<std::size_t>(options.topics), 0);
    std::vector<unsigned char> frame;
    qvbench_PublishRun run;
    std::int64_t published = 0;
    int next = 0;
    bool failed = false;
    const Clock::time_point deadline = deadlineIn(24 * 3600 * 1000);
    qvbench_startRun(&run, &options);
    while (published < options.ticks) {
        const int count = qvbench_nextCount(&options, published);
        qvbench_pace(&run, &options, published);
        buildFrame(&frame, &prolog, &sequences, &next, count);
        if (!writeAll(fd, frame.data(), frame.size(), deadline)) {
            std::fprintf(stderr, "qv_publisher_reference: the feeder went away\n");
            failed = true;
            break;
        }
        published += count;
        if (qvbench_afterEvent(&run, &options, published)) {
            break;
        }
    }
    qvbench_printResult(&run, &options, published);
    ::close(fd);
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace qvlink::realtimebench

int main(int argc, char* argv[])
{
    qvbench_PublishOptions options;
    if (qvbench_parsePublishOptions(argc, argv, "reference", &options) != 0) {
        return 2;
    }
    return qvlink::realtimebench::publishRaw(options);
}
