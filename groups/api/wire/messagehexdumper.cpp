/*
 * Renders a message as text: hex dumps of the header, the options and the payload, then the
 * decoded payload when contents are wanted. `print` drives this and hands the payload to
 * `printContents`, which picks by message type between the subscription event walk, the legacy
 * tick walk and a typed protocol record. The walkers take their positions from iterators and pass
 * raw bytes to the field printers, which check a value's width against the field's length before
 * reading it. The helpers share no state, so the order of the output is simply the order of the
 * calls.
 */
#include "groups/api/wire/messagehexdumper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "foundation/buffers/blobutil.h"
#include "foundation/system/printer.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/decimal/decimalnumput.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "groups/api/wire/hptime.h"
#include "groups/api/wire/legacytickiterator.h"
#include "groups/api/wire/optiontype.h"

namespace qvlink::api {
namespace message_hex_dumper_detail {
namespace {

constexpr int k_ENCRYPTED_AUTH_INFO = OptionType::PROTOCOL_ENCRYPTED_AUTH_INFO;
constexpr int k_AUTH_USER_INFO = OptionType::PROTOCOL_OPTION_AUTH_USER_INFO;
constexpr int k_SUBSCRIPTION_DATA = 1213;
constexpr int k_LEGACY_TICK_DATA = 965;
// Compared with byte 14 of a legacy tick, not with the message type.
constexpr int k_MARKET_DEPTH = 156;
constexpr int k_MARKET_DEPTH_LEVELS = 5;
// Level n, counted from 0, starts at byte 32 + 12 n, with the price in its first 4 bytes and the
// size in the next 4.
constexpr int k_MARKET_DEPTH_FIRST_LEVEL = 32;
// Read as a signed integer this is -1073741824, the same number that marks a missing price.
constexpr std::uint32_t k_NOT_AVAILABLE_SIZE = 0xC0000000u;
constexpr float k_NOT_AVAILABLE_PRICE = -1073741824.0f;

// Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. Reading byte by byte also works at any alignment and on any host.
std::uint32_t be32(const unsigned char* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

std::uint16_t be16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Copies the bytes without swapping them, so the value follows the host's byte order; `memcpy`
// allows for an unaligned source. The caller must have checked that `sizeof(T)` bytes are
// readable.
template <class T>
T hostOrder(const unsigned char* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The word is assembled first and its bits are then copied, so the bytes 3F 80 00 00 give 1.0 on a
// host with IEEE floats.
float bigEndianFloat(const unsigned char* bytes)
{
    const std::uint32_t word = be32(bytes);
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

// An IBM System/360 single-precision hexadecimal floating-point word as an
// IEEE float: sign bit, 7-bit exponent of 16 in excess 64, 24-bit fraction.
float ibmFloat(std::uint32_t word)
{
    // Zero must be caught here, since the test for an empty fraction below would turn it into NaN.
    if (word == 0) {
        return 0.0f;
    }
    const int exponent = int((word >> 24) & 0x7F);
    const std::uint32_t fraction = word & 0xFFFFFF;
    // An exponent of at most 95 keeps the magnitude below 16^31 = 2^124, which a float can hold.
    if (exponent < 33 || exponent > 95 || fraction == 0) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // The 24 takes the fraction from an integer to a value below 1. For 0x42640000 the exponent is
    // 66 and the fraction 0x640000 = 6553600, so the result is 6553600 x 2^(8 - 24) = 100.
    const double magnitude = std::ldexp(double(fraction), 4 * (exponent - 64) - 24);
    return float((word & 0x80000000u) ? -magnitude : magnitude);
}

// One matching option is enough; `print` then writes only the payload's length and neither dumps
// nor decodes the payload.
bool carriesSecrets(const MessageProlog& prolog)
{
    for (OptionIterator it = prolog.begin(); it != prolog.endOptions(); ++it) {
        if (it.type() == k_ENCRYPTED_AUTH_INFO || it.type() == k_AUTH_USER_INFO) {
            return true;
        }
    }
    return false;
}

// Prints up to five price levels of one side of the book. All five fit when the tick has at least
// 32 + 12 x 4 + 8 = 88 bytes; a shorter tick ends the list at the first level whose price and size
// are not both inside it.
void printDepthTick(std::ostream& stream, const unsigned char* tick, int tickSize,
                    std::uint32_t monitorId, std::uint32_t time)
{
    // Bytes 28-31 hold the side, and the size test keeps the read inside the tick. Any value but
    // 2, and a tick too short to hold one, prints as ASK.
    const bool bid = tickSize >= k_MARKET_DEPTH_FIRST_LEVEL && be32(tick + 28) == 2;
    stream << "     type: market depth " << (bid ? "BID" : "ASK") << " monId: " << std::hex
           << monitorId << std::dec << " time: " << time << "\n   ";
    for (int level = 0; level < k_MARKET_DEPTH_LEVELS; ++level) {
        const int offset = k_MARKET_DEPTH_FIRST_LEVEL + 12 * level;
        if (offset + 8 > tickSize) {
            break;
        }
        const float price = ibmFloat(be32(tick + offset));
        const std::uint32_t size = be32(tick + offset + 4);
        stream << "  " << level + 1 << ": [";
        // The comparison is exact, and a NaN from `ibmFloat` never equals the marker, so a price
        // that cannot be converted prints as a NaN.
        if (price == k_NOT_AVAILABLE_PRICE) {
            stream << "N.A/";
        }
        else {
            stream << price << '/';
        }
        // The marker is compared as unsigned; other sizes print as signed.
        if (size == k_NOT_AVAILABLE_SIZE) {
            stream << "N.A]";
        }
        else {
            stream << std::int32_t(size) << ']';
        }
    }
    stream << '\n';
}

// The data of one legacy field; a field too short for its type's width
// prints no data.
void printLegacyFieldData(std::ostream& stream, int type, const unsigned char* data, int length)
{
    auto fits = [length](int width) { return length >= width; };
    switch (type) {
      case 1:
        if (fits(1)) {
            stream << " data: " << (data[0] ? 1 : 0);
        }
        break;
      case 2:
        stream << " data: ";
        // Bytes outside printable ASCII become asterisks, so that field text cannot put control
        // characters into the dump.
        for (int i = 0; i < length; ++i) {
            stream << ((data[i] >= 32 && data[i] < 127) ? char(data[i]) : '*');
        }
        break;
      case 3:
      case 4:
        if (fits(1)) {
            stream << " data: " << char(data[0]);
        }
        break;
      case 5:
        if (fits(2)) {
            stream << " data: " << std::int16_t(be16(data));
        }
        break;
      case 6:
        if (fits(2)) {
            stream << " data: " << be16(data);
        }
        break;
      case 7:
        if (fits(4)) {
            stream << " data: " << std::int32_t(be32(data));
        }
        break;
      case 8:
        if (fits(4)) {
            stream << " data: " << be32(data);
        }
        break;
      case 9:
        if (fits(4)) {
            stream << " data: " << bigEndianFloat(data);
        }
        break;
      case 10:
        if (fits(8)) {
            stream << " data: " << hostOrder<double>(data);
        }
        break;
      // These two types are not decoded; the first four bytes are shown as an integer in the
      // host's byte order.
      case 11:
      case 12:
        if (fits(4)) {
            stream << " data(as host int): " << hostOrder<std::int32_t>(data);
        }
        break;
      default:
        stream << " data: TBD ";
        break;
    }
}

// The legacy fields of a tick: the first at byte 4, the next at byte 24,
// each further one after the previous one's data. A field prints only when
// its descriptor and data lie within the tick.
void printLegacyFields(std::ostream& stream, const unsigned char* tick, int tickSize)
{
    int offset = 4;
    bool first = true;
    while (offset + 4 <= tickSize) {
        const int descriptor = tick[offset];
        const int length = tick[offset + 1];
        // A field after the first whose length is not a multiple of 4 ends the walk.
        if (offset + 4 + length > tickSize || (!first && length % 4 != 0)) {
            break;
        }
        // A descriptor of 0x49 splits into type 9, FLOAT_TYPE, and format 1, SMALL_FORMAT.
        const int type = descriptor & 0x3F;
        stream << "         fieldId: " << be16(tick + offset + 2)
               << " datatype: " << legacyFieldTypeName(type)
               << " format: " << legacyFormatName(descriptor >> 6) << " datalength: " << length;
        printLegacyFieldData(stream, type, tick + offset + 4, length);
        stream << '\n';
        // The step depends on the length for later fields only: one at byte 24 with 8 data bytes
        // is followed by one at 24 + 4 + 8 = 36.
        offset = first ? 24 : offset + 4 + length;
        first = false;
    }
}

// A payload too short for a count prints -1 as its number of ticks, and the loop body does not
// run.
void printTicks(std::ostream& stream, const foundation::Blob& payload)
{
    LegacyTickIterator ticks(&payload);
    stream << " numTicks: " << ticks.tickCount() << '\n';
    while (ticks.next()) {
        const unsigned char* tick = ticks.header();
        const int tickSize = ticks.headerSize();
        const bool extended = (tick[0] & 0x08) != 0;
        // Byte 21 exists only in an extended header, as a basic one ends after byte 19. With byte
        // 21 equal to 5 the tick size is 44 and the extended size 20.
        const int extendedSize = extended ? 4 * tick[21] : 0;
        // Bit 27 of the big-endian word is bit 3 of byte 0, the extended-header flag, so it is
        // cleared to leave the id alone: 0x08001234 prints as 1234.
        const std::uint32_t monitorId = be32(tick) & ~(1u << 27);
        const int type = tick[14];
        const std::uint32_t time = be32(tick + 16);
        if (type == k_MARKET_DEPTH) {
            printDepthTick(stream, tick, tickSize, monitorId, time);
            continue;
        }
        stream << "     type: " << type << " monId: " << std::hex << monitorId << std::dec
               << " value: " << hostOrder<float>(tick + 4)
               << " size: " << std::int32_t(be32(tick + 8)) << " time: " << time
               << " tickSize: " << tickSize << " extendedSize: " << extendedSize << '\n';
        // Byte 5 is the length byte of the field at byte 4. A basic tick gets a field list only
        // when that length is at most 4, an extended tick in any case.
        if (extended || tick[5] < 5) {
            printLegacyFields(stream, tick, tickSize);
        }
    }
}

// ---- subscription data ----

constexpr int k_TOPIC_CONTEXT_FIELD = 10100;
// Together with the id above, this selects the record type as which a RAW field is decoded; a RAW
// field with another id prints no data.
constexpr int k_TOPIC_LIST_RECAP_FIELD = 10101;

// A RAW field decoded as a BER protocol record.
template <class T>
void printRawRecord(std::ostream& stream, const char* name, const unsigned char* data,
                    std::uint32_t length)
{
    T record;
    foundation::FixedMemInStreamBuf streamBuf(reinterpret_cast<const char*>(data), length);
    // A failed decode leaves a note in place of the record, and the caller goes on with the next
    // field.
    if (MessageUtil::decodePayload(&record, MessageUtil::e_BER, &streamBuf) != 0) {
        stream << "Failed to decode " << name;
        return;
    }
    stream << "\n " << name << ": \n";
    record.print(stream, 0, 4);
}

// The data of one field record, by its type; a value needs all its bytes
// inside the record, else only its caption prints.
void printFieldData(std::ostream& stream, const FieldRecord& record)
{
    // Null and array records are handled before the type switch, whose cases assume a single
    // value.
    if (record.isNullValue()) {
        stream << " data: NULL\n";
        return;
    }
    const unsigned char* data = record.data();
    const std::uint32_t length = record.dataLength();
    // Array data is written byte for byte, without the replacement of unprintable characters that
    // STRING gets.
    if (record.isArray()) {
        stream << " array, raw data: ";
        stream.write(reinterpret_cast<const char*>(data), std::streamsize(length));
        return;
    }
    const auto fits = [length](std::uint32_t size) { return length >= size; };
    switch (record.typeCode()) {
      case TickFieldType::CHAR:
      case TickFieldType::UCHAR:
        stream << " data: ";
        if (fits(1)) {
            stream << static_cast<char>(data[0]);
        }
        break;
      case TickFieldType::SHORT:
      case TickFieldType::USHORT:
        stream << " data: ";
        if (fits(2)) {
            stream << be16(data);
        }
        break;
      case TickFieldType::LONG:
      case TickFieldType::ULONG:
        stream << " data: ";
        if (fits(4)) {
            stream << be32(data);
        }
        break;
      case TickFieldType::IEEE_FLOAT:
        stream << " data: ";
        if (fits(4)) {
            stream << bigEndianFloat(data);
        }
        break;
      case TickFieldType::IEEE_DOUBLE:
        stream << " data: ";
        if (fits(8)) {
            // The high word comes first, so the bytes 3F F0 followed by six zero bytes give 1.0.
            const std::uint64_t bits = (std::uint64_t(be32(data)) << 32) | be32(data + 4);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            stream << value;
        }
        break;
      // The date and time types are not decoded; their first four bytes print as one big-endian
      // integer.
      case TickFieldType::DATE:
      case TickFieldType::TIME:
      case TickFieldType::DATETIME:
        stream << " data(as host int): ";
        if (fits(4)) {
            stream << be32(data);
        }
        break;
      case TickFieldType::STRING:
        stream << " data: ";
        for (std::uint32_t i = 0; i < length; ++i) {
            const unsigned char c = data[i];
            stream << (c >= 32 && c < 127 ? static_cast<char>(c) : '*');
        }
        break;
      case TickFieldType::COMPLEXTTYPE:
        stream << " data(as int): ";
        if (fits(4)) {
            stream << hostOrder<std::int32_t>(data);
        }
        break;
      case TickFieldType::BOOLEAN:
        stream << " data: ";
        if (fits(1)) {
            stream << (data[0] ? 1 : 0);
        }
        break;
      case TickFieldType::LONG64:
      case TickFieldType::ULONG64:
        stream << " data: ";
        if (fits(8)) {
            const std::uint64_t value = (std::uint64_t(be32(data)) << 32) | be32(data + 4);
            // Only the signedness differs: eight bytes of 0xFF print as -1 for LONG64 and as
            // 18446744073709551615 for ULONG64.
            if (record.typeCode() == TickFieldType::LONG64) {
                stream << static_cast<std::int64_t>(value);
            }
            else {
                stream << value;
            }
        }
        break;
      case TickFieldType::RAW:
        if (record.fieldId() == k_TOPIC_CONTEXT_FIELD) {
            printRawRecord<protocol::TopicContext>(stream, "TopicContext", data, length);
        }
        else if (record.fieldId() == k_TOPIC_LIST_RECAP_FIELD) {
            printRawRecord<protocol::TopicListRecap>(stream, "TopicListRecap", data, length);
        }
        break;
      case TickFieldType::HP_TIME:
        // The cap keeps an unsigned length above the int range from turning negative in the cast.
        stream << " data: " << hpTimeNanoseconds(data, int(std::min<std::uint32_t>(length, 1u << 30)));
        break;
      case TickFieldType::IEEE_DECIMAL:
        stream << " data: ";
        if (fits(8)) {
            // The eight bytes are the decimal's own encoding, so they go into `d_value` as bits
            // and are not converted as a number.
            foundation::Decimal_Type64 value;
            value.d_value = (std::uint64_t(be32(data)) << 32) | be32(data + 4);
            stream << value;
        }
        break;
      case TickFieldType::DATETIME_TZ:
      case TickFieldType::COMPRESSED:
      case TickFieldType::ENCODED:
        stream << " data: TBD ";
        break;
      // Any other type prints nothing more; its id, type name and length are already on the line.
      default:
        break;
    }
}

// Prints one event in layers: the header values on a single line, the value and size for the
// classic formats, and then, for the self-describing and hybrid formats, the trailer flags and one
// line per field.
void printEvent(std::ostream& stream, EventHeader header)
{
    const int format = header.formatCode();
    const unsigned char* event = header.data();
    const std::uint32_t length = header.eventLength();
    stream << "     format: " << eventFormatName(format) << " eventId: " << header.eventId()
           << " streamID: " << std::hex << header.streamId() << std::dec
           << " extended2: " << (header.hasExtension() ? 1 : 0)
           << " traceFlag: " << (header.traceFlag() ? 1 : 0);
    if (header.hasExtension()) {
        const std::uint32_t descriptor = header.extensionDescriptor();
        // The subtype is bits 8-9 and the initpaint type bits 10-11 of the descriptor: 0x0600
        // gives subtype 2 and initpaint type 1.
        stream << " eventSubType: " << ((descriptor >> 8) & 3)
               << " initpaintType: " << ((descriptor >> 10) & 3);
    }
    // Each caption prints for every event, with a dash when the event lacks that word, so the
    // lines keep the same columns.
    const struct {
        const char* d_caption;
        int d_bit;
    } words[] = {{" seqno: ", EventHeader::e_SEQNO},
                 {" publisherId: ", EventHeader::e_PUBLISHER_ID},
                 {" dataSourceId: ", EventHeader::e_DATA_SOURCE_ID},
                 {" groupId: ", EventHeader::e_GROUP_ID}};
    for (const auto& word : words) {
        stream << word.d_caption;
        if (const unsigned char* value = header.extensionWord(word.d_bit)) {
            stream << be32(value);
        }
        else {
            stream << '-';
        }
    }
    stream << " eventTime: " << header.eventTime() << " eventLength: " << length;
    const std::uint32_t fixed = std::uint32_t(header.fixedHeaderSize());
    // The classic body after the fixed header is a 4-byte float and a 4-byte size, hence 8 bytes;
    // the 64-bit formats have an 8-byte double and a 4-byte size, hence 12. An event too short for
    // its body prints neither value.
    if ((format == EventFormat::CLASSIC || format == EventFormat::CLASSIC_HYBRID) && length >= fixed + 8) {
        stream << " value: " << bigEndianFloat(event + fixed) << " size: " << be32(event + fixed + 4);
    }
    else if ((format == EventFormat::CLASSIC64 || format == EventFormat::CLASSIC64_HYBRID) &&
             length >= fixed + 12) {
        const std::uint64_t bits = (std::uint64_t(be32(event + fixed)) << 32) | be32(event + fixed + 4);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        stream << " value: " << value << " size: " << be32(event + fixed + 8);
    }
    if (format == EventFormat::SELF_DESCRIBING || format == EventFormat::CLASSIC_HYBRID ||
        format == EventFormat::CLASSIC64_HYBRID) {
        stream << '\n';
        // The flags are the last 8 bytes of the event. Requiring the header words plus 8 bytes
        // means that these reads cannot reach back into the header: with 6 words the event needs
        // at least 32 bytes.
        if (header.hasTrailer() && length >= std::uint32_t(header.numWords()) * 4 + 8) {
            stream << "         short flags: " << be32(event + length - 8) << '\n'
                   << "         long  flags: " << be32(event + length - 4) << '\n';
        }
        EventFieldIterator fields(header);
        while (fields.next()) {
            const FieldRecord record = fields.current();
            stream << "         fieldId: " << record.fieldId()
                   << " datatype: " << tickFieldTypeName(record.typeCode())
                   << " datalength: " << record.dataLength();
            printFieldData(stream, record);
            stream << '\n';
        }
    }
    stream << '\n';
}

void printEvents(std::ostream& stream, const foundation::Blob& payload)
{
    SubscriptionDataMsgIterator events(payload);
    stream << " numEvents: " << events.numEvents() << '\n';
    for (;;) {
        // Each step function matches one payload layout. The compacted form is tested first, so it
        // takes precedence over the test for a single buffer.
        const bool more = events.isCompacted() ? events.nextCompactedEvent()
                          : events.isOneBuffer() ? events.nextEvent()
                                                 : events.nextBlobEvent();
        if (!more) {
            break;
        }
        printEvent(stream, events.header());
    }
}

// Works for any record type that `MessageUtil::printPayload` accepts; the object exists only for
// this call.
template <class T>
void printAs(std::ostream& stream, const MessageProlog& prolog, const foundation::Blob& payload)
{
    T object;
    MessageUtil::printPayload(&object, stream, prolog, payload);
}

// Maps the message type to the record type that can decode it. Types 1213 and 965 carry no single
// record and go to their own walkers; a type without a case here prints only the notice, after its
// hex dump.
void printContents(std::ostream& stream, const MessageProlog& prolog,
                   const foundation::Blob& payload)
{
    namespace p = protocol;
    switch (prolog.messageType()) {
      case 1206: printAs<p::ResolveRequest>(stream, prolog, payload); break;
      case 1207: printAs<p::ResolveResponse>(stream, prolog, payload); break;
      case 1208: printAs<p::SubscriptionRequest>(stream, prolog, payload); break;
      case 1209: printAs<p::SubscriptionResponse>(stream, prolog, payload); break;
      case 1210: printAs<p::DesubscriptionRequest>(stream, prolog, payload); break;
      case 1211: printAs<p::DesubscriptionResponse>(stream, prolog, payload); break;
      case 1212: printAs<p::SubscriptionLost>(stream, prolog, payload); break;
      case 1216: printAs<p::ResubscriptionRequest>(stream, prolog, payload); break;
      case 1217: printAs<p::ResubscriptionResponse>(stream, prolog, payload); break;
      case 1218: printAs<p::RegistrationRequest>(stream, prolog, payload); break;
      case 1219: printAs<p::RegistrationResponse>(stream, prolog, payload); break;
      case 1220: printAs<p::DeregistrationRequest>(stream, prolog, payload); break;
      case 1221: printAs<p::DeregistrationResponse>(stream, prolog, payload); break;
      case 1222: printAs<p::ServiceStateChange>(stream, prolog, payload); break;
      case 1223: printAs<p::RerouteIndication>(stream, prolog, payload); break;
      case 1224: printAs<p::LoadIndication>(stream, prolog, payload); break;
      case 1252: printAs<p::ServiceCodeStateIndication>(stream, prolog, payload); break;
      case 1273: printAs<p::SubServiceCodeStatus>(stream, prolog, payload); break;
      case 1284: printAs<p::ResolutionRequest>(stream, prolog, payload); break;
      case 1285: printAs<p::ResolutionResponse>(stream, prolog, payload); break;
      case 1286: printAs<p::RouteRequest>(stream, prolog, payload); break;
      case 1287: printAs<p::RouteResponse>(stream, prolog, payload); break;
      case 1288: printAs<p::ResolveAndRouteRequest>(stream, prolog, payload); break;
      case 1289: printAs<p::ResolveAndRouteResponse>(stream, prolog, payload); break;
      case 1290: printAs<p::OpenRequest>(stream, prolog, payload); break;
      case 1291: printAs<p::OpenResponse>(stream, prolog, payload); break;
      case 1292: printAs<p::Close>(stream, prolog, payload); break;
      case k_SUBSCRIPTION_DATA:
        printEvents(stream, payload);
        stream << '\n';
        break;
      case k_LEGACY_TICK_DATA:
        printTicks(stream, payload);
        stream << '\n';
        break;
      default: stream << "TBD: add message to MessageUtil::MessageHexDumper\n"; break;
    }
}

}  // namespace
}  // namespace message_hex_dumper_detail

std::ostream& MessageUtil::MessageHexDumper::print(std::ostream& stream) const
{
    using foundation::PrintUtil;
    using namespace message_hex_dumper_detail;
    // The smaller value keeps the dump inside the prolog's bytes when the header's word count
    // claims more: 6 words in a prolog of 20 bytes dump 20 bytes, not 24.
    const int headerBytes = std::min(d_prolog.headerNumWords() * 4, d_prolog.numBytes());
    stream << "\nheader dump:\n";
    PrintUtil::hexDump(stream, d_prolog.data(), std::size_t(headerBytes));
    stream << "\nheader contents:\n----------------\n";
    d_prolog.print(stream, 0, -1);

    stream << "\noptions dump:\n";
    for (OptionIterator it = d_prolog.begin(); it != d_prolog.endOptions(); ++it) {
        const int type = it.type();
        // Option values are counted in 4-byte words, so 3 words give 12 bytes.
        const int valueBytes = it.numWords() * 4;
        stream << "option: " << OptionType::toString(type) << '(' << type << ')'
               << " payloadLen: " << valueBytes << '\n';
        if (type == OptionType::PROTOCOL_OPTION_SRC_ADDR ||
            type == OptionType::PROTOCOL_OPTION_DEST_ADDR) {
            stream << "\n optionPayloadHexDump: \n";
        }
        // This option's value is replaced by asterisks; its type and length have already been
        // printed.
        if (type == k_ENCRYPTED_AUTH_INFO) {
            stream << "****";
        }
        else {
            PrintUtil::hexDump(stream, it.value(), std::size_t(valueBytes));
        }
        stream << '\n';
    }

    stream << "payload dump:\n";
    // This test must stay ahead of both the hex dump and the decoding, as either would reveal the
    // payload of a message with authentication options.
    if (carriesSecrets(d_prolog)) {
        stream << "payloadLen: " << d_payload.dataLength() << '\n' << '\n';
        return stream;
    }
    foundation::BlobUtil::hexDump(stream, d_payload, 0, d_payload.dataLength());
    stream << '\n';
    // The hex dump is written in either case; the flag governs only the decoded part.
    if (!d_printContents) {
        return stream;
    }
    stream << "payload contents:\n-----------------\n";
    printContents(stream, d_prolog, d_payload);
    return stream;
}

}  // namespace qvlink::api
