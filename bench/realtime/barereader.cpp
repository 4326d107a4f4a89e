// qv_bare_reader: the floor of the real-time consumer benchmark.
//
//   qv_bare_reader PORT [--topics N] [--ticks COUNT] [--timeout SECONDS]
//
// Connects to a feeder started with `consume --raw` on 127.0.0.1:PORT and
// reads its SUBSCRIPTION_DATA frames straight from the socket: each
// packet's prolog is loaded, and the protocol layer's tick walker goes over
// every event and every field record of the payload, reading each value by
// its tick type; a schema-based event's BER body is walked member by member
// with the foundation's BER readers, each value read by the type the
// tick layout gives its tag (ticklayout.h). There is no session, queue or
// event object. The latency
// of a tick is the time the packet was taken from the socket minus the
// tick's send time; a tick is lost when its tick number is not the next one
// of its topic (stream id t + 1 carries the ticks t, t + N, t + 2N, ...).
// It stops after COUNT ticks and prints the result line of tickmeasure.h
// ("RESULT bare ..."), with a progress line on stderr each second. Exits 0
// when every tick was read in order, 1 otherwise, 2 for a bad command
// line.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/realtime/platformside.h"
#include "bench/realtime/tickmeasure.h"
#include "bench/realtime/ticklayout.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/system/byteorder.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::realtimebench {
namespace {

using foundation::loadBigEndian;

constexpr std::size_t k_BUFFER_BYTES = 4 * 1024 * 1024;

// A sum over every value read, stored where the compiler must keep it.
volatile std::uint64_t g_valuesRead;

// Reads the value of one field record by its tick type; returns a number
// derived from it so that no read can be left out.
std::uint64_t readValue(const api::FieldRecord& record)
{
    const unsigned char* data = record.data();
    const std::uint32_t length = record.dataLength();
    switch (record.typeCode()) {
      case api::TickFieldType::CHAR:
      case api::TickFieldType::UCHAR:
      case api::TickFieldType::BOOLEAN:
        return length >= 1 ? data[0] : 0;
      case api::TickFieldType::SHORT:
      case api::TickFieldType::USHORT:
        return length >= 2 ? loadBigEndian<std::uint16_t>(data) : 0;
      case api::TickFieldType::LONG:
      case api::TickFieldType::ULONG:
      case api::TickFieldType::DATE:
      case api::TickFieldType::TIME:
      case api::TickFieldType::DATETIME:
      case api::TickFieldType::IEEE_FLOAT: {
        if (length < 4) {
            return 0;
        }
        const std::uint32_t bits = loadBigEndian<std::uint32_t>(data);
        if (record.typeCode() == api::TickFieldType::IEEE_FLOAT) {
            float value;
            std::memcpy(&value, &bits, 4);
            return static_cast<std::uint64_t>(value);
        }
        return bits;
      }
      case api::TickFieldType::LONG64:
      case api::TickFieldType::ULONG64:
      case api::TickFieldType::IEEE_DOUBLE: {
        if (length < 8) {
            return 0;
        }
        const std::uint64_t bits = loadBigEndian<std::uint64_t>(data);
        if (record.typeCode() == api::TickFieldType::IEEE_DOUBLE) {
            double value;
            std::memcpy(&value, &bits, 8);
            return static_cast<std::uint64_t>(value);
        }
        return bits;
      }
      case api::TickFieldType::STRING:
        return ::strnlen(reinterpret_cast<const char*>(data), length);
      default:
        return length;
    }
}

// Reads one member of a schema-based tick's BER body (its identifier read)
// by the type the tick layout gives `tag`; false when the bytes break.
bool readSchemaMember(std::streambuf* body, int tag, int length, std::uint64_t* value)
{
    using foundation::BerUtil;
    int consumed = 0;
    switch (tag) {
      case 7: {
        float number = 0;
        const int rc = BerUtil::getFloatValue(body, &number, length, &consumed);
        *value = static_cast<std::uint64_t>(number);
        return rc == 0;
      }
      case 8: {
        double number = 0;
        const int rc = BerUtil::getDoubleValue(body, &number, length, &consumed);
        *value = static_cast<std::uint64_t>(number);
        return rc == 0;
      }
      case 9: {
        foundation::Date date;
        const int rc = BerUtil::getDateValue(body, &date, length, &consumed);
        *value = static_cast<std::uint64_t>(date.serialDate());
        return rc == 0;
      }
      case 10: {
        foundation::Time time;
        const int rc = BerUtil::getTimeValue(body, &time, length, &consumed);
        *value = static_cast<std::uint64_t>(time.second());
        return rc == 0;
      }
      case 12: {
        std::string text;  // short texts stay in the string itself
        const int rc = BerUtil::getStringValue(body, &text, length, nullptr, &consumed);
        *value = text.size();
        return rc == 0;
      }
      case 14: {
        bool flag = false;
        const int rc = BerUtil::getBooleanValue(body, &flag, length, &consumed);
        *value = flag;
        return rc == 0;
      }
      default: {
        std::int64_t number = 0;
        const int rc = BerUtil::getIntegerValue(body, &number, length, &consumed);
        *value = static_cast<std::uint64_t>(number);
        return rc == 0;
      }
    }
}

struct Options {
    int port = 0;
    int topics = 1;
    std::uint64_t ticks = 100000;
    int timeoutSeconds = 600;
};

bool parseOptions(int argc, char** argv, Options* options)
{
    if (argc < 2) {
        return false;
    }
    options->port = std::atoi(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--topics") {
            options->topics = std::atoi(argv[i + 1]);
        }
        else if (name == "--ticks") {
            options->ticks = std::strtoull(argv[i + 1], nullptr, 10);
        }
        else if (name == "--timeout") {
            options->timeoutSeconds = std::atoi(argv[i + 1]);
        }
        else {
            return false;
        }
    }
    return argc % 2 == 0 && options->port > 0 && options->topics > 0 &&
           options->timeoutSeconds > 0;
}

class BareReader {
  public:
    explicit BareReader(const Options& options)
        : d_options(options),
          d_buffer(new char[k_BUFFER_BYTES], std::default_delete<char[]>()),
          d_nextTick(static_cast<std::size_t>(options.topics)),
          d_latencies(new TickLatencies())
    {
        for (int t = 0; t < options.topics; ++t) {
            d_nextTick[static_cast<std::size_t>(t)] = static_cast<std::uint64_t>(t);
        }
    }

    int run(int fd)
    {
        const Clock::time_point deadline = deadlineIn(d_options.timeoutSeconds * 1000);
        std::size_t begin = 0;
        std::size_t end = 0;
        std::int64_t lastProgress = tickMonotonicNs();
        while (d_ticks < d_options.ticks) {
            // Every whole packet in the buffer.
            while (end - begin >= 8) {
                const unsigned char* packet =
                    reinterpret_cast<const unsigned char*>(d_buffer.get()) + begin;
                const std::uint32_t packetBytes = loadBigEndian<std::uint32_t>(packet + 4);
                if (packetBytes < 8 || packetBytes > k_BUFFER_BYTES) {
                    std::fprintf(stderr, "qv_bare_reader: a packet of %u bytes\n", packetBytes);
                    return 1;
                }
                if (end - begin < packetBytes) {
                    break;
                }
                if (!readPacket(begin, packetBytes)) {
                    return 1;
                }
                begin += packetBytes;
            }
            if (d_ticks >= d_options.ticks) {
                break;
            }
            // Room for more: what is left moves to the front.
            if (begin > 0) {
                std::memmove(d_buffer.get(), d_buffer.get() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            const ssize_t got = ::recv(fd, d_buffer.get() + end, k_BUFFER_BYTES - end, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
                Clock::now() < deadline) {
                continue;  // the receive time-out lets the deadline be checked
            }
            if (got <= 0) {
                std::fprintf(stderr, "qv_bare_reader: the feeder closed after %llu ticks\n",
                             static_cast<unsigned long long>(d_ticks));
                return 1;
            }
            end += static_cast<std::size_t>(got);
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "qv_bare_reader: time out after %llu ticks\n",
                             static_cast<unsigned long long>(d_ticks));
                return 1;
            }
            const std::int64_t now = tickMonotonicNs();
            if (d_startNs != 0 && now - lastProgress >= 1000000000) {
                lastProgress = now;
                tickPrintProgress("bare", d_ticks, static_cast<double>(now - d_startNs) / 1e9);
            }
        }
        const std::int64_t endNs = tickMonotonicNs();
        const std::int64_t cpuNs = tickProcessCpuNs() - d_startCpuNs;
        tickPrintResult("bare", d_options.topics, d_ticks,
                        static_cast<double>(endNs - d_startNs) / 1e9, cpuNs, d_latencies.get(),
                        d_warmRssKb, tickPeakRssKb(), tickRssKb(), d_lost);
        g_valuesRead = d_sink;
        return d_lost == 0 ? 0 : 1;
    }

  private:
    // Walks one packet at `offset` of the buffer; false when it breaks the
    // layout.
    bool readPacket(std::size_t offset, std::uint32_t packetBytes)
    {
        const char* bytes = d_buffer.get() + offset;
        if ((bytes[0] & 0x7F) == 0) {
            return true;  // a legacy packet: not tick data
        }
        const int prologBytes = d_prolog.load(bytes, packetBytes);
        if (prologBytes < 0) {
            std::fprintf(stderr, "qv_bare_reader: a prolog that does not load\n");
            return false;
        }
        if (d_prolog.messageType() != api::MessageType::SUBSCRIPTION_DATA) {
            return true;
        }
        const std::int64_t now = tickMonotonicNs();
        if (d_startNs == 0) {
            d_startNs = now;
            d_startCpuNs = tickProcessCpuNs();
        }
        foundation::Blob payload;
        payload.appendDataBuffer(foundation::BlobBuffer(
            std::shared_ptr<char>(d_buffer, d_buffer.get() + offset + prologBytes),
            static_cast<int>(d_prolog.payloadNumBytes())));
        api::SubscriptionDataMsgIterator events(payload);
        while (events.nextEvent()) {
            readEvent(events.header(), now);
        }
        if (d_warmRssKb == 0 && d_ticks >= d_options.ticks / 10) {
            d_warmRssKb = tickRssKb();
        }
        return true;
    }

    // Takes one field's value: the send time and the tick number are kept.
    void takeValue(int fieldId, std::uint64_t value, std::int64_t now, std::uint64_t* tickNumber)
    {
        d_sink += value;
        if (fieldId == k_SEND_TIME_FIELD_ID) {
            tickLatencyAdd(d_latencies.get(), now - static_cast<std::int64_t>(value));
        }
        else if (fieldId == k_TICK_NUMBER_FIELD_ID) {
            *tickNumber = value;
        }
    }

    // Walks the members of a schema-based event's BER body; false when the
    // body breaks.
    bool readSchemaEvent(const api::EventHeader& header, std::int64_t now,
                         std::uint64_t* tickNumber)
    {
        using foundation::BerUtil;
        const api::SchemaEventReader event(header);
        foundation::FixedMemInStreamBuf body(reinterpret_cast<const char*>(event.bodyStart()),
                                             event.bodyLength());
        int tagClass = 0;
        int tagType = 0;
        int tag = 0;
        int length = 0;
        int consumed = 0;
        if (BerUtil::getIdentifierOctets(&body, &tagClass, &tagType, &tag, &consumed) != 0 ||
            BerUtil::getLength(&body, &length, &consumed) != 0 || length != -1) {
            return false;
        }
        for (;;) {
            if (BerUtil::getIdentifierOctets(&body, &tagClass, &tagType, &tag, &consumed) != 0 ||
                BerUtil::getLength(&body, &length, &consumed) != 0) {
                return false;
            }
            if (tagClass == 0 && tag == 0) {
                return true;  // the end-of-contents octets
            }
            std::uint64_t value = 0;
            if (!readSchemaMember(&body, tag, length, &value)) {
                return false;
            }
            takeValue(tag, value, now, tickNumber);
        }
    }

    void readEvent(const api::EventHeader& header, std::int64_t now)
    {
        std::uint64_t tickNumber = ~std::uint64_t(0);
        if (header.formatCode() == api::EventFormat::SCHEMA_BASED) {
            if (!readSchemaEvent(header, now, &tickNumber)) {
                ++d_lost;
            }
        }
        else {
            api::EventFieldIterator fields(header);
            while (fields.next()) {
                const api::FieldRecord record = fields.current();
                takeValue(record.fieldId(), readValue(record), now, &tickNumber);
            }
        }
        const std::uint64_t topic = header.streamId() - 1;
        if (topic >= d_nextTick.size() || d_nextTick[topic] != tickNumber) {
            ++d_lost;
        }
        else {
            d_nextTick[topic] += static_cast<std::uint64_t>(d_options.topics);
        }
        ++d_ticks;
    }

    Options d_options;
    std::shared_ptr<char> d_buffer;
    api::MessageProlog d_prolog;
    std::vector<std::uint64_t> d_nextTick;
    std::unique_ptr<TickLatencies> d_latencies;
    std::uint64_t d_ticks = 0;
    std::uint64_t d_lost = 0;
    std::uint64_t d_sink = 0;
    std::int64_t d_startNs = 0;
    std::int64_t d_startCpuNs = 0;
    long d_warmRssKb = 0;  // once a tenth of the ticks was read
};

}  // namespace
}  // namespace qvlink::realtimebench

int main(int argc, char** argv)
{
    using namespace qvlink::realtimebench;
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: qv_bare_reader PORT [--topics N] [--ticks COUNT] [--timeout S]\n");
        return 2;
    }
    const int fd = connectLoopback(options.port);
    if (fd < 0) {
        std::fprintf(stderr, "qv_bare_reader: cannot connect to port %d\n", options.port);
        return 1;
    }
    const timeval receiveTimeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    BareReader reader(options);
    const int status = reader.run(fd);
    ::close(fd);
    return status;
}
