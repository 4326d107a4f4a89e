#ifndef BENCH_REALTIME_PUBLISHEDTICKREADER_H
#define BENCH_REALTIME_PUBLISHEDTICKREADER_H

// `PublishedTickReader`: the feeder's reader of the subscription-data
// payloads that a publisher sends (qv_publisher_bench through the library,
// qv_publisher_reference through the protocol layer). It walks every event
// of a payload in place with the protocol layer's event header and field
// iterator and counts the ticks; with verification on, it also checks
// each one against publishedticks.h: a SELF_DESCRIBING event of the tick's
// event id on the stream of one of the subscribed topics, its sequence
// number the next of that topic (from 1), and exactly the ten field
// records in order, each of its type code and value (SEND_TIME a
// monotonic time not later than the check). The first few faults are
// kept as text; every fault counts.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvlink::realtimebench {

class PublishedTickReader {
  public:
    static constexpr int k_KEPT_FAULTS = 20;

    PublishedTickReader(int numTopics, bool verify);

    // Topic `topic` (its number in "<service>/T<n>") travels on `streamId`.
    void addStream(std::uint64_t streamId, int topic);

    // Reads one SUBSCRIPTION_DATA payload (word 0, the event count, the
    // events); returns the ticks it held, or -1 when the payload does not
    // hold together (which is also counted as a fault).
    std::int64_t readPayload(const unsigned char* payload, std::size_t length);

    std::int64_t ticks() const { return d_ticks; }
    std::int64_t faults() const { return d_faults; }
    const std::vector<std::string>& keptFaults() const { return d_keptFaults; }

  private:
    void fault(const std::string& text);
    // Checks one whole event (its bytes are present).
    void verifyEvent(const unsigned char* event);

    bool d_verify;
    std::unordered_map<std::uint64_t, int> d_topicsByStream;
    std::vector<std::uint32_t> d_sequences;  // the last sequence number seen per topic
    std::int64_t d_ticks = 0;
    std::int64_t d_faults = 0;
    std::vector<std::string> d_keptFaults;
};

}  // namespace qvlink::realtimebench

#endif
