// Response events over payloads written apart from the library: the BER
// values by `openssl asn1parse -genconf`, the tabular header by Python's
// struct module. Encoding 2 decodes against the operation's response
// definition, encoding 3 against the type a header names in a dictionary
// that travels in the payload; selections pick the message's element; every
// failure yields no message and logs its own text once.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/constantimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/responseeventfixtures.h"

namespace qvlink::responseeventimplTest {
namespace {

namespace fixtures = testing_support::responseeventfixtures;

// The DER that `openssl asn1parse -genconf` makes of `config`.
std::string berOf(const std::string& config)
{
    // mkstemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qv_genconf_XXXXXX";
    const int fd = ::mkstemp(path);
    // This function returns a value, so the fatal ASSERT_ macros cannot be used here; a failure is
    // recorded and the function carries on.
    EXPECT_GE(fd, 0);
    ::close(fd);
    testing_support::writeWholeFile(path, config);
    const std::string out = std::string(path) + ".der";
    int status = -1;
    // -noout drops the printed parse listing, so the DER written to the -out file is the sole
    // product of the command.
    testing_support::runCommand("openssl asn1parse -genconf " + std::string(path) + " -out " +
                                    out + " -noout",
                                &status);
    EXPECT_EQ(0, status) << config;
    // The bytes must be read before both temporary files are unlinked.
    const std::string bytes = testing_support::readWholeFile(out);
    ::unlink(path);
    ::unlink(out.c_str());
    return bytes;
}

// A tabular header from Python's struct: byte 1 the header length, byte 4
// the schema format in its high bits, byte 5 the name length, then the
// name and padding up to the header length.
std::string tabularHeader(int headerLength, int schemaFormat, int nameLength,
                          const std::string& name)
{
    // For 12, 2, 5, "Quote" this gives 11 0C 22 33 25 05, the five letters and one zero: twelve
    // octets. The 'b' codes are signed, so -1 can be packed and goes out as FF. A header length
    // below 6 still produces the six fixed octets, because the body length is clamped at 0. The
    // name is pasted into a Python bytes literal, so it must hold no quote or backslash.
    const std::string hex = testing_support::runPython(
        "import struct, sys\n"
        "name = b'" + name + "'\n"
        "hl = " + std::to_string(headerLength) + "\n"
        "head = struct.pack('>bbbbBb', 0x11, hl, 0x22, 0x33, (" + std::to_string(schemaFormat) +
        " << 4) | 0x5, " + std::to_string(nameLength) + ")\n"
        "body = (name + b'\\x00' * 128)[:max(hl - 6, 0)]\n"
        "sys.stdout.write((head + body).hex())\n");
    std::string bytes;
    // Each step takes two hex digits, and the bound i + 1 < size keeps a stray last character from
    // being read as half a pair. The text form also carries zero octets through the script's
    // output unharmed.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A Quote with every kind of member and one member nobody knows.
const char k_QUOTE_CONFIG[] = R"(asn1 = SEQUENCE:quote
[quote]
ticker = IMPLICIT:0,UTF8:IBM US
bid = IMPLICIT:1,FORMAT:HEX,OCTETSTRING:80FF03
sizes = IMPLICIT:2C,SEQUENCE:sizes
when = IMPLICIT:3,VISIBLESTRING:2021-03-04T05:06:07.008+01:00
source = IMPLICIT:4,INTEGER:1
legs = IMPLICIT:5C,SEQUENCE:legs
side = IMPLICIT:6C,SEQUENCE:side
extra = IMPLICIT:9,UTF8:nobody knows me
[sizes]
a = INTEGER:10
b = INTEGER:20
c = INTEGER:-5
[legs]
near = SEQUENCE:near
far = SEQUENCE:far
[near]
name = IMPLICIT:0,UTF8:near
qty = IMPLICIT:1,INTEGER:5000000000
[far]
name = IMPLICIT:0,UTF8:far
[side]
wrapper = IMPLICIT:0C,SEQUENCE:selection
[selection]
sell = IMPLICIT:1,UTF8:all
)";

// Builds events over one service and one buffer factory. Tests create it before any event or
// message, so it is destroyed after them. That matters because blobs are made through a pointer to
// d_factory.
struct Fixture {
    foundation::PooledBlobBufferFactory d_factory{7};  // small: values span buffers
    std::shared_ptr<ServiceImpl> d_service = fixtures::serviceOf();

    // ASSERT_ macros do not compile in a constructor, hence the non-fatal check.
    Fixture() { EXPECT_NE(nullptr, d_service); }

    std::shared_ptr<ResponseEventImpl> event(int encoding, const std::string& payload,
                                             const char* operation, int eventType = 5,
                                             const CorrelationId& id = CorrelationId(7),
                                             std::optional<RequestGuid> requestId = {})
    {
        // The default correlation id 7 is part of what the tests expect: it is read back from the
        // message and appears as value=7 in the log text of the failure cases.
        return std::make_shared<ResponseEventImpl>(
            encoding, fixtures::blobOf(payload, &d_factory), id, eventType, d_service,
            d_service->findOperation(std::string_view(operation)), requestId);
    }
};

// Copies by data and length, so a zero octet would not cut the text short. The element must hold a
// string at the index, since the pointer is dereferenced unchecked.
std::string text(FieldImpl* element, std::uint32_t index = 0)
{
    const FieldImpl::String* value = element->stringValueAt(index);
    return std::string(value->data(), value->size());
}

// A name with no element gives null, and the cast keeps it null; expectQuote uses that to show
// that a member is absent.
FieldImpl* child(FieldImpl* element, const char* name)
{
    return static_cast<FieldImpl*>(element->findElement(Name(name)));
}

// Every member of a decoded Quote, read through the element's storage.
void expectQuote(FieldImpl* quote)
{
    // ASSERT_ leaves just this helper, not the calling test, so callers that go on to use the
    // message check it for themselves first.
    ASSERT_NE(nullptr, quote);
    EXPECT_TRUE(quote->isReadOnly());
    EXPECT_EQ(7u, quote->numElements());  // "extra" skipped
    EXPECT_EQ("IBM US", text(child(quote, "ticker")));
    // The octets 80 FF 03 are a binary BER REAL: base 2, exponent FF = -1, mantissa 3, so 3 * 2^-1
    // = 1.5, which a double holds exactly and EXPECT_EQ can compare.
    EXPECT_EQ(1.5, *child(quote, "bid")->float64ValueAt(0));
    FieldImpl* sizes = child(quote, "sizes");
    ASSERT_EQ(3u, sizes->numValues());
    EXPECT_EQ(10, *sizes->int32ValueAt(0));
    EXPECT_EQ(20, *sizes->int32ValueAt(1));
    EXPECT_EQ(-5, *sizes->int32ValueAt(2));
    const HighPrecisionDatetime& when = *child(quote, "when")->datetimeValueAt(0);
    // All parts are present: date bits 0x07, offset bit 0x08 and time bits 0xF0 add up to 0xFF.
    // The Stamp cases further down show the same bits separately.
    EXPECT_EQ(0xFF, when.datetime.parts);
    EXPECT_EQ(2021, when.datetime.year);
    EXPECT_EQ(3, when.datetime.month);
    EXPECT_EQ(4, when.datetime.day);
    EXPECT_EQ(5, when.datetime.hours);
    EXPECT_EQ(7, when.datetime.seconds);
    EXPECT_EQ(8, when.datetime.milliseconds);
    // Offsets are in minutes, so +01:00 is 60. The hour above stays 5, which shows that the local
    // time is kept and not shifted to UTC.
    EXPECT_EQ(60, when.datetime.offset);
    EXPECT_EQ(1, child(quote, "source")->enumerationInt());
    FieldImpl* legs = child(quote, "legs");
    ASSERT_EQ(2u, legs->numValues());
    EXPECT_EQ("near", text(child(legs->childAt(0), "name")));
    // 5000000000 does not fit in 32 bits, so a decoder that narrowed the value would be caught
    // here.
    EXPECT_EQ(5000000000, *child(legs->childAt(0), "qty")->int64ValueAt(0));
    EXPECT_EQ("far", text(child(legs->childAt(1), "name")));
    // The second leg carries no qty. An absent member is looked up as null and not as an element
    // with a zero or default value.
    EXPECT_EQ(nullptr, child(legs->childAt(1), "qty"));
    IElement* side = nullptr;
    // In the payload the selection sits one level deeper, inside a constructed tag 0. That wrapper
    // does not show in the tree: the choice leads straight to "sell".
    ASSERT_EQ(0, child(quote, "side")->getChoice(&side));
    EXPECT_EQ(Name("sell"), side->definition()->name());
    EXPECT_EQ("all", text(static_cast<FieldImpl*>(side)));
}

TEST(ResponseEventImplTest, EncodingTwoYieldsOneReadOnlyMessageOfTheResponseDefinition)
{
    Fixture fixture;
    const std::string payload = berOf(k_QUOTE_CONFIG);
    // One id serves both rounds of the loop, and each message must give back its text unchanged.
    const RequestGuid guid;
    // Both event types must take the same decoding path and be reported back as given.
    for (int eventType : {5, 6}) {
        std::shared_ptr<ResponseEventImpl> event =
            fixture.event(2, payload, "Get", eventType, CorrelationId(7), guid);
        EXPECT_EQ(eventType, event->eventType());
        EXPECT_FALSE(event->isInternal());

        std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        std::shared_ptr<MessageImpl> message = iterator->next();
        ASSERT_NE(nullptr, message);
        EXPECT_EQ(nullptr, iterator->next());
        // Asking again after the end must keep giving null, not restart the decoding or yield the
        // message twice.
        EXPECT_EQ(nullptr, iterator->next());

        ASSERT_EQ(1u, message->numCorrelationIds());
        EXPECT_EQ(CorrelationId(7), message->correlationId(0));
        EXPECT_EQ(guid.text(), message->requestId());
        EXPECT_EQ(fixture.d_service, message->service());
        EXPECT_FALSE(message->timeReceived());
        EXPECT_EQ(Name("Quote"), message->messageType());
        expectQuote(message->fieldImpl().get());

        // A second iterator decodes again into a tree of its own; the
        // first message outlives its iterator and its event.
        std::shared_ptr<MessageImpl> again = event->createMessageIterator()->next();
        ASSERT_NE(nullptr, again);
        // Compares the pointers, not the contents: equal trees at different addresses prove that
        // the iterators share no element.
        EXPECT_NE(message->fieldImpl(), again->fieldImpl());
        iterator.reset();
        event.reset();
        expectQuote(message->fieldImpl().get());
    }
}

TEST(ResponseEventImplTest, EncodingThreeDecodesTheNamedTypeOfItsOwnDictionary)
{
    Fixture fixture;
    // The three pieces follow each other without separators, so the header length of 12 (6 fixed
    // octets, 5 for the name, 1 of padding) must be exact for the dictionary to be found.
    const std::string payload = tabularHeader(12, 2, 5, "Quote") + fixtures::dictionaryBytes() +
                                berOf(k_QUOTE_CONFIG);
    // "Blind" has no response definition: the payload needs none.
    std::shared_ptr<MessageImpl> message =
        fixture.event(3, payload, "Blind")->createMessageIterator()->next();
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(Name("Quote"), message->messageType());
    // The type comes from the dictionary in the payload, yet the message still reports the service
    // that the event was made with.
    EXPECT_EQ(fixture.d_service, message->service());
    // A weak pointer watches the element without owning it. The event and its iterator were
    // temporaries and are gone by now, so the message is what keeps the tree alive.
    std::weak_ptr<FieldImpl> root = message->fieldImpl();
    expectQuote(message->fieldImpl().get());

    // The dictionary lives as long as the message's element.
    message.reset();
    // Had the element and the dictionary owned each other, the cycle would keep the element alive
    // and this would fail.
    EXPECT_TRUE(root.expired());
}

TEST(ResponseEventImplTest, SelectionsPickTheRootsOneElement)
{
    Fixture fixture;
    // Copied into a std::string so that find and substr can drop the first line. What is left
    // begins at the [quote] section, and a new root that refers to it goes in front.
    const std::string quote = k_QUOTE_CONFIG;
    // Reply holding only its "quote": the config's root becomes a member.
    const std::string replyWithQuote =
        "asn1 = SEQUENCE:reply\n[reply]\nq = IMPLICIT:0C,SEQUENCE:quote\n" +
        quote.substr(quote.find('['));
    std::shared_ptr<MessageImpl> message =
        fixture.event(2, berOf(replyWithQuote), "Pick")->createMessageIterator()->next();
    ASSERT_NE(nullptr, message);
    // The message is named after the selected element, "quote", and not after its type, "Quote",
    // which is the name the other tests see.
    EXPECT_EQ(Name("quote"), message->messageType());
    expectQuote(message->fieldImpl().get());

    // Tag 1 selects "failure", a plain string, so a message's root element need not be a sequence.
    message = fixture
                  .event(2, berOf("asn1 = SEQUENCE:r\n[r]\nf = IMPLICIT:1,UTF8:no luck\n"),
                         "Pick")
                  ->createMessageIterator()
                  ->next();
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(Name("failure"), message->messageType());
    EXPECT_EQ("no luck", text(message->fieldImpl().get()));
}

// Dates and times keep only their own parts, and the offset part only for
// an offset that is not zero; with skipping turned off an unknown member
// fails the value.
TEST(ResponseEventImplTest, ElementTreesReadDatesTimesAndRefuseUnknownMembersOnRequest)
{
    Fixture fixture;
    // The definition below receives a raw pointer to this type, so the shared pointer is held for
    // the whole test.
    const std::shared_ptr<SchemaTypeDefImpl> stamp =
        fixture.d_service->dataDictionary()->find(Name("Stamp"));
    ASSERT_NE(nullptr, stamp);
    const SchemaFieldDefImpl definition(Name("Stamp"), 0, 0, stamp.get(), "", 1, 1, 0, false,
                                        nullptr, nullptr);
    // Parts are bit masks: 0x07 is a date, 0xF0 a time, and 0x08 is added when an offset is
    // recorded, giving 0x0F and 0xF8. Offsets are signed minutes: -02:30 is -(2 * 60 + 30) = -150.
    // By length, the plain date has 10 octets and the others 16; the times have 12, 18 and, with
    // "Z", 13.
    const struct {
        const char* day;
        const char* at;
        std::uint8_t dayParts;
        std::uint8_t atParts;
        int dayOffset;
        int atOffset;
    } k_CASES[] = {
        {"2021-03-04", "05:06:07.008", 0x07, 0xF0, 0, 0},
        {"2021-03-04-02:30", "05:06:07.008+01:00", 0x0F, 0xF8, -150, 60},
        // The form is chosen by length: a date of 11 octets or more carries
        // an offset (the offset part is set even for +00:00); a time of 7
        // to 15 octets is read without one (a "Z" moves nothing).
        {"2021-03-04+00:00", "05:06:07.008Z", 0x0F, 0xF0, 0, 0},
    };
    for (const auto& entry : k_CASES) {
        const std::string bytes =
            berOf(std::string("asn1 = SEQUENCE:s\n[s]\nd = IMPLICIT:0,VISIBLESTRING:") +
                  entry.day + "\na = IMPLICIT:1,VISIBLESTRING:" + entry.at + "\n");
        // A fresh root for each case, so that no part or offset left by the previous value can
        // satisfy the checks.
        FieldImpl root(&definition, true);
        foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
        foundation::BerDecoder decoder;
        ASSERT_EQ(0, decoder.decode(&in, &root)) << decoder.loggedMessages();
        const ApiDatetime& day = child(&root, "day")->datetimeValueAt(0)->datetime;
        EXPECT_EQ(entry.dayParts, day.parts) << entry.day;
        EXPECT_EQ(entry.dayOffset, day.offset) << entry.day;
        // The day stays 4 with an offset of -150 too: the offset is stored beside the date and not
        // applied to it.
        EXPECT_EQ(4, day.day) << entry.day;
        const HighPrecisionDatetime& at = *child(&root, "at")->datetimeValueAt(0);
        EXPECT_EQ(entry.atParts, at.datetime.parts) << entry.at;
        EXPECT_EQ(entry.atOffset, at.datetime.offset) << entry.at;
        EXPECT_EQ(8, at.datetime.milliseconds) << entry.at;
        EXPECT_EQ(0u, at.picoseconds) << entry.at;
    }

    // Stamp's members use tags 0 and 1, so tag 7 matches neither.
    const std::string unknown = berOf("asn1 = SEQUENCE:s\n[s]\nx = IMPLICIT:7,UTF8:x\n");
    FieldImpl root(&definition, true);
    foundation::BerDecoderOptions strict;
    // The Quote tests rely on the opposite behaviour, where "extra" is passed over and decoding
    // still succeeds.
    strict.setSkipUnknownElements(false);
    foundation::BerDecoder decoder(&strict);
    foundation::FixedMemInStreamBuf in(unknown.data(), unknown.size());
    EXPECT_NE(0, decoder.decode(&in, &root));
    EXPECT_THAT(std::string(decoder.loggedMessages()),
                ::testing::StartsWith("ERROR: Unknown element (skipping is disabled)\n"));
}

// What each refused payload logs (one ERROR record, or none) under
// "qvlink.responseelementimpl"; none yields a message.
TEST(ResponseEventImplTest, EachFailureYieldsNoMessageAndLogsItsText)
{
    // The capture is declared ahead of the fixture, so it is in place before any event is made and
    // is destroyed last.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Fixture fixture;
        const std::string dictionary = fixtures::dictionaryBytes();
        const std::string quote = berOf(k_QUOTE_CONFIG);
        // Tag 2 is an element of Reply that "Pick" does not select, so this payload decodes but
        // finds no selection.
        const std::string other = berOf("asn1 = SEQUENCE:r\n[r]\no = IMPLICIT:2,UTF8:x\n");
        // Here tag 1 alone would be a valid selection, but a second element beside it means no
        // message, and this case is refused without a log record.
        const std::string two = berOf(
            "asn1 = SEQUENCE:r\n[r]\nf = IMPLICIT:1,UTF8:x\no = IMPLICIT:2,UTF8:y\n");
        // Tag 1 of a Quote is "bid", and the single letter x is not a REAL that the decoder
        // accepts.
        const std::string badValue = berOf("asn1 = SEQUENCE:q\n[q]\nb = IMPLICIT:1,UTF8:x\n");
        // The header cases probe each bound: five octets fall short of the fixed six; a length of
        // 5 or -1 is below six; nine octets remain where twelve are declared; a name of 7 does not
        // fit in the 12 - 6 = 6 octets after the fixed part. "Quota" is well formed but absent
        // from the dictionary, which gives no message and no record.
        const struct {
            const char* name;
            int encoding;
            // The five-octet payload is built with an explicit length, because its first octet is
            // zero and would otherwise end the string at once.
            std::string payload;
            const char* operation;
            std::string logged;  // "" for no record
        } k_CASES[] = {
            {"no response definition", 2, quote, "Blind",
             "ERROR Unable to decode the message. Response for the request not defined in the "
             "schema. { CorrelationId=[ valueType=INT classId=0 value=7 ] } "},
            {"encoding 1", 1, quote, "Get", ""},
            {"encoding 4", 4, quote, "Get", ""},
            {"five bytes", 3, std::string("\x00\x06\x00\x00\x20", 5), "Get",
             "ERROR Failed to read tabular record header"},
            {"header length 5", 3, tabularHeader(5, 2, 0, "") + dictionary + quote, "Get",
             "ERROR Invalid tabular data header."},
            {"header length -1", 3, tabularHeader(-1, 2, 0, "") + dictionary, "Get",
             "ERROR Invalid tabular data header."},
            {"truncated header", 3, tabularHeader(12, 2, 5, "Quote").substr(0, 9), "Get",
             "ERROR Invalid tabular data header."},
            {"name length -1", 3, tabularHeader(12, 2, -1, "Quote") + dictionary + quote, "Get",
             "ERROR Invalid tabular data header."},
            {"name beyond the header", 3, tabularHeader(12, 2, 7, "Quote") + dictionary + quote,
             "Get", "ERROR Invalid tabular data header."},
            {"schema format 1", 3, tabularHeader(12, 1, 5, "Quote") + dictionary + quote, "Get",
             "ERROR Unsupported schema format 1"},
            {"bad dictionary", 3, tabularHeader(12, 2, 5, "Quote") + "\x30\x03\x02", "Get",
             "ERROR Failed to parse dictionary"},
            {"type not in the dictionary", 3,
             tabularHeader(12, 2, 5, "Quota") + dictionary + quote, "Get", ""},
            {"no selection", 2, other, "Pick", "ERROR Response does not match any selection."},
            {"two elements", 2, two, "Pick", ""},
        };
        for (const auto& entry : k_CASES) {
            // Records pile up in the capture, so it is emptied to leave this case's own for the
            // comparison.
            capture.observer().clear();
            std::shared_ptr<ResponseEventImpl> event =
                fixture.event(entry.encoding, entry.payload, entry.operation);
            std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
            EXPECT_EQ(nullptr, iterator->next()) << entry.name;
            // The second call also guards the log: a retry that failed again would add a second
            // record and break the comparison below.
            EXPECT_EQ(nullptr, iterator->next()) << entry.name;
            const std::vector<std::string> expected =
                entry.logged.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{entry.logged};
            // Comparing whole vectors checks the number of records as well as their text, so an
            // extra record fails the case just as a missing one does.
            EXPECT_EQ(expected, capture.observer().namedMessagesOf("qvlink.responseelementimpl"))
                << entry.name;
        }

        // A value the decoder refuses: its messages and result code.
        capture.observer().clear();
        EXPECT_EQ(nullptr, fixture.event(2, badValue, "Get")->createMessageIterator()->next());
        const std::vector<std::string> logged =
            capture.observer().namedMessagesOf("qvlink.responseelementimpl");
        ASSERT_EQ(1u, logged.size());
        // The text between the known start and end comes from the decoder, so the record is
        // matched in pieces: the first message, the member that failed, and the result code.
        EXPECT_THAT(logged[0], ::testing::StartsWith(
                                   "ERROR BER decoder failed, loggedMessages: ERROR: Error "
                                   "reading value for simple type\n"));
        EXPECT_THAT(logged[0], ::testing::HasSubstr(" name=bid\n"));
        EXPECT_THAT(logged[0], ::testing::EndsWith(" { ResultCode=-1 } "));
    });
}

}  // namespace
}  // namespace qvlink::responseeventimplTest
