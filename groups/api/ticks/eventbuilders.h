#ifndef GROUPS_API_TICKS_EVENTBUILDERS_H
#define GROUPS_API_TICKS_EVENTBUILDERS_H

// Builders of single subscription-data events (layout: eventheader.h and
// fieldrecord.h):
//  - `SubscriptionDataMsgBuilder`: a SELF_DESCRIBING, CLASSIC_HYBRID or
//    CLASSIC64_HYBRID event, field record by field record;
//  - `SchemaEventBuilder`: a SCHEMA_BASED event around an encoded body;
//  - `RawEventBuilder`: an event of any other format around a body copied
//    unchanged.
// Events up to 512 bytes (64 for raw events) are built inside the object;
// larger ones in storage from the allocator (the process default when none
// is given), released with the builder. When the allocator refuses, the
// record, trailer or id change is dropped and the event stays as it was.
// The extension words (extension flags, descriptor bits 4-11) are written
// by `writeEventExtension`; callers fill the optional words through
// `extension()`.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/wire/eventextension.h"

namespace qvlink::api {

namespace event_builder_detail {

// Event bytes: an inline area of N bytes, replaced by allocator storage
// when more is needed.
template <int N>
class EventStorage {
  public:
    explicit EventStorage(foundation::Allocator* allocator);
    ~EventStorage();
    EventStorage(const EventStorage&) = delete;
    EventStorage& operator=(const EventStorage&) = delete;

    unsigned char* bytes() const { return d_bytes_p; }
    std::uint64_t capacity() const { return d_capacity; }
    // Makes the capacity `capacity`, keeping the first `used` bytes; false
    // (nothing changed) when the allocator refuses.
    bool reserve(std::uint64_t capacity, std::uint64_t used);

  private:
    foundation::Allocator* d_allocator_p;
    unsigned char* d_bytes_p;
    std::uint64_t d_capacity = N;
    unsigned char d_inline[N];
};

// An event built whole around a body at construction, in an inline area of
// N bytes or in storage from the allocator. An event that could not be
// built (`isValid()` false) has no header, bytes or extension.
template <int N>
class BuiltEvent {
  public:
    static constexpr int k_INLINE_SIZE = N;

    bool isValid() const { return d_valid; }
    EventHeader header() const { return EventHeader(bytes()); }
    const unsigned char* bytes() const { return d_valid ? d_storage.bytes() : nullptr; }
    EventExtension extension() const;

  protected:
    explicit BuiltEvent(foundation::Allocator* allocator) : d_storage(allocator) {}

    EventStorage<N> d_storage;
    bool d_valid = false;
};

}  // namespace event_builder_detail

class SubscriptionDataMsgBuilder {
  public:
    static constexpr int k_INLINE_SIZE = 512;
    struct ClassicHybridTag {};
    struct Classic64HybridTag {};
    static constexpr ClassicHybridTag k_CLASSIC_HYBRID{};
    static constexpr Classic64HybridTag k_CLASSIC64_HYBRID{};

    // A SELF_DESCRIBING event; `extensionFlags` 0 means no extension.
    SubscriptionDataMsgBuilder(std::uint32_t streamIdHigh, std::uint32_t streamIdLow,
                               std::uint32_t eventTime, std::uint32_t eventId, int extensionFlags,
                               foundation::Allocator* allocator = nullptr);
    SubscriptionDataMsgBuilder(ClassicHybridTag, std::uint32_t streamIdHigh,
                               std::uint32_t streamIdLow, std::uint32_t eventTime,
                               std::uint32_t eventId, float value, std::uint32_t size,
                               foundation::Allocator* allocator = nullptr);
    SubscriptionDataMsgBuilder(Classic64HybridTag, std::uint32_t streamIdHigh,
                               std::uint32_t streamIdLow, std::uint32_t eventTime,
                               std::uint32_t eventId, double value, std::uint32_t size,
                               foundation::Allocator* allocator = nullptr);

    // Appends one record of `length` data bytes (the long form when `null`
    // or when the record would be longer than 511 bytes). A length that is
    // not a multiple of 4 is padded as by `appendPaddedItem`; a negative
    // length, or one that would take the event past 2^24 words, appends
    // nothing.
    void appendItem(int fieldId, int typeCode, const void* data, int length, bool null);
    // The data followed by 0-3 zero bytes up to a multiple of 4.
    void appendPaddedItem(int fieldId, int typeCode, const void* data, int length, bool null);
    void appendTrailer(std::uint32_t shortFlags, std::uint32_t longFlags);
    void setEventId(std::uint32_t eventId);

    EventHeader header() const { return EventHeader(d_storage.bytes()); }
    const unsigned char* bytes() const { return d_storage.bytes(); }
    std::uint32_t eventLength() const { return header().eventLength(); }
    // The positions of the extension words in the current storage (valid
    // until the next append).
    EventExtension extension() const;

  private:
    void setUp(std::uint32_t high, std::uint32_t low, std::uint32_t time, std::uint32_t id,
               int format, int extensionFlags);
    // `setUp` without extension, then the hybrid value and size.
    template <class Value>
    void setUpHybrid(std::uint32_t high, std::uint32_t low, std::uint32_t time, std::uint32_t id,
                     int format, Value value, std::uint32_t size);
    // Room for `needed` bytes, growing by at least `step`.
    bool makeRoom(std::uint64_t needed, std::uint64_t step);
    void promote();
    void appendRecord(int fieldId, int typeCode, const void* data, std::uint32_t length,
                      std::uint32_t padding, bool null);

    event_builder_detail::EventStorage<k_INLINE_SIZE> d_storage;
    std::uint64_t d_used = 0;
    int d_extensionFlags = 0;
};

class SchemaEventBuilder : public event_builder_detail::BuiltEvent<512> {
  public:
    // Builds the whole event; `isValid()` is false when its storage could
    // not be had or the body is too long for the event's length fields.
    SchemaEventBuilder(std::uint32_t streamIdHigh, std::uint32_t streamIdLow,
                       std::uint32_t eventTime, std::uint32_t eventId, int extensionFlags,
                       bool fourBytePrefix, int encoding, const void* body, std::uint32_t bodyLength,
                       foundation::Allocator* allocator = nullptr);
    SchemaEventBuilder(const SchemaEventBuilder&) = delete;
    SchemaEventBuilder& operator=(const SchemaEventBuilder&) = delete;
};

class RawEventBuilder : public event_builder_detail::BuiltEvent<64> {
  public:
    RawEventBuilder(std::uint32_t streamIdHigh, std::uint32_t streamIdLow, std::uint32_t eventTime,
                    std::uint32_t eventId, int format, int extensionFlags, const void* body,
                    std::uint32_t bodyLength, foundation::Allocator* allocator = nullptr);
    RawEventBuilder(const RawEventBuilder&) = delete;
    RawEventBuilder& operator=(const RawEventBuilder&) = delete;
};

}  // namespace qvlink::api

#endif
