#ifndef GROUPS_API_TICKS_FIELDRECORD_H
#define GROUPS_API_TICKS_FIELDRECORD_H

// The field record of one tick field and the walkers over the records of
// an event.
//
// A record (big-endian): bytes 0-1 hold the tick field type code in bits
// 11-15, an array flag in bit 10, the long-form flag in bit 9 and bits 0-8
// of the record length in bytes; bytes 2-3 the field id. In the long form
// bytes 4-7 hold bits 9-31 of the length in their bits 0-22 and the null
// flag in bit 23. The data follows the 4-byte (short) or 8-byte (long)
// header; the length counts the header, and the data length is the length
// minus the header, 0 when that is negative.

#include <cstdint>

#include "groups/api/ticks/eventheader.h"

namespace qvlink::api {

struct TickFieldType {
    enum Value {
        CHAR = 0, UCHAR, SHORT, USHORT, LONG, ULONG, IEEE_FLOAT, IEEE_DOUBLE, DATE, TIME,
        DATETIME, STRING, COMPLEXTTYPE, BOOLEAN, LONG64, ULONG64, DATETIME_TZ, RAW, HP_TIME,
        COMPRESSED, ENCODED, IEEE_DECIMAL
    };
};

// The name of a tick field type code, "(* UNKNOWN *)" for others.
const char* tickFieldTypeName(int code);

// A view of one record; the caller guarantees its header bytes (4, or 8
// in the long form) and, for `data()`, its data.
class FieldRecord {
  public:
    FieldRecord() = default;
    explicit FieldRecord(const unsigned char* bytes) : d_bytes_p(bytes) {}

    const unsigned char* bytes() const { return d_bytes_p; }
    bool isNull() const { return d_bytes_p == nullptr; }

    int typeCode() const { return d_bytes_p[0] >> 3; }
    bool isArray() const { return (d_bytes_p[0] & 0x04) != 0; }
    bool isLongForm() const { return (d_bytes_p[0] & 0x02) != 0; }
    int fieldId() const { return (d_bytes_p[2] << 8) | d_bytes_p[3]; }
    int headerSize() const { return isLongForm() ? 8 : 4; }
    // The record length in bytes, header included.
    std::uint32_t length() const;
    // The long form's null flag: the field has no value.
    bool isNullValue() const;
    std::uint32_t dataLength() const;
    const unsigned char* data() const { return d_bytes_p + headerSize(); }

  private:
    const unsigned char* d_bytes_p = nullptr;
};

// A decoder of the records inside one COMPRESSED record.
class INestedDecoder {
  public:
    virtual ~INestedDecoder();
    virtual void advance() = 0;
    virtual bool hasCurrent() const = 0;
    // The current inner record's first byte; its header and data lie in
    // memory the decoder keeps.
    virtual const unsigned char* current() const = 0;
};

class INestedDecoderFactory {
  public:
    virtual ~INestedDecoderFactory();
    // A decoder for a COMPRESSED record's data, or null.
    virtual INestedDecoder* create(std::uint32_t eventId, int fieldId, const unsigned char* data,
                                   std::uint32_t length) = 0;
    virtual void release(INestedDecoder* decoder) = 0;
};

// Walks the field records of a SELF_DESCRIBING, CLASSIC_HYBRID or
// CLASSIC64_HYBRID event whose bytes (its whole event length) are present.
// A record whose header or length does not fit the bytes left, or whose
// length is 0, ends the walk; a hybrid event with a trailer keeps its last
// 8 bytes out of the records.
class EventFieldIterator {
  public:
    explicit EventFieldIterator(EventHeader header, INestedDecoderFactory* factory = nullptr);
    ~EventFieldIterator();
    EventFieldIterator(const EventFieldIterator&) = delete;
    EventFieldIterator& operator=(const EventFieldIterator&) = delete;

    // True when a current record exists after the call.
    bool next();
    // The current record: the nested decoder's when one is active.
    FieldRecord current() const;

  private:
    void releaseNested();

    EventHeader d_header;
    const unsigned char* d_current_p = nullptr;  // the event's own record
    const unsigned char* d_next_p = nullptr;     // where the next record starts
    const unsigned char* d_end_p;                // the end of the records
    bool d_done = false;
    INestedDecoder* d_nested_p = nullptr;
    INestedDecoderFactory* d_factory_p;
};

// The body and the trailing field records of a SCHEMA_BASED event whose
// bytes are present. The body prefix has 1 byte (top bit clear: bits 0-3
// the encoding; the body fills the rest of the event, no records) or 4
// bytes (bit 31 set, bits 24-27 the encoding, bits 0-23 the bytes of
// prefix, body and padding; records may follow). A 4-byte prefix that
// does not fit the event, or whose count is below 4 or runs past the
// event, gives an empty body and no records.
class SchemaEventReader {
  public:
    explicit SchemaEventReader(EventHeader header);

    bool next();
    FieldRecord current() const { return FieldRecord(d_current_p); }

    std::uint32_t prefixWord() const { return d_prefixWord; }
    bool hasFourBytePrefix() const { return d_fourBytePrefix; }
    int encoding() const;
    const unsigned char* bodyStart() const { return d_bodyStart_p; }
    std::uint32_t bodyLength() const { return d_bodyLength; }

  private:
    EventHeader d_header;
    const unsigned char* d_current_p = nullptr;
    const unsigned char* d_end_p;
    const unsigned char* d_firstRecord_p = nullptr;  // null: no records
    std::uint32_t d_prefixWord = 0;
    bool d_fourBytePrefix = false;
    bool d_done = false;
    const unsigned char* d_bodyStart_p;
    std::uint32_t d_bodyLength = 0;
};

}  // namespace qvlink::api

#endif
