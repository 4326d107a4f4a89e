/*
 * Walks the events of a published payload, counts them as ticks and, when verification is on,
 * checks each against a tick computed afresh from its topic and sequence number. `addStream` must
 * have mapped a stream to its topic before that stream's events are verified. The last sequence
 * number seen per topic carries over from one payload to the next, so payloads must be read in the
 * order they arrived. Problems are gathered as faults, not thrown.
 */
#include "bench/realtime/publishedtickreader.h"

#include <cstring>

#include "bench/realtime/publishedticks.h"
#include "bench/realtime/tickmeasure.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/tickbytes.h"

namespace qvlink::realtimebench {

namespace {

namespace tick_bytes = api::tick_bytes;

double doubleAt(const unsigned char* data)
{
    // The bits are read as an integer and then copied into the double, which needs no alignment
    // and breaks no aliasing rule.
    const std::uint64_t bits = tick_bytes::get64(data);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float floatAt(const unsigned char* data)
{
    const std::uint32_t bits = tick_bytes::get32(data);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether field `index` of a record holds what tick `tick` says; `now`
// bounds the send time.
bool holds(int index, const api::FieldRecord& record, const qvbench_Tick& tick, std::int64_t now)
{
    const unsigned char* data = record.data();
    const std::uint32_t length = record.dataLength();
    switch (index) {
      case QVBENCH_SEND_TIME: {
        // `now` is read after the event arrived, so a send time later than it cannot be right.
        const auto sent = static_cast<std::int64_t>(tick_bytes::get64(data));
        return length == 8 && sent > 0 && sent <= now;
      }
      case QVBENCH_NUMBER:
        return length == 4 && tick_bytes::get32(data) == std::uint32_t(tick.number);
      case QVBENCH_SHORT:
        return length == 4 && tick_bytes::get32(data) == std::uint32_t(tick.shortValue);
      case QVBENCH_ULONG:
        return length == 8 && tick_bytes::get64(data) == std::uint64_t(tick.ulongValue);
      case QVBENCH_FLOAT:
        // The comparison is exact, with no tolerance: the value is expected to travel unchanged,
        // and a rounding on the way should show up as a fault.
        return length == 4 && floatAt(data) == tick.floatValue;
      case QVBENCH_DOUBLE:
        return length == 8 && doubleAt(data) == tick.doubleValue;
      case QVBENCH_DATE:
        return length == 4 && tick_bytes::get32(data) == QVBENCH_DATE_NUMBER;
      case QVBENCH_TIME:
        return length == 4 && tick_bytes::get32(data) == tick.secondOfDay;
      case QVBENCH_TEXT: {
        // The text, its zero byte, then zero padding up to a word.
        const std::size_t size = std::strlen(tick.text) + 1;
        // The length is rounded up to a multiple of 4: "abc" with its zero byte is 4 and stays 4,
        // while "abcd" makes 5 and becomes 8, with three padding bytes checked below.
        if (length != (size + 3) / 4 * 4 || std::memcmp(data, tick.text, size) != 0) {
            return false;
        }
        for (std::size_t i = size; i < length; ++i) {
            if (data[i] != 0) {
                return false;
            }
        }
        return true;
      }
      case QVBENCH_FLAG:
        return length == 4 && data[0] == (tick.flag ? 1 : 0) && data[1] == 0 && data[2] == 0 &&
               data[3] == 0;
      default:
        return false;
    }
}

}  // namespace

// Sequences start at 0, so the first tick expected on each topic is number 1.
PublishedTickReader::PublishedTickReader(int numTopics, bool verify)
: d_verify(verify)
, d_sequences(std::size_t(numTopics), 0)
{
}

// `topic` must lie between 0 and `numTopics` - 1, because it later indexes `d_sequences`. Adding a
// known stream again replaces its topic.
void PublishedTickReader::addStream(std::uint64_t streamId, int topic)
{
    d_topicsByStream[streamId] = topic;
}

// Every fault is counted, but only the first `k_KEPT_FAULTS` texts are kept, so a long bad run
// does not fill memory.
void PublishedTickReader::fault(const std::string& text)
{
    ++d_faults;
    if (d_keptFaults.size() < k_KEPT_FAULTS) {
        d_keptFaults.push_back(text);
    }
}

// Returns the number of events, or -1 when the payload cannot be walked. In that case nothing is
// added to `d_ticks`, though events ahead of the bad one have already been verified and have moved
// their sequences on.
std::int64_t PublishedTickReader::readPayload(const unsigned char* payload, std::size_t length)
{
    if (length < 8) {
        fault("a payload of " + std::to_string(length) + " bytes");
        return -1;
    }
    const std::uint32_t count = tick_bytes::get32(payload + 4);
    std::size_t offset = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        const api::EventHeader header(payload + offset);
        // The event's size is checked against the bytes left before its fields are read or its
        // length is used to step on.
        const int invalid = header.validateEventSize(length - offset);
        if (invalid != 0) {
            fault("event " + std::to_string(i) + " of " + std::to_string(count) +
                  " fails the size check " + std::to_string(invalid));
            return -1;
        }
        if (d_verify) {
            verifyEvent(payload + offset);
        }
        offset += header.eventLength();
    }
    // Leftover bytes are recorded as a fault, but the events before them were sound in size and
    // still count.
    if (offset != length) {
        fault(std::to_string(length - offset) + " bytes after the payload's events");
    }
    d_ticks += count;
    return count;
}

void PublishedTickReader::verifyEvent(const unsigned char* event)
{
    const api::EventHeader header(event);
    const auto topic = d_topicsByStream.find(header.streamId());
    if (topic == d_topicsByStream.end()) {
        fault("an event on stream " + std::to_string(std::int64_t(header.streamId())) +
              ", which no topic has");
        return;
    }
    const std::string where = "topic T" + std::to_string(topic->second);
    const unsigned char* seqno = header.extensionWord(api::EventHeader::e_SEQNO);
    if (header.formatCode() != api::EventFormat::SELF_DESCRIBING ||
        header.eventId() != QVBENCH_TICK_EVENT_ID || seqno == nullptr) {
        fault(where + ": format " + std::to_string(header.formatCode()) + ", event id " +
              std::to_string(header.eventId()) + (seqno ? "" : ", no sequence number"));
        return;
    }
    std::uint32_t& last = d_sequences[std::size_t(topic->second)];
    const std::uint32_t sequence = tick_bytes::get32(seqno);
    // A gap is reported once, because `last` then takes the number received: after 5, an 8 is a
    // fault and a following 9 is not.
    if (sequence != last + 1) {
        fault(where + ": sequence number " + std::to_string(sequence) + " after " +
              std::to_string(last));
    }
    last = sequence;

    // The expected tick depends only on the topic, the sequence number and the number of topics,
    // so `numTopics` must match what the publisher used.
    const qvbench_Tick tick = qvbench_tick(qvbench_tickNumber(
        std::uint32_t(topic->second), sequence, std::uint32_t(d_sequences.size())));
    const std::int64_t now = tickMonotonicNs();
    api::EventFieldIterator fields(header);
    int index = 0;
    for (; fields.next(); ++index) {
        const api::FieldRecord record = fields.current();
        // The index test comes first because it guards the table lookups after it; it also catches
        // surplus fields. `holds` runs last, once id, type and presence are known to fit.
        if (index >= QVBENCH_NUM_FIELDS || record.fieldId() != qvbench_FIELD_IDS[index] ||
            record.typeCode() != qvbench_FIELD_TYPE_CODES[index] || record.isNullValue() ||
            !holds(index, record, tick, now)) {
            fault(where + " tick " + std::to_string(sequence) + ": field " +
                  std::to_string(index) + " (id " + std::to_string(record.fieldId()) +
                  ", type " + std::to_string(record.typeCode()) + ") is not " +
                  (index < QVBENCH_NUM_FIELDS ? qvbench_FIELD_NAMES[index] : "expected"));
            // Stopping at the first wrong field keeps one bad tick from producing a fault for each
            // field after it.
            return;
        }
    }
    // Only an event with too few fields can get here with a different count, since a surplus one
    // has already returned from the loop.
    if (index != QVBENCH_NUM_FIELDS) {
        fault(where + " tick " + std::to_string(sequence) + ": " + std::to_string(index) +
              " fields");
    }
}

}  // namespace qvlink::realtimebench
