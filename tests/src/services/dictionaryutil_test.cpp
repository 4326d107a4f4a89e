// The dictionary utility over small service definitions sent through BER
// (each fixture read to its end by openssl asn1parse) and over the
// realistic definition of "//zelqor/mktdata": the result codes with the
// list each leaves behind, the passes that register a schema's types with
// their log texts, occurrences judged by glibc's strtol, element ids,
// versions, publisher types, default service ids, operations, events and
// the secure log.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/securelogoptions.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/common/name.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"
#include "testing/asn1parse.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::dictionaryutilTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log category by which the helpers below pick the utility's records out of the shared recorder.
// Records of other categories, such as qvlink.ServiceImpl, never show in their results and must be
// looked for in logs() directly.
constexpr const char k_CATEGORY[] = "qvlink.dictionaryutil";

// One logger manager for the whole test program (whose tests are all
// here), recording every record from TRACE up.
testing_support::LogRecordingObserver& logs()
{
    // Created on the first call and never deleted, so the capture still exists while other static
    // objects are destroyed at exit. All tests share it and its records pile up until clear() is
    // called, so a test that compares whole lists of lines has to clear it right before the call
    // it judges.
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

// The records of the utility as "SEVERITY message", in order.
std::vector<std::string> utilityLines()
{
    return logs().namedMessagesOf(k_CATEGORY);
}

// Only its ERROR records.
std::vector<std::string> utilityErrorLines()
{
    std::vector<std::string> lines;
    for (const std::string& line : utilityLines()) {
        // A reverse search that starts at position 0 can match at index 0 alone, so this is a
        // prefix test. A WARN record that merely quotes the word ERROR in its text is not taken.
        if (line.rfind("ERROR ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The BER of a definition or a schema.
template <class RECORD>
std::string berOf(const RECORD& record)
{
    std::stringbuf out;
    foundation::BerEncoder encoder;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand in
    // a function that returns a string. A failed encode is thus reported with the encoder's
    // messages, and the caller still gets whatever bytes were written.
    EXPECT_EQ(0, encoder.encode(&out, record)) << encoder.loggedMessages();
    return out.str();
}

// Hands back the result code of loadServices unchanged, so tests can tell 1 (bytes that do not
// decode) from 2 (types that do not register) and from the negative codes of single services. The
// empty default function means that nobody supplies service ids; a service without an id of its
// own then ends up with 0.
int loadBer(ServiceList* list, const std::string& bytes,
            const DictionaryUtil::DefaultServiceIdFunction& defaultServiceId = {},
            foundation::Allocator* allocator = nullptr)
{
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    return DictionaryUtil::loadServices(list, &in, defaultServiceId, allocator);
}

// Sends `definition` through BER into `*list`.
int load(ServiceList* list, const sd::ServiceDefinition& definition,
         const DictionaryUtil::DefaultServiceIdFunction& defaultServiceId = {})
{
    // What the utility sees is the definition after a round trip through the encoder and decoder,
    // not the object built by the test. Values that BER would shorten need the overload of
    // loadServices that takes the definition itself, as ConstantsOfEveryKind does.
    return loadBer(list, berOf(definition), defaultServiceId);
}

// ---- Fixtures ----

void setText(api::Optional<api::String>* optional, const char* text)
{
    samples::setText(optional, text);
}

// A definition whose schema holds the sequence types Quote {price Float64}
// and Status {reason String} and the choice types Request {quote Quote,
// status Status} and Reply {ok Boolean, failure String}; no services.
sd::ServiceDefinition baseDefinition()
{
    sd::ServiceDefinition definition;
    definition.name() = "fixture-definitions";
    definition.version() = "2.5";
    sd::Schema& schema = definition.schema();
    // The order of these additions matters to the tests: sequenceType()[0].element()[0] must stay
    // the element price, since several of them spoil its minOccurs or maxOccurs and expect "price"
    // in the log text. The number of types matters too, because
    // LoadSchemaRegistersTypesOrReportsFour counts exactly four beyond the built-in ones.
    samples::addSimpleSequence(&schema, "Quote", "price", "Float64");
    samples::addSimpleSequence(&schema, "Status", "reason", "String");
    sd::ChoiceType& request = schema.choiceType().emplace_back();
    request.name() = "Request";
    samples::addElement(&request.element(), "quote", "Quote");
    samples::addElement(&request.element(), "status", "Status");
    sd::ChoiceType& reply = schema.choiceType().emplace_back();
    reply.name() = "Reply";
    samples::addElement(&reply.element(), "ok", "Boolean");
    samples::addElement(&reply.element(), "failure", "String");
    return definition;
}

// The reference returned points into the definition's own list. The callers here are done with it
// before they add another service, which keeps them correct even if the list moves its elements
// when it grows.
sd::Service& addService(sd::ServiceDefinition* definition, const char* name)
{
    sd::Service& service = definition->service().emplace_back();
    service.name() = name;
    setText(&service.version(), "1.0");
    // The size is read after the new service was appended, so the ids count from 1: the first
    // service gets 1, the second 2. Tests about ids overwrite or reset this value afterwards.
    service.defaultServiceId().makeValue(int(definition->service().size()));
    return service;
}

// A null selection or response leaves the optional field absent, which is not the same as an empty
// text: without a response the utility does not look at response selections at all. Response
// selections have no parameter here; the caller adds them through the returned reference.
sd::Operation& addOperation(sd::Service* service, const char* name, const char* request,
                            const char* selection = nullptr, const char* response = nullptr)
{
    sd::Operation& operation = service->operation().emplace_back();
    operation.name() = name;
    operation.request() = request;
    if (selection) {
        setText(&operation.requestSelection(), selection);
    }
    if (response) {
        setText(&operation.response(), response);
    }
    return operation;
}

// The order of the ids counts, because the first one becomes the id of the event definition:
// {9999, 3} gives 9999. An empty list is allowed and gives the definition the id 0.
sd::Event& addEvent(sd::Service* service, const char* name, const char* type,
                    std::vector<std::int64_t> ids)
{
    sd::Event& event = service->event().emplace_back();
    event.name() = name;
    event.eventType() = type;
    for (std::int64_t id : ids) {
        event.eventId().push_back(id);
    }
    return event;
}

// The base definition with the services "//fix/one" (an operation Query on
// Request/quote answered by Reply/ok, and the event Quote of id 1) and
// "//fix/two" (the event Status).
sd::ServiceDefinition twoServices()
{
    sd::ServiceDefinition definition = baseDefinition();
    sd::Service& one = addService(&definition, "//fix/one");
    // The selection "ok" is an element of Reply, so this operation loads cleanly. Rows that want a
    // failure add a second operation or event next to this one and leave it as it is, except that
    // the name Query is reused on purpose to provoke a duplicate.
    addOperation(&one, "Query", "Request", "quote", "Reply").responseSelection().emplace_back("ok");
    addEvent(&one, "Quote", "Quote", {1});
    addEvent(&addService(&definition, "//fix/two"), "Status", "Status", {2});
    return definition;
}

// The golden definition of "//zelqor/mktdata".
sd::ServiceDefinition marketData()
{
    sd::ServiceDefinition definition;
    definition.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
    definition.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
    samples::buildMarketData(&definition.service().emplace_back(), &definition.schema());
    return definition;
}

// A fixture with the result of its load and the services the list holds
// afterwards (by name, in order).
struct ResultRow {
    const char* d_what;
    // A function and not a finished definition, because two tests walk the rows and each call must
    // give a fresh, unspoiled definition.
    std::function<sd::ServiceDefinition()> d_build;
    // The code of loadServices. In these rows 0 is success, 2 a schema whose types do not
    // register, -1 a repeated service name, -2 a bad request, an unknown response type or a
    // repeated operation name, -3 a bad response selection and -4 an event that cannot be added.
    int d_result;
    std::vector<std::string> d_services;
    // May be empty although the load fails: a repeated service name and an unknown response type
    // are reported by the result code alone, with no ERROR record from the utility.
    std::vector<std::string> d_utilityLines;  // the ERROR records
};

// The lists left behind show how far a load gets. The service at fault stays in the list and the
// services after it are missing, so a fault in service()[0] leaves "//fix/one" alone, while the
// same kind of fault in service()[1] leaves both names. A service refused for its own name is not
// added at all.
std::vector<ResultRow> resultRows()
{
    return {
        {"no services", baseDefinition, 0, {}, {}},
        {"two services", twoServices, 0, {"//fix/one", "//fix/two"}, {}},
        {"names differing in case",
         [] {
             // Service names are compared without regard to case, so "//FIX/One" collides with
             // "//fix/one". The two services loaded before the collision stay.
             sd::ServiceDefinition definition = twoServices();
             addService(&definition, "//FIX/One");
             return definition;
         },
         -1,
         {"//fix/one", "//fix/two"},
         {}},
        {"request type unknown",
         [] {
             // No request selection is given here, so the expected log text ends right after the
             // blank that would come before it. That trailing blank is part of the comparison.
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[1], "Bad", "Unheard");
             return definition;
         },
         -2,
         {"//fix/one", "//fix/two"},
         {"ERROR Invalid request selection "}},
        {"request selection outside the request type",
         [] {
             // The name price does exist in the schema, but in Quote; Request holds quote and
             // status. The row therefore shows that a selection is looked up in the request type
             // of its operation and not among all element names.
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[0], "Bad", "Request", "price");
             return definition;
         },
         -2,
         {"//fix/one"},
         {"ERROR Invalid request selection price"}},
        {"response type unknown",
         [] {
             // The request Quote is valid and needs no selection, so the check gets past the
             // request and fails at the response. The code is still -2, the same as for a bad
             // request, but no ERROR record goes with it.
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[0], "Bad", "Quote", nullptr, "Unheard");
             return definition;
         },
         -2,
         {"//fix/one"},
         {}},
        {"response selection outside the response type",
         [] {
             // Reply holds ok and failure, not price. The type itself is known, which is what
             // separates this -3 from the -2 of the row above.
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[0], "Bad", "Quote", nullptr, "Reply")
                 .responseSelection()
                 .emplace_back("price");
             return definition;
         },
         -3,
         {"//fix/one"},
         {"ERROR Invalid response selection price"}},
        {"response selections without a response are not read",
         [] {
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[0], "Fine", "Quote")
                 .responseSelection()
                 .emplace_back("Unheard");
             return definition;
         },
         0,
         {"//fix/one", "//fix/two"},
         {}},
        {"two operations of one name",
         [] {
             // The new operation is valid in itself; only its name repeats the Query that
             // twoServices put into the same service.
             sd::ServiceDefinition definition = twoServices();
             addOperation(&definition.service()[0], "Query", "Quote");
             return definition;
         },
         -2,
         {"//fix/one"},
         {"ERROR Duplicate operation name Query"}},
        {"an event repeated",
         [] {
             // Quote is already an event of this service and Status is a known type, so the
             // repeated name is the one thing wrong. The -3 inside the log text is the code of the
             // inner step; the load as a whole answers -4.
             sd::ServiceDefinition definition = twoServices();
             addEvent(&definition.service()[0], "Quote", "Status", {});
             return definition;
         },
         -4,
         {"//fix/one"},
         {"ERROR fail to add event Quote of type Status : -3"}},
        {"an event of a type nobody named",
         [] {
             // This row and the next differ only in the event's type text. One that is in use
             // nowhere as a name gives -1 in the log, while price, which names an element but no
             // type, gives -2. Using this text as a name elsewhere in the program would put that
             // difference at risk.
             sd::ServiceDefinition definition = twoServices();
             addEvent(&definition.service()[1], "Odd", "NeverNamedAnywhere", {});
             return definition;
         },
         -4,
         {"//fix/one", "//fix/two"},
         {"ERROR fail to add event Odd of type NeverNamedAnywhere : -1"}},
        {"an event of a name that is no type",
         [] {
             sd::ServiceDefinition definition = twoServices();
             addEvent(&definition.service()[1], "Odd", "price", {});
             return definition;
         },
         -4,
         {"//fix/one", "//fix/two"},
         {"ERROR fail to add event Odd of type price : -2"}},
        {"an element whose maxOccurs is no number",
         [] {
             // The spoiled element is price of the type Quote. Types are registered before any
             // service is taken over, so this failure returns 2 and the list still holds the
             // service of the earlier load.
             sd::ServiceDefinition definition = twoServices();
             setText(&definition.schema().sequenceType()[0].element()[0].maxOccurs(), "ten");
             return definition;
         },
         2,
         {"//kept/service"},
         {"ERROR Fail to parse maxOccurs of price: ten"}},
    };
}

// The list of one earlier load, which failures that leave the list
// untouched must keep.
std::unique_ptr<ServiceList> earlierList()
{
    // The name "//kept/service" occurs in no row, so finding it after a load proves that the list
    // was left alone, and not finding it proves that the list was replaced.
    sd::ServiceDefinition definition = baseDefinition();
    addService(&definition, "//kept/service");
    auto list = std::make_unique<ServiceList>(nullptr);
    EXPECT_EQ(0, load(list.get(), definition));
    return list;
}

std::vector<std::string> serviceNames(const ServiceList& list)
{
    std::vector<std::string> names;
    for (const std::shared_ptr<ServiceImpl>& service : list.services()) {
        names.emplace_back(service->name().view());
    }
    return names;
}

class DictionaryUtilTest : public ::testing::Test {
  protected:
    // The recorder outlives each test, so without this the lines of one test would turn up in the
    // expectations of the next. Tests that first do some loading as preparation clear it once more
    // before the step they examine.
    void SetUp() override { logs().clear(); }
};

// ---- The fixtures themselves ----

TEST_F(DictionaryUtilTest, OpensslReadsEveryFixtureToItsEnd)
{
    std::vector<std::pair<std::string, std::string>> fixtures;
    for (const ResultRow& row : resultRows()) {
        fixtures.emplace_back(row.d_what, berOf(row.d_build()));
    }
    // The golden definition and its bare schema are checked as well, because other tests send
    // these two forms through the decoder.
    fixtures.emplace_back("golden", berOf(marketData()));
    fixtures.emplace_back("schema", berOf(marketData().schema()));

    for (const auto& [what, bytes] : fixtures) {
        // Starts at a value that counts as failure, so a call that never sets the status is not
        // mistaken for success.
        int status = -1;
        const std::string output = testing_support::opensslAsn1Parse(bytes, &status);
        EXPECT_EQ(0, status) << what << "\n" << output;
        EXPECT_EQ(std::string::npos, output.find("Error in encoding")) << what << "\n" << output;
        // The furthest end of an element is the end of the input.
        std::uint64_t end = 0;
        for (const auto& line : testing_support::asn1ParseLines(output, false)) {
            // An element of indefinite length is printed as "inf", which stoull would reject with
            // an exception. Counting its body as 0 loses nothing, since the elements inside it and
            // its end marker have lines of their own that reach further.
            const std::uint64_t body = line.length == "inf" ? 0 : std::stoull(line.length);
            // An element at offset 10 with a 2-byte header and 5 bytes of body ends at 17. The
            // largest such end must equal the number of bytes; a smaller value would mean bytes
            // that openssl did not read as part of an element.
            end = std::max(end, line.offset + line.headerLength + body);
        }
        EXPECT_EQ(bytes.size(), end) << what << "\n" << output;
    }
}

// ---- Results ----

TEST_F(DictionaryUtilTest, ResultsAndTheListLeftBehind)
{
    for (const ResultRow& row : resultRows()) {
        SCOPED_TRACE(row.d_what);
        std::unique_ptr<ServiceList> list = earlierList();
        // Holding the pointer keeps the earlier dictionary alive through the second load. If it
        // were freed, the new dictionary could be placed at the same address and the check for
        // inequality below would mean nothing.
        const std::shared_ptr<DataDictionaryImpl> earlierDictionary = list->dataDictionary();
        // Drops the records of the earlier load, which would otherwise mix with those of the row.
        logs().clear();
        EXPECT_EQ(row.d_result, load(list.get(), row.d_build()));
        EXPECT_EQ(row.d_services, serviceNames(*list));
        EXPECT_EQ(row.d_utilityLines, utilityErrorLines());
        // Among the rows, 2 is the one result that leaves the earlier dictionary in place. Success
        // and the negative codes alike install a new one, even where the load then stops at a
        // service.
        if (row.d_result == 2) {
            EXPECT_EQ(earlierDictionary, list->dataDictionary());
        }
        else {
            EXPECT_NE(earlierDictionary, list->dataDictionary());
            for (const std::shared_ptr<ServiceImpl>& service : list->services()) {
                // A list and its services must share one dictionary object, also after a load that
                // stopped half-way; otherwise types found through the list and through a service
                // would be different objects.
                EXPECT_EQ(list->dataDictionary(), service->dataDictionary());
            }
        }
    }
}

TEST_F(DictionaryUtilTest, ARepeatedEventIsAlsoReportedByTheService)
{
    sd::ServiceDefinition definition = twoServices();
    addEvent(&definition.service()[0], "Quote", "Status", {});
    ServiceList list(nullptr);
    EXPECT_EQ(-4, load(&list, definition));
    // Searches the whole recorder, because this record comes from the service's own category and
    // utilityErrorLines would skip it. The 64 is the level at which ERROR records are stored, as
    // the golden test shows with the refused Bytearray type.
    EXPECT_TRUE(logs().contains("qvlink.ServiceImpl|64|fail to add event Quote : 1"))
        << logs().namedText();
}

TEST_F(DictionaryUtilTest, BerThatDoesNotDecodeLeavesTheListAlone)
{
    const std::string whole = berOf(twoServices());
    // Half of a valid encoding: it starts correctly and then breaks off, so the decoder has to
    // notice the missing rest by itself.
    const std::string bytes = whole.substr(0, whole.size() / 2);
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    sd::ServiceDefinition scratch;
    foundation::BerDecoder decoder;
    // Decodes the same bytes once on its own to learn the result code and the messages, which the
    // utility is expected to repeat in its INFO record. The test thus does not depend on the
    // decoder's wording. The assertion below matters because, if the half decoded after all,
    // nothing after it would make sense.
    const int decoderResult = decoder.decode(&in, &scratch);
    ASSERT_NE(0, decoderResult);

    std::unique_ptr<ServiceList> list = earlierList();
    const std::shared_ptr<DataDictionaryImpl> earlierDictionary = list->dataDictionary();
    logs().clear();
    EXPECT_EQ(1, loadBer(list.get(), bytes));
    EXPECT_THAT(serviceNames(*list), ElementsAre("//kept/service"));
    EXPECT_EQ(earlierDictionary, list->dataDictionary());
    // Compares records of all severities and their order: first the INFO record with the decoder's
    // details, then the general ERROR record.
    EXPECT_THAT(utilityLines(),
                ElementsAre("INFO BER decoding of ServiceDefinition failed, loggedMessages: " +
                                std::string(decoder.loggedMessages()) +
                                " { ResultCode=" + std::to_string(decoderResult) + " } ",
                            "ERROR failed to stream in service definition"));
}

TEST_F(DictionaryUtilTest, LoadSchemaRegistersTypesOrReportsFour)
{
    DataDictionaryImpl dictionary;
    // Measured and not written down, so the checks below hold for whatever number of built-in
    // types a new dictionary starts with.
    const std::size_t builtIns = dictionary.types().size();
    const std::string bytes = berOf(baseDefinition().schema());
    foundation::FixedMemInStreamBuf in(bytes.data(), bytes.size());
    EXPECT_EQ(0, DictionaryUtil::loadSchema(&dictionary, &in));
    // The four are Quote, Status, Request and Reply of the base schema.
    EXPECT_EQ(builtIns + 4, dictionary.types().size());
    ASSERT_TRUE(dictionary.find(Name("Request")));
    EXPECT_EQ(DataType::CHOICE, dictionary.find(Name("Request"))->datatype());

    DataDictionaryImpl untouched;
    // Three missing bytes at the end are enough to make the decode fail with 4, which is distinct
    // from the -1 of a schema that decodes but holds a bad element.
    const std::string cut = bytes.substr(0, bytes.size() - 3);
    foundation::FixedMemInStreamBuf cutIn(cut.data(), cut.size());
    logs().clear();
    EXPECT_EQ(4, DictionaryUtil::loadSchema(&untouched, &cutIn));
    EXPECT_EQ(builtIns, untouched.types().size());
    const std::vector<std::string> lines = utilityLines();
    ASSERT_EQ(2u, lines.size());
    // Compares the beginning only, since the text after it comes from the decoder and may vary;
    // the next check finds the result code behind it.
    EXPECT_EQ(0u, lines[0].find("INFO BER decoding of Schema failed, loggedMessages: "));
    EXPECT_NE(std::string::npos, lines[0].find(" { ResultCode="));
    EXPECT_EQ("ERROR failed to stream in service definition", lines[1]);

    // A schema that decodes but does not register: registerTypes' -1.
    sd::Schema bad = baseDefinition().schema();
    setText(&bad.sequenceType()[0].element()[0].minOccurs(), "many");
    const std::string badBytes = berOf(bad);
    foundation::FixedMemInStreamBuf badIn(badBytes.data(), badBytes.size());
    logs().clear();
    // The same dictionary is used for both failures. That it still holds just the built-in types
    // afterwards shows that neither a failed decode nor a failed element leaves a type behind.
    EXPECT_EQ(-1, DictionaryUtil::loadSchema(&untouched, &badIn));
    EXPECT_THAT(utilityLines(), ElementsAre("ERROR Fail to parse minOccurs of price: many"));
    EXPECT_EQ(builtIns, untouched.types().size());
}

// ---- The realistic definition ----

TEST_F(DictionaryUtilTest, GoldenDefinition)
{
    // Kept as a local so that what the list holds after the round trip can be compared with the
    // records it was made from.
    const sd::ServiceDefinition definition = marketData();
    ServiceList list(nullptr);
    ASSERT_EQ(0, loadBer(&list, berOf(definition)));
    // The one simple type of data type Bytearray is refused; nothing else
    // is reported above INFO.
    EXPECT_THAT(logs().find(k_CATEGORY, 64, ""), ElementsAre("Unknown type dataType Bytearray"));
    EXPECT_THAT(logs().find(k_CATEGORY, 96, ""), IsEmpty());

    ASSERT_EQ(1u, list.size());
    // Looked up in capitals although the stored name is in small letters: findService disregards
    // case, and the next check shows which spelling the service keeps.
    const std::shared_ptr<ServiceImpl> service = list.findService("//ZELQOR/MKTDATA");
    ASSERT_TRUE(service);
    EXPECT_EQ("//zelqor/mktdata", service->name().view());
    EXPECT_EQ(VersionNumber(1, 0, 3, 0), service->version());
    EXPECT_EQ(120, service->serviceId());
    EXPECT_EQ(definition.service()[0].description().value(), service->description().c_str());
    EXPECT_EQ("//zelqor/apiauth", service->authorizationServiceName().view());
    EXPECT_EQ("//zelqor/resolver", service->resolutionServiceName().view());
    EXPECT_EQ(18, service->subscriberResolutionServiceId());
    EXPECT_EQ(19, service->publisherResolutionServiceId());
    EXPECT_TRUE(service->publisherSupportsRecap());
    EXPECT_EQ(0, service->contributorType());
    EXPECT_EQ("", service->contributionPricingSource());
    // Name and version of the enclosing definition are kept apart from those of the service: the
    // definition is at 4.12.0 while the service itself is at 1.0.3.0.
    EXPECT_EQ("mktdata-definitions", service->definitionName());
    EXPECT_EQ("4.12.0", service->definitionVersion());
    // The service keeps the record it was made from, and the schema next to it. Both are compared
    // by value, so a field lost on the way through BER or in the load would show here.
    EXPECT_TRUE(service->serviceRecord() == definition.service()[0]);
    ASSERT_TRUE(service->schema());
    EXPECT_TRUE(*service->schema() == definition.schema());
    EXPECT_FALSE(service->secureLogger()) << "a file path alone enables no secure log";
    EXPECT_EQ("", service->solicitedRecapEventName());

    ASSERT_EQ(2, service->numOperations());
    const ServiceImplOperation* reference = service->findOperation("ReferenceDataRequest");
    ASSERT_TRUE(reference);
    EXPECT_EQ(101, reference->serviceId());
    EXPECT_EQ(service->description(), reference->description());
    EXPECT_FALSE(reference->isAuthorizationRequest());
    ASSERT_TRUE(reference->requestDefinition());
    // The request definition is the selected element, while the holder is the type in which it was
    // selected: here the element referenceDataRequest within the choice type Request. The next
    // check covers the holder.
    EXPECT_EQ("referenceDataRequest", reference->requestDefinition()->name().view());
    EXPECT_EQ("Request", reference->requestDefinitionHolder()->name().view());
    ASSERT_EQ(2u, reference->numResponseSelections());
    EXPECT_EQ("referenceDataResponse", reference->responseDefinitionAt(0)->name().view());
    EXPECT_EQ("errorResponse", reference->responseDefinitionAt(1)->name().view());
    EXPECT_EQ("securities", reference->pivotElementName().view());
    EXPECT_EQ(100, reference->maxPivotElementsPerRequest());
    EXPECT_EQ(30000, reference->timeout());
    const ServiceImplOperation* authorization =
        service->findOperation("UserEntitlementsAuthorization");
    ASSERT_TRUE(authorization);
    // The largest signed 32-bit number, so this id sits right at the limit of an int and must come
    // through unchanged.
    EXPECT_EQ(2147483647, authorization->serviceId());
    EXPECT_TRUE(authorization->isAuthorizationRequest());
    EXPECT_EQ("AuthorizationRequest", authorization->requestDefinition()->name().view());
    EXPECT_EQ("AuthorizationResponse", authorization->responseDefinition()->name().view());
    // Without response selections the response definition is the whole response type, so the
    // checks above can read its name although nothing was selected.
    EXPECT_EQ(0u, authorization->numResponseSelections());
    EXPECT_EQ(5000, authorization->timeout());

    ASSERT_EQ(2u, service->numEventDefinitions());
    const EventDefinitionEntry* ticks =
        service->eventDefinitions().find(Name("MarketDataEvents"));
    ASSERT_TRUE(ticks);
    EXPECT_EQ(1, ticks->definition()->id());
    // 4294967296 is 2 to the 32nd and would become 0 if the ids were cut to 32 bits. The list must
    // keep it, while the definition's own id is the first of the three.
    EXPECT_THAT(ticks->eventIds(), ElementsAre(1, 2, 4294967296LL));
    std::string value;
    EXPECT_TRUE(ticks->findProperty("fieldIdStart", &value));
    EXPECT_EQ("100", value);
    const EventDefinitionEntry* status =
        service->eventDefinitions().find(Name("SubscriptionStatusEventWithAVeryLongName"));
    ASSERT_TRUE(status);
    EXPECT_EQ("SubscriptionStatus", status->definition()->typeDefinition()->name().view());
    EXPECT_TRUE(status->findProperty("Logging.Enabled", &value));
    EXPECT_EQ("false", value);

    const DataDictionaryImpl& dictionary = *list.dataDictionary();
    // Counts registered types only, 15 built-in and 10 from the schema. A refused type is not part
    // of the sum, and the next line makes sure that AnyConstant is missing. A change to the golden
    // schema needs a change here too.
    EXPECT_EQ(15u + 10u, dictionary.types().size());
    EXPECT_FALSE(dictionary.find(Name("AnyConstant")));
    ASSERT_TRUE(dictionary.find(Name("TickerSymbol")));
    EXPECT_EQ(DataType::STRING, dictionary.find(Name("TickerSymbol"))->datatype());
    const std::shared_ptr<SchemaTypeDefImpl> pricing = dictionary.find(Name("PricingSource"));
    ASSERT_TRUE(pricing && pricing->enumeration());
    EXPECT_EQ(DataType::STRING, pricing->enumeration()->datatype());
    ASSERT_EQ(2u, pricing->enumeration()->numConstants());
    EXPECT_EQ("EXCH", pricing->enumeration()->constantAt(1)->stringValue());
    EXPECT_EQ(2, pricing->enumeration()->constantAt(1)->status());
    EXPECT_EQ("The exchange itself", pricing->enumeration()->constantAt(1)->description());

    const std::shared_ptr<SchemaTypeDefImpl> request = dictionary.find(Name("ReferenceDataRequest"));
    ASSERT_TRUE(request);
    EXPECT_EQ(DataType::SEQUENCE, request->datatype());
    EXPECT_EQ("Asks for fields of securities", request->description());
    ASSERT_EQ(2, request->numElements());
    const SchemaFieldDefImpl* securities = request->findElementDefinition(Name("secs"));
    ASSERT_EQ(request->elementDefinitionAt(0), securities);
    EXPECT_EQ(1, securities->id());
    EXPECT_EQ(0, securities->index());
    EXPECT_EQ(1u, securities->minValues());
    EXPECT_EQ(SchemaFieldDefImpl::k_UNBOUNDED, securities->maxValues());
    EXPECT_THAT(securities->alternateIds(), ElementsAre(101));
    // Compares addresses, not contents: an element must point to the very type object the
    // dictionary holds. A copy with equal contents would fail.
    EXPECT_EQ(dictionary.find(Name("TickerSymbol")).get(), securities->typeDefinition());
    EXPECT_EQ("Tickers", securities->description());
    const SchemaFieldDefImpl* fields = request->elementDefinitionAt(1);
    EXPECT_EQ(2, fields->id());
    EXPECT_EQ(1, fields->index());
    EXPECT_EQ(0u, fields->minValues());
    EXPECT_EQ(400u, fields->maxValues());
    EXPECT_EQ(1, fields->status());
    EXPECT_TRUE(fields->nillable());
    EXPECT_FALSE(securities->nillable());
    EXPECT_EQ(dictionary.find(Name("String")).get(), fields->typeDefinition());
    // The index by id also covers alternate ids: the element's main id is 1, yet it is found under
    // 101, which it lists as an alternate.
    EXPECT_EQ(request->idIndex()->at(101).definition, securities);
}

TEST_F(DictionaryUtilTest, EverythingComesFromTheGivenAllocatorAndGoesBack)
{
    // Declared outside the inner block so that it outlives the list and all shared pointers taken
    // from it. They give back their memory at the closing brace, and the counters are read after
    // that.
    testing_support::CountingAllocator allocator;
    {
        // The list is made without an allocator; the one under test is passed to the load alone.
        // What is found to be owned by it below therefore got there through the load.
        ServiceList list(nullptr);
        ASSERT_EQ(0, loadBer(&list, berOf(marketData()), {}, &allocator));
        const std::shared_ptr<ServiceImpl> service = list.services().at(0);
        EXPECT_TRUE(allocator.owns(service.get(), sizeof(ServiceImpl)));
        EXPECT_TRUE(allocator.owns(list.dataDictionary().get(), sizeof(DataDictionaryImpl)));
        const std::shared_ptr<SchemaTypeDefImpl> type =
            list.dataDictionary()->find(Name("ReferenceDataRequest"));
        EXPECT_TRUE(allocator.owns(type.get(), sizeof(SchemaTypeDefImpl)));
        EXPECT_TRUE(allocator.owns(type->elementDefinitionAt(0), sizeof(SchemaFieldDefImpl)));
        EXPECT_TRUE(allocator.owns(service->schema().get(), sizeof(sd::Schema)));
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

// ---- Registering types ----

sd::SimpleType& addSimpleType(sd::Schema* schema, const char* name, sd::DataType::Value type)
{
    sd::SimpleType& simple = schema->simpleType().emplace_back();
    simple.name() = name;
    simple.type() = type;
    return simple;
}

// Gives the enumerators the values 1, 2 and so on in the order of their names, so {"A", "B"}
// becomes A = 1 and B = 2. The values differ even where a name is repeated, which leaves the name
// as the sole reason for a refusal. An empty list lets the caller add special constants.
sd::EnumerationType& addEnumeration(sd::Schema* schema, const char* name,
                                    sd::DataType::Value type, std::vector<const char*> names)
{
    sd::EnumerationType& enumeration = schema->enumerationType().emplace_back();
    enumeration.name() = name;
    enumeration.type() = type;
    std::int64_t value = 0;
    for (const char* constant : names) {
        samples::addConstant(&enumeration.enumerator(), constant).value().makeInt32(++value);
    }
    return enumeration;
}

bool hasType(const DataDictionaryImpl& dictionary, const char* name)
{
    return bool(dictionary.find(Name(name)));
}

// Simple types, enumerations, sequence types and choice types are taken in separate passes. A type
// that is refused ends the pass of its own kind: the types before it stay, those after it are left
// out, and the other passes still run. Each row names what must be present and missing after that.
TEST_F(DictionaryUtilTest, StoppedPassesLeaveTheLaterTypesOut)
{
    struct Row {
        const char* d_what;
        std::function<void(sd::Schema*)> d_build;
        std::vector<const char*> d_present;
        std::vector<const char*> d_missing;
        std::vector<std::string> d_lines;
    };
    const Row rows[] = {
        {"a Bytearray simple type",
         [](sd::Schema* schema) {
             // First comes before the refused Bytes and stays, and Later comes after it and is
             // lost. Colour is an enumeration, so it belongs to another pass and is registered all
             // the same.
             addSimpleType(schema, "First", sd::DataType::String);
             addSimpleType(schema, "Bytes", sd::DataType::Bytearray);
             addSimpleType(schema, "Later", sd::DataType::Int32);
             addEnumeration(schema, "Colour", sd::DataType::Int32, {"RED"});
         },
         {"First", "Colour"},
         {"Bytes", "Later"},
         {"ERROR Unknown type dataType Bytearray"}},
        {"a repeated simple type name",
         [](sd::Schema* schema) {
             addSimpleType(schema, "Twice", sd::DataType::String);
             addSimpleType(schema, "Twice", sd::DataType::Int64);
             addSimpleType(schema, "Later", sd::DataType::Int32);
         },
         {"Twice"},
         {"Later"},
         {"ERROR Duplicate type name Twice"}},
        {"a repeated enumerator",
         [](sd::Schema* schema) {
             // Of the two enumerations around the refused one, the earlier stays and the later is
             // lost. Simple is added last of all, but simple types sit in a list of their own, so
             // it is not affected.
             addEnumeration(schema, "Fine", sd::DataType::Int32, {"A", "B"});
             addEnumeration(schema, "Twice", sd::DataType::Int32, {"A", "A"});
             addEnumeration(schema, "Later", sd::DataType::Int32, {"C"});
             addSimpleType(schema, "Simple", sd::DataType::Date);
         },
         {"Fine", "Simple"},
         {"Twice", "Later"},
         {"ERROR Load enumerator failed for Twice"}},
        {"an enumeration of Bytearray",
         [](sd::Schema* schema) {
             addEnumeration(schema, "Blob", sd::DataType::Bytearray, {"A"});
             addEnumeration(schema, "Later", sd::DataType::Int32, {"C"});
         },
         {},
         {"Blob", "Later"},
         {"ERROR Unknown enum data type for Blob"}},
        {"an Int32 enumerator beyond 32 bits",
         [](sd::Schema* schema) {
             // 2147483648 is 2 to the 31st, one more than a signed 32-bit number can hold. The
             // record can carry it, so the check has to happen when the enumeration is loaded, and
             // a single bad constant refuses the whole enumeration.
             sd::EnumerationType& big = addEnumeration(schema, "Big", sd::DataType::Int32, {});
             samples::addConstant(&big.enumerator(), "HUGE").value().makeInt32(2147483648LL);
         },
         {},
         {"Big"},
         {"ERROR Load enumerator failed for Big"}},
        {"an enumerator without a value",
         [](sd::Schema* schema) {
             // The first constant is complete, the second has no value chosen. The enumeration as
             // a whole is left out and not just the incomplete constant.
             sd::EnumerationType& none = addEnumeration(schema, "None", sd::DataType::Int32, {"A"});
             samples::addConstant(&none.enumerator(), "EMPTY");
         },
         {},
         {"None"},
         {"ERROR Load enumerator failed for None"}},
        {"a repeated sequence type name and one after it",
         [](sd::Schema* schema) {
             samples::addSimpleSequence(schema, "Seq", "a", "String");
             samples::addSimpleSequence(schema, "Seq", "b", "String");
             samples::addSimpleSequence(schema, "After", "c", "String");
             // The element x refers to Seq, of which the first copy was kept, so Pick resolves
             // although the sequence pass was stopped by the second copy.
             samples::addElement(&schema->choiceType().emplace_back().element(), "x", "Seq");
             schema->choiceType()[0].name() = "Pick";
         },
         {"Seq", "Pick"},
         {"After"},
         {"ERROR Duplicate type name Seq"}},
        {"a choice type named like a sequence type",
         [](sd::Schema* schema) {
             // Sequence and choice types share one set of names, so the choice type Same is
             // refused by the sequence type before it. This ends the choice pass, and Later is
             // lost.
             samples::addSimpleSequence(schema, "Same", "a", "String");
             schema->choiceType().emplace_back().name() = "Same";
             schema->choiceType().emplace_back().name() = "Later";
         },
         {"Same"},
         {"Later"},
         {"ERROR Duplicate type name Same"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_what);
        sd::Schema schema;
        row.d_build(&schema);
        DataDictionaryImpl dictionary;
        logs().clear();
        // The result is 0 although an ERROR record was written: a stopped pass alone is no failure
        // of the registration. It becomes one when an element refers to a type that was left out,
        // as the next test shows.
        EXPECT_EQ(0, DictionaryUtil::registerTypes(&dictionary, schema));
        EXPECT_EQ(row.d_lines, utilityLines());
        for (const char* name : row.d_present) {
            EXPECT_TRUE(hasType(dictionary, name)) << name;
        }
        for (const char* name : row.d_missing) {
            EXPECT_FALSE(hasType(dictionary, name)) << name;
        }
    }
}

TEST_F(DictionaryUtilTest, AnElementOfAMissingTypeFailsTheLoad)
{
    sd::ServiceDefinition definition = twoServices();
    addSimpleType(&definition.schema(), "Bytes", sd::DataType::Bytearray);
    addSimpleType(&definition.schema(), "Later", sd::DataType::Int32);
    // Later follows the refused Bytes in the simple pass and so is never held under its name. The
    // element value then refers to nothing, which turns the tolerated refusal into result 2 for
    // the load; both records are expected in that order.
    samples::addSimpleSequence(&definition.schema(), "UsesLater", "value", "Later");
    ServiceList list(nullptr);
    EXPECT_EQ(2, load(&list, definition));
    EXPECT_THAT(utilityLines(), ElementsAre("ERROR Unknown type dataType Bytearray",
                                            "ERROR Unknown type name: Later"));
    EXPECT_EQ(0u, list.size());
}

TEST_F(DictionaryUtilTest, ElementsOfARepeatedNameGoToTheTypeHeldUnderIt)
{
    // The second "Seq" stops the sequence pass, yet its elements are added
    // to the first one: ids go on after the largest, indexes after the last.
    sd::Schema schema;
    samples::addSimpleSequence(&schema, "Seq", "a", "String");
    // Ids without a given value continue from the largest so far, so the explicit 5 makes b 6 and
    // c 7; without it they would be 0, 1 and 2. Indexes ignore the ids and simply count positions,
    // which is why c has the id 7 but the index 2.
    schema.sequenceType()[0].element()[0].id().makeValue(5);
    samples::addElement(&schema.sequenceType()[0].element(), "b", "String");
    samples::addSimpleSequence(&schema, "Seq", "c", "Int32");
    DataDictionaryImpl dictionary;
    EXPECT_EQ(0, DictionaryUtil::registerTypes(&dictionary, schema));
    const std::shared_ptr<SchemaTypeDefImpl> type = dictionary.find(Name("Seq"));
    ASSERT_TRUE(type);
    ASSERT_EQ(3, type->numElements());
    EXPECT_EQ(5, type->elementDefinitionAt(0)->id());
    EXPECT_EQ(6, type->elementDefinitionAt(1)->id());
    EXPECT_EQ(7, type->elementDefinitionAt(2)->id());
    EXPECT_EQ(2, type->elementDefinitionAt(2)->index());

    // The same into a simple type of that name: "Not a complex type".
    sd::Schema clash;
    // The simple type takes the name first and the sequence type is refused. The refused type's
    // element is then offered to the simple type held under the name, which cannot have elements.
    // So the registration fails with -1, and since elements are added before types enter the
    // dictionary, not even the valid simple type is found there.
    addSimpleType(&clash, "Clash", sd::DataType::String);
    samples::addSimpleSequence(&clash, "Clash", "a", "String");
    DataDictionaryImpl other;
    logs().clear();
    EXPECT_EQ(-1, DictionaryUtil::registerTypes(&other, clash));
    EXPECT_THAT(utilityLines(),
                ElementsAre("ERROR Duplicate type name Clash",
                            "ERROR Failed to add field when process Complex Type Element: a 0 "
                            "(Not a complex type) "));
    EXPECT_FALSE(hasType(other, "Clash")) << "no type of a schema that failed";
}

TEST_F(DictionaryUtilTest, ElementCollisionsFailWithTheTypesText)
{
    struct Row {
        const char* d_what;
        std::function<void(sd::SequenceType*)> d_build;
        std::string d_line;
    };
    const Row rows[] = {
        {"a repeated name",
         [](sd::SequenceType* type) { samples::addElement(&type->element(), "a", "Int32"); },
         "ERROR Failed to add field when process Complex Type Element: a 1 (Name collision) "},
        {"a repeated id",
         [](sd::SequenceType* type) {
             // The element a of the base sequence was given the id 0 by default, so an explicit 0
             // collides with it. The number in the log text is the id that was tried: 0 here, and
             // 1 in the other rows, where the id was left to the utility.
             samples::addElement(&type->element(), "b", "Int32").id().makeValue(0);
         },
         "ERROR Failed to add field when process Complex Type Element: b 0 (ID collision) "},
        {"an alternate name taken",
         [](sd::SequenceType* type) {
             // The main name b is free; the clash is between its alternate name and the main name
             // of the first element. Both kinds of name share one space within a type.
             samples::addElement(&type->element(), "b", "Int32").alternateName().emplace_back("a");
         },
         "ERROR Failed to add field when process Complex Type Element: b 1 (Alternate name "
         "collision) "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_what);
        sd::Schema schema;
        samples::addSimpleSequence(&schema, "T", "a", "String");
        row.d_build(&schema.sequenceType()[0]);
        DataDictionaryImpl dictionary;
        logs().clear();
        EXPECT_EQ(-1, DictionaryUtil::registerTypes(&dictionary, schema));
        EXPECT_THAT(utilityLines(), ElementsAre(row.d_line));
    }
}

TEST_F(DictionaryUtilTest, TypesRegisterInAscendingNameOrder)
{
    // Byte order puts "Alpha" < "Int32" < "Zulu" < "alpha"; the schema's
    // "Int32" is refused by the dictionary, which already holds the built-in
    // type, after "Alpha" and before the others.
    sd::Schema schema;
    // Added in an order that is not the sorted one, so a registration that followed the schema
    // would put Zulu in before it met Int32.
    samples::addSimpleSequence(&schema, "Zulu", "z", "String");
    samples::addSimpleSequence(&schema, "alpha", "a", "String");
    samples::addSimpleSequence(&schema, "Alpha", "a", "String");
    addSimpleType(&schema, "Int32", sd::DataType::Int32);
    DataDictionaryImpl dictionary;
    // Remembered so that the last check can show that the built-in type is still the same object
    // and was not replaced by the refused one.
    const std::shared_ptr<SchemaTypeDefImpl> builtIn = dictionary.find(Name("Int32"));
    EXPECT_EQ(-1, DictionaryUtil::registerTypes(&dictionary, schema));
    EXPECT_THAT(utilityLines(),
                ElementsAre("ERROR Failed to register typeInt32(most likely duplicate type)"));
    // Entering types in the dictionary is not undone: Alpha sorts before the refused Int32 and
    // stays, although the call returns -1. This differs from a failed element, which stops
    // everything before the first type is entered.
    EXPECT_TRUE(hasType(dictionary, "Alpha"));
    EXPECT_FALSE(hasType(dictionary, "Zulu"));
    EXPECT_FALSE(hasType(dictionary, "alpha"));
    EXPECT_EQ(builtIn, dictionary.find(Name("Int32")));

    // Through a load: 2, the list untouched.
    sd::ServiceDefinition definition = twoServices();
    // The load builds a dictionary of its own, so a registration that stops half-way spoils only
    // that one, and the caller's list keeps its old contents.
    addSimpleType(&definition.schema(), "Int32", sd::DataType::Int32);
    std::unique_ptr<ServiceList> list = earlierList();
    EXPECT_EQ(2, load(list.get(), definition));
    EXPECT_THAT(serviceNames(*list), ElementsAre("//kept/service"));
}

// Many types, named so that hashing and byte order disagree with the
// schema's order: a scrambled numbering, texts that differ only after a
// shared prefix or in their length, texts on both sides of "Int32" and
// bytes above 0x7F (which byte order puts after every ASCII letter). Each type's elements name a later schema
// type, a built-in type and an earlier schema type.
struct ManyTypes {
    std::vector<std::string> d_names;
    sd::Schema d_schema;

    static constexpr const char* k_BUILT_IN[] = {"String", "Int32", "Float64", "Datetime"};

    ManyTypes()
    {
        constexpr std::size_t k_COUNT = 600;
        for (std::size_t i = 0; i < k_COUNT; ++i) {
            // 7919 is prime and does not divide 600, so multiplying by it modulo 600 visits each
            // number from 0 to 599 exactly once. The sequence starts T0, T119, T238. Changing the
            // count to a multiple of 7919 would break that and give repeated names.
            const std::string base = "T" + std::to_string(i * 7919 % k_COUNT);
            // Position modulo 5 picks the form, so the first names are T0 with two bytes above
            // 0x7F appended, Type/T119, AT238, Int3T357 and T476. Each form gets 120 of the 600
            // names.
            const std::string variants[] = {base + "\xC3\xA9", "Type/" + base, "A" + base,
                                            "Int3" + base, base};
            d_names.push_back(variants[i % 5]);
        }
        // A second loop, because an element of type i may refer to a name further on. All names
        // must exist before the first call of elementType.
        for (std::size_t i = 0; i < k_COUNT; ++i) {
            sd::SequenceType& type = d_schema.sequenceType().emplace_back();
            type.name() = d_names[i].c_str();
            samples::addElement(&type.element(), "next", elementType(i, 0).c_str());
            samples::addElement(&type.element(), "builtIn", elementType(i, 1).c_str());
            samples::addElement(&type.element(), "back", elementType(i, 2).c_str());
        }
    }

    // The type name of element `element` of type `i`.
    std::string elementType(std::size_t i, std::size_t element) const
    {
        // Case 0 names the next type, and the last type wraps round to the first. The default case
        // scatters the references over the whole schema: type 0 names itself, type 1 names type
        // 13, and type 47 names type 11, since 611 modulo 600 is 11. The same function later
        // supplies the expected types.
        switch (element) {
          case 0: return d_names[(i + 1) % d_names.size()];
          case 1: return k_BUILT_IN[i % 4];
          default: return d_names[i * 13 % d_names.size()];
        }
    }
};

TEST_F(DictionaryUtilTest, ManyTypesResolveByNameAndRegisterInByteOrder)
{
    const ManyTypes many;
    // The judge: an ordered map of the names.
    const std::map<std::string, std::size_t> ordered = [&] {
        // std::map orders std::string keys by unsigned bytes, independently of the utility's own
        // table and sorting, and emplace ignores a repeated key. The size check after it therefore
        // proves that the names are distinct.
        std::map<std::string, std::size_t> result;
        for (std::size_t i = 0; i < many.d_names.size(); ++i) {
            result.emplace(many.d_names[i], i);
        }
        return result;
    }();
    ASSERT_EQ(many.d_names.size(), ordered.size()) << "the names are distinct";

    DataDictionaryImpl dictionary;
    ASSERT_EQ(0, DictionaryUtil::registerTypes(&dictionary, many.d_schema));
    for (const auto& [name, i] : ordered) {
        SCOPED_TRACE(name);
        const std::shared_ptr<SchemaTypeDefImpl> type = dictionary.find(Name(name));
        ASSERT_TRUE(type);
        ASSERT_EQ(3, type->numElements());
        for (std::size_t element = 0; element < 3; ++element) {
            // Both sides are addresses. Any mix-up between similar names, such as T476 and
            // Type/T476, would give a different object.
            EXPECT_EQ(dictionary.find(Name(many.elementType(i, element))).get(),
                      type->elementDefinitionAt(element)->typeDefinition())
                << element;
        }
    }

    // A schema type named like a built-in one stops the registration there:
    // exactly the names that sort before it are registered.
    sd::Schema clash = many.d_schema;
    addSimpleType(&clash, "Int32", sd::DataType::Int32);
    DataDictionaryImpl other;
    logs().clear();
    EXPECT_EQ(-1, DictionaryUtil::registerTypes(&other, clash));
    EXPECT_THAT(utilityLines(),
                ElementsAre("ERROR Failed to register typeInt32(most likely duplicate type)"));
    std::size_t before = 0;
    for (const auto& [name, i] : ordered) {
        // std::string compares characters as unsigned bytes, so this is the same order the
        // registration must follow. Int3T357 sorts after Int32 because the letter T comes after
        // the digit 2, while all names starting with A sort before it.
        const bool sortsBefore = name < std::string("Int32");
        before += sortsBefore ? 1 : 0;
        EXPECT_EQ(sortsBefore, hasType(other, name.c_str())) << name;
    }
    // Guards against an empty split: with no name on one side of Int32, the loop above would pass
    // without showing where the registration stopped. Here the 120 names starting with A are
    // before it and the other 480 after.
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, ordered.size());
}

TEST_F(DictionaryUtilTest, ElementTypesFoundInTheTableBeforeTheDictionary)
{
    // A table type shadows the dictionary's type of the same name; a name
    // neither holds fails the element, logged, and keeps the elements
    // added before it.
    DataDictionaryImpl dictionary;
    // The same text as a built-in type, but given to a sequence type below, so the two objects can
    // be told apart by address.
    const Name shadowName("String");
    const Name tableName("OwnType");
    const std::shared_ptr<SchemaTypeDefImpl> shadow =
        std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, shadowName, "", 0);
    const std::shared_ptr<SchemaTypeDefImpl> own =
        std::make_shared<SchemaTypeDefImpl>(DataType::CHOICE, tableName, "", 0);
    DictionaryUtil::TypeTable table;
    table.emplace(shadowName.view(), shadow);
    table.emplace(tableName.view(), own);

    api::List<sd::Element> elements;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "e" + std::to_string(i);
        // The three names cover the three cases in turn: String is in both table and dictionary,
        // OwnType in the table alone and Int64 in the dictionary alone. So e0 must get the table's
        // String, e1 the table's OwnType and e2 the dictionary's Int64.
        samples::addElement(&elements, name.c_str(),
                            i % 3 == 0 ? "String" : i % 3 == 1 ? "OwnType" : "Int64");
    }
    SchemaTypeDefImpl target(DataType::SEQUENCE, Name("Target"), "", 0);
    ASSERT_EQ(0, DictionaryUtil::addComplexTypeElements(&target, elements, table, dictionary));
    ASSERT_EQ(50, target.numElements());
    for (int i = 0; i < 50; ++i) {
        const SchemaTypeDefImpl* expected = i % 3 == 0   ? shadow.get()
                                            : i % 3 == 1 ? own.get()
                                                         : dictionary.find(Name("Int64")).get();
        EXPECT_EQ(expected, target.elementDefinitionAt(std::size_t(i))->typeDefinition()) << i;
    }

    // The 51st element is the first that cannot be resolved. The 50 before it stay in the type, as
    // addComplexTypeElements takes nothing back on failure; discarding the half-filled type is up
    // to its caller.
    samples::addElement(&elements, "lost", "NoSuchType");
    SchemaTypeDefImpl failing(DataType::SEQUENCE, Name("Failing"), "", 0);
    logs().clear();
    EXPECT_EQ(-1, DictionaryUtil::addComplexTypeElements(&failing, elements, table, dictionary));
    EXPECT_THAT(utilityLines(), ElementsAre("ERROR Unknown type name: NoSuchType"));
    EXPECT_EQ(50, failing.numElements());
}

TEST_F(DictionaryUtilTest, ConstantsOfEveryKind)
{
    sd::Schema schema;
    // The enumeration is declared Int64, yet its constants are of ten different kinds. Each
    // constant keeps the kind of its own value, and the list keeps the declared one.
    sd::EnumerationType& every = addEnumeration(&schema, "Every", sd::DataType::Int64, {});
    api::List<sd::Constant>& constants = every.enumerator();
    samples::addConstant(&constants, "flag").value().makeBoolean(true);
    samples::addConstant(&constants, "letter").value().makeCharValue('A');
    samples::addConstant(&constants, "day").value().makeDate(
        foundation::DateTz(foundation::Date(2024, 3, 5), 60));
    samples::addConstant(&constants, "moment")
        .value()
        .makeDatetime(foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9, 250), -300));
    // 0.15625 is 5/32 and has an exact binary form, so it survives the step to 32 bits and can be
    // compared for equality later.
    samples::addConstant(&constants, "ratio").value().makeFloat32(0.15625);
    samples::addConstant(&constants, "avogadro").value().makeFloat64(6.02214076e23);
    // The least signed 32-bit number, the counterpart of the value one past the upper end that
    // StoppedPassesLeaveTheLaterTypesOut sees refused.
    samples::addConstant(&constants, "small", "the least").value().makeInt32(-2147483648LL);
    sd::Constant& lowest = samples::addConstant(&constants, "lowest");
    lowest.status().makeValue(sd::Status::Deprecated);
    lowest.value().makeInt64(-9223372036854775807LL);
    samples::addConstant(&constants, "text").value().makeString().assign("a<b");
    // Carries 789 milliseconds and 123 microseconds. The microseconds are the part that would be
    // lost on the way through BER.
    samples::addConstant(&constants, "noon").value().makeTime(
        foundation::TimeTz(foundation::Time(12, 34, 56, 789, 123), 0));

    // Straight from the records: BER carries times of day in milliseconds
    // only.
    sd::ServiceDefinition definition;
    definition.schema() = schema;
    ServiceList list(nullptr);
    ASSERT_EQ(0, DictionaryUtil::loadServices(&list, definition, {}));
    const std::shared_ptr<SchemaTypeDefImpl> type = list.dataDictionary()->find(Name("Every"));
    ASSERT_TRUE(type && type->enumeration());
    const ConstantListImpl& list10 = *type->enumeration();
    EXPECT_EQ(DataType::INT64, list10.datatype());
    ASSERT_EQ(10u, list10.numConstants());

    // In the order in which the constants were added above; the loop also expects each constant's
    // index to be its position.
    const int expectedTypes[] = {DataType::BOOL,  DataType::CHAR,    DataType::DATE,
                                 DataType::DATETIME, DataType::FLOAT32, DataType::FLOAT64,
                                 DataType::INT32, DataType::INT64,   DataType::STRING,
                                 DataType::TIME};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(expectedTypes[i], list10.constantAt(i)->datatype()) << i;
        EXPECT_EQ(int(i), list10.constantAt(i)->index());
    }
    EXPECT_TRUE(list10.constantAt(0)->boolValue());
    EXPECT_EQ('A', list10.constantAt(1)->charValue());

    const ApiDatetime& day = list10.constantAt(2)->datetimeValue().datetime;
    // The bits tell which fields are set. A date with an offset gives 0x0F, a time with an offset
    // 0xF8, and a full moment with an offset all of them, 0xFF. The bit 0x08 that the first two
    // share is the offset, and it is set for the noon value too, whose offset is 0.
    EXPECT_EQ(0x0F, day.parts);
    EXPECT_EQ(60, day.offset);
    EXPECT_EQ(2024, day.year);
    EXPECT_EQ(3, day.month);
    EXPECT_EQ(5, day.day);

    const HighPrecisionDatetime& moment = list10.constantAt(3)->datetimeValue();
    EXPECT_EQ(0xFF, moment.datetime.parts);
    EXPECT_EQ(-300, moment.datetime.offset);
    EXPECT_EQ(14, moment.datetime.hours);
    EXPECT_EQ(250, moment.datetime.milliseconds);

    EXPECT_EQ(0.15625f, list10.constantAt(4)->float32Value());
    EXPECT_EQ(6.02214076e23, list10.constantAt(5)->float64Value());
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would be a
    // constant of a wider type.
    EXPECT_EQ(-2147483647 - 1, list10.constantAt(6)->int32Value());
    EXPECT_EQ("the least", list10.constantAt(6)->description());
    EXPECT_EQ(-9223372036854775807LL, list10.constantAt(7)->int64Value());
    EXPECT_EQ(1, list10.constantAt(7)->status());
    EXPECT_EQ("a<b", list10.constantAt(8)->stringValue());

    const HighPrecisionDatetime& noon = list10.constantAt(9)->datetimeValue();
    EXPECT_EQ(0xF8, noon.datetime.parts);
    EXPECT_EQ(12, noon.datetime.hours);
    EXPECT_EQ(34, noon.datetime.minutes);
    EXPECT_EQ(56, noon.datetime.seconds);
    EXPECT_EQ(789, noon.datetime.milliseconds);
    // The part below a millisecond is held apart from the milliseconds: 123 microseconds are 123
    // times 1,000,000 picoseconds.
    EXPECT_EQ(123000000u, noon.picoseconds);
}

// ---- Elements ----

// The element "e" of the type "T" that a schema of one sequence type with
// that element registers, or null (with `*result` the result).
std::shared_ptr<SchemaTypeDefImpl> registerOne(const std::function<void(sd::Element*)>& set,
                                               int* result, DataDictionaryImpl* dictionary)
{
    sd::Schema schema;
    samples::addSimpleSequence(&schema, "T", "e", "Int32");
    set(&schema.sequenceType()[0].element()[0]);
    // Done just before the registration, so a caller that reads utilityLines() afterwards sees the
    // records of this one call.
    logs().clear();
    *result = DictionaryUtil::registerTypes(dictionary, schema);
    // Looked up whatever the result was; after a failure the type is not in the dictionary and the
    // pointer is null. The dictionary belongs to the caller, so it is still there while the
    // returned type, whose element refers to a type in it, is examined.
    return dictionary->find(Name("T"));
}

TEST_F(DictionaryUtilTest, OccurrencesJudgedByStrtol)
{
    // glibc's strtol with base 0 judges each text: the whole text read but
    // for trailing white space, within the signed 32-bit range; an empty
    // text is malformed and white space alone reads as 0.
    const std::vector<std::string> texts = {
        "1",   "0x10",        "010",        "-1",         "ten",       "",     "   ",
        " 0x1A ", "-010",     "2147483648", "-2147483648", "12 x",     "08",   "+7",
        "0X7fffffff", "4294967295", "0x", "1\t",        "\t5",       "Unbounded", "0"};
    // Base 0 lets the prefix choose the number system: "0x10" is 16 and "010" is 8. "08" fails
    // because the octal reading stops before the 8, and "0x" because the x is left over. The final
    // mask shows negative values as unsigned 32-bit numbers, so "-1" becomes 4294967295 and "-010"
    // becomes 4294967288.
    std::string script =
        "import ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "strtol = libc.strtol\n"
        "strtol.restype = ctypes.c_long\n"
        "strtol.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]\n"
        "def judge(text):\n"
        "    data = text.encode()\n"
        "    if not data:\n"
        "        return 'fail'\n"
        "    if data.strip(b' \\t\\n\\v\\f\\r') == b'':\n"
        "        return '0'\n"
        "    buffer = ctypes.create_string_buffer(data)\n"
        "    end = ctypes.c_char_p()\n"
        "    value = strtol(ctypes.cast(buffer, ctypes.c_char_p), ctypes.byref(end), 0)\n"
        "    used = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buffer)\n"
        "    if used == 0 or data[used:].strip(b' \\t\\n\\v\\f\\r') != b'':\n"
        "        return 'fail'\n"
        "    if value < -2**31 or value >= 2**31:\n"
        "        return 'fail'\n"
        "    return str(value & 0xFFFFFFFF)\n"
        "texts = [";
    // The texts go into the script as hex digits, so blanks, tabs and the empty text arrive
    // unchanged and need no quoting.
    for (const std::string& text : texts) {
        script += "bytes.fromhex('" + testing_support::toHex(text) + "').decode(), ";
    }
    script += "]\nfor text in texts:\n    print(judge(text))\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    const auto verdicts = testing_support::splitLines(output);
    // One verdict per text, in the same order; without this check a missing line would pair the
    // remaining texts with the wrong verdicts.
    ASSERT_EQ(texts.size(), verdicts.size()) << output;

    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const std::string& verdict = verdicts[i].at(0);
        SCOPED_TRACE("\"" + text + "\" judged " + verdict);
        for (const bool isMax : {true, false}) {
            // A value that the registration does not return in these tests, so a result that was
            // never set cannot pass for 0 or -1.
            int result = -9;
            // A new dictionary for each try, because the type T of an earlier try would otherwise
            // already be registered and the next one would be refused as a duplicate.
            DataDictionaryImpl dictionary;
            const std::shared_ptr<SchemaTypeDefImpl> type = registerOne(
                [&](sd::Element* element) {
                    setText(isMax ? &element->maxOccurs() : &element->minOccurs(), text.c_str());
                },
                &result, &dictionary);
            if (verdict == "fail") {
                EXPECT_EQ(-1, result);
                EXPECT_THAT(utilityLines(),
                            ElementsAre(std::string("ERROR Fail to parse ") +
                                        (isMax ? "maxOccurs" : "minOccurs") + " of e: " + text));
                continue;
            }
            ASSERT_EQ(0, result);
            const SchemaFieldDefImpl* element = type->elementDefinitionAt(0);
            // The verdict is already in unsigned form, which is how a negative text is stored:
            // "-2147483648" is expected as 2147483648.
            EXPECT_EQ(std::stoull(verdict), isMax ? element->maxValues() : element->minValues());
            // The bound that was not set keeps its default, 0 for the least and 1 for the most.
            // The two are not compared with each other: a minOccurs of "0x10" gives 16 next to a
            // maximum of 1 and still registers.
            EXPECT_EQ(isMax ? 0u : 1u, isMax ? element->minValues() : element->maxValues());
        }
    }
}

TEST_F(DictionaryUtilTest, OccurrencesAbsentAndUnbounded)
{
    struct Row {
        const char* d_min;
        const char* d_max;
        std::uint64_t d_minValues;
        std::uint64_t d_maxValues;
    };
    // The word "unbounded" is accepted for either bound, but means the special maximum for
    // maxOccurs and plain 0 for minOccurs. It has to be in small letters: "Unbounded" in the test
    // above is judged as a malformed number.
    const Row rows[] = {
        {nullptr, nullptr, 0, 1},
        {nullptr, "unbounded", 0, SchemaFieldDefImpl::k_UNBOUNDED},
        {"unbounded", nullptr, 0, 1},
        {"3", "-1", 3, 4294967295u},
    };
    for (const Row& row : rows) {
        int result = -9;
        DataDictionaryImpl dictionary;
        const std::shared_ptr<SchemaTypeDefImpl> type = registerOne(
            [&](sd::Element* element) {
                if (row.d_min) {
                    setText(&element->minOccurs(), row.d_min);
                }
                if (row.d_max) {
                    setText(&element->maxOccurs(), row.d_max);
                }
            },
            &result, &dictionary);
        ASSERT_EQ(0, result);
        EXPECT_EQ(row.d_minValues, type->elementDefinitionAt(0)->minValues());
        EXPECT_EQ(row.d_maxValues, type->elementDefinitionAt(0)->maxValues());
    }

    // A text that holds a NUL is not read up to it.
    int result = -9;
    DataDictionaryImpl dictionary;
    registerOne([](sd::Element* element) {
        // The explicit length of 3 keeps the NUL and the x after it, and samples::setText is
        // called directly because the local helper takes a C string and would stop at the NUL. A
        // reader that stopped there would see a valid 5 and the registration would succeed.
        samples::setText(&element->maxOccurs(), std::string("5\0x", 3));
    }, &result, &dictionary);
    EXPECT_EQ(-1, result);
}

TEST_F(DictionaryUtilTest, ElementIdsTypesAndAlternates)
{
    sd::Schema schema;
    sd::SequenceType& type = schema.sequenceType().emplace_back();
    type.name() = "Ids";
    samples::addElement(&type.element(), "a", "String");
    samples::addElement(&type.element(), "b", "String");
    samples::addElement(&type.element(), "c", "String");
    // An id given in the middle: the three elements before it get 0, 1 and 2, and the one after it
    // continues from 7 with 8, not with 4.
    samples::addElement(&type.element(), "d", "Int32").id().makeValue(7);
    // The element's type is the one being built. This resolves because types are held by name
    // before their elements are looked at.
    sd::Element& e = samples::addElement(&type.element(), "e", "Ids");
    e.alternateName().emplace_back("eAlias");
    e.alternateId().push_back(70);
    e.nillable().makeValue(true);
    e.status().makeValue(sd::Status::Inactive);
    DataDictionaryImpl dictionary;
    ASSERT_EQ(0, DictionaryUtil::registerTypes(&dictionary, schema));
    const std::shared_ptr<SchemaTypeDefImpl> ids = dictionary.find(Name("Ids"));
    ASSERT_TRUE(ids);
    std::vector<int> found;
    for (int i = 0; i < ids->numElements(); ++i) {
        found.push_back(ids->elementDefinitionAt(std::size_t(i))->id());
        EXPECT_EQ(i, ids->elementDefinitionAt(std::size_t(i))->index());
    }
    EXPECT_THAT(found, ElementsAre(0, 1, 2, 7, 8));
    // "String" and "Int32" are the dictionary's built-in types; a type may
    // hold elements of itself.
    EXPECT_EQ(dictionary.find(Name("String")).get(), ids->elementDefinitionAt(0)->typeDefinition());
    EXPECT_EQ(dictionary.find(Name("Int32")).get(), ids->elementDefinitionAt(3)->typeDefinition());
    const SchemaFieldDefImpl* last = ids->findElementDefinition(Name("eAlias"));
    ASSERT_EQ(ids->elementDefinitionAt(4), last);
    EXPECT_EQ(ids.get(), last->typeDefinition());
    // The alternate id leads to the same element object as the alternate name above; its main id
    // is 8.
    EXPECT_EQ(ids->idIndex()->at(70).definition, last);
    EXPECT_TRUE(last->nillable());
    EXPECT_EQ(2, last->status());
}

// ---- Services ----

TEST_F(DictionaryUtilTest, Versions)
{
    struct Row {
        const char* d_text;  // null: absent
        VersionNumber d_version;
        std::string d_line;
    };
    const Row rows[] = {
        {nullptr, VersionNumber(), "INFO No version Present"},
        {"3.1.x", VersionNumber(), "WARN Incorrect Version format"},
        {"3.1", VersionNumber(3, 1, 0, 0), "TRACE Service Version = 3.1.0.0 for VersionString = 3.1"},
        {"1.0.5.17", VersionNumber(1, 0, 5, 17),
         "TRACE Service Version = 1.0.5.17 for VersionString = 1.0.5.17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_text ? row.d_text : "(absent)");
        sd::ServiceDefinition definition = baseDefinition();
        sd::Service& service = addService(&definition, "//fix/versioned");
        // addService has set "1.0", so the field must be emptied first, or the row for an absent
        // version would test that text.
        service.version().reset();
        if (row.d_text) {
            setText(&service.version(), row.d_text);
        }
        ServiceList list(nullptr);
        logs().clear();
        ASSERT_EQ(0, load(&list, definition));
        EXPECT_EQ(row.d_version, list.services().at(0)->version());
        EXPECT_THAT(utilityLines(), ElementsAre(row.d_line));
    }
}

TEST_F(DictionaryUtilTest, PublisherTypes)
{
    struct Row {
        const char* d_type;
        const char* d_subType;
        bool d_withResolutionId;
        int d_contributorType;
        std::vector<std::string> d_lines;
    };
    // The subtype counts only together with the type "contribution": without a type it is ignored
    // silently. A contribution is 1 by default or for request-response and 2 for pub-sub, which
    // also warns when no resolution id is given. An unknown type or subtype gives 0 and a warning,
    // and the load still succeeds.
    const Row rows[] = {
        {nullptr, "pub-sub", false, 0, {}},
        {"contribution", nullptr, false, 1, {}},
        {"contribution", "request-response", false, 1, {}},
        {"contribution", "pub-sub", true, 2, {}},
        {"contribution", "pub-sub", false, 2,
         {"WARN No PublisherResolutionServiceId for pub-sub contribution"}},
        {"contribution", "x", false, 0, {"WARN Unrecognized contributor subtype: \"x\"; ignoring"}},
        {"x", "pub-sub", false, 0, {"WARN Unrecognized publisher type: \"x\"; ignoring"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.d_type ? row.d_type : "-") + "/" +
                     (row.d_subType ? row.d_subType : "-"));
        sd::ServiceDefinition definition = baseDefinition();
        sd::Service& service = addService(&definition, "//fix/publisher");
        if (row.d_type) {
            setText(&service.publisherType(), row.d_type);
        }
        if (row.d_subType) {
            setText(&service.publisherSubType(), row.d_subType);
        }
        if (row.d_withResolutionId) {
            service.publisherResolutionServiceId().makeValue(31);
        }
        // Set in all rows, to show that the pricing source is taken over even when the publisher
        // type is missing or not recognized.
        setText(&service.contributionPricingSource(), "BVAL");
        ServiceList list(nullptr);
        logs().clear();
        ASSERT_EQ(0, load(&list, definition));
        const std::shared_ptr<ServiceImpl> loaded = list.services().at(0);
        EXPECT_EQ(row.d_contributorType, loaded->contributorType());
        EXPECT_EQ(row.d_withResolutionId ? std::optional<int>(31) : std::nullopt,
                  loaded->publisherResolutionServiceId());
        EXPECT_EQ("BVAL", loaded->contributionPricingSource());
        std::vector<std::string> warnings;
        for (const std::string& line : utilityLines()) {
            // Other records have to be passed over here, since the version "1.0" set by addService
            // makes each load write a TRACE record as well.
            if (line.rfind("WARN ", 0) == 0) {
                warnings.push_back(line);
            }
        }
        EXPECT_EQ(row.d_lines, warnings);
    }
}

TEST_F(DictionaryUtilTest, ServiceIdsFromTheDefinitionOrTheFunction)
{
    sd::ServiceDefinition definition = baseDefinition();
    // Replaces the 1 that addService assigned, so the expected 9 can come from nowhere but the
    // definition. The function must not be asked for this service.
    addService(&definition, "//fix/given").defaultServiceId().makeValue(9);
    addService(&definition, "//fix/asked").defaultServiceId().reset();
    addService(&definition, "//fix/asked/again").defaultServiceId().reset();

    int calls = 0;
    ServiceList list(nullptr);
    // The counter is raised after its value is used, so the first call answers 4242 and the second
    // 4243. The ids found later thus show the order of the calls, and the counter shows that the
    // service with its own id caused none.
    ASSERT_EQ(0, load(&list, definition, [&calls] { return 4242 + calls++; }));
    EXPECT_EQ(2, calls) << "asked once per service without an id";
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(9, list.services()[0]->serviceId());
    EXPECT_EQ(4242, list.services()[1]->serviceId());
    EXPECT_EQ(4243, list.services()[2]->serviceId());

    ServiceList withoutFunction(nullptr);
    ASSERT_EQ(0, load(&withoutFunction, definition));
    EXPECT_EQ(0, withoutFunction.services()[1]->serviceId());
}

TEST_F(DictionaryUtilTest, OperationsCarryTheServicesDescription)
{
    sd::ServiceDefinition definition = baseDefinition();
    sd::Service& described = addService(&definition, "//fix/described");
    setText(&described.description(), "what the service does");
    setText(&addOperation(&described, "Ask", "Request", "status").description(),
            "what the operation does");
    sd::Operation& pivoted = addOperation(&described, "Pivot", "Quote");
    setText(&pivoted.pivotElementName(), "price");  // a scalar: refused, not looked at
    pivoted.maxPivotElementsPerRequest().makeValue(5);
    // 2 to the 32nd: cut to 32 bits it would turn into a time-out of 0. The load is expected to
    // hold it at the largest int instead.
    pivoted.timeout().makeValue(4294967296LL);
    pivoted.serviceId().makeValue(33);
    addOperation(&addService(&definition, "//fix/plain"), "Ask", "Quote");

    ServiceList list(nullptr);
    ASSERT_EQ(0, load(&list, definition));
    const ServiceImplOperation* ask = list.services()[0]->findOperation("Ask");
    ASSERT_TRUE(ask);
    // The operation has a description of its own, but the one of its service is what it reports. A
    // service without a description gives its operations an empty one, as the check on the second
    // service shows.
    EXPECT_EQ("what the service does", ask->description());
    // An operation without a service id takes over that of its service; Pivot, which has 33, keeps
    // its own.
    EXPECT_EQ(list.services()[0]->serviceId(), ask->serviceId());
    EXPECT_EQ("status", ask->requestSelection().view());
    EXPECT_FALSE(ask->responseDefinition());
    const ServiceImplOperation* pivot = list.services()[0]->findOperation("Pivot");
    ASSERT_TRUE(pivot);
    EXPECT_EQ(33, pivot->serviceId());
    EXPECT_TRUE(pivot->pivotElementName().isNull());
    EXPECT_EQ(2147483647, pivot->timeout()) << "a time-out beyond 32 bits is kept at the most";
    EXPECT_EQ("", list.services()[1]->findOperation("Ask")->description());
    EXPECT_EQ("Quote", list.services()[1]->findOperation("Ask")->requestDefinition()->name().view());
}

TEST_F(DictionaryUtilTest, EventsPropertiesAndRecapNames)
{
    sd::ServiceDefinition definition = baseDefinition();
    sd::Service& service = addService(&definition, "//fix/events");
    // The id 9999 marks the event used for solicited recaps and 10000, in the next event, the one
    // for unsolicited recaps. One stands first in its list and the other second, so the whole list
    // has to be searched. Being first, 9999 is also the id of the event definition.
    sd::Event& solicited = addEvent(&service, "Answer", "Quote", {9999, 3});
    samples::addProperty(&solicited.property(), "kind", "answer");
    // A second property of the same name does not replace the first: the expected map has "answer"
    // for kind. The properties of a service behave the other way round, as the secure log rows
    // show.
    samples::addProperty(&solicited.property(), "kind", "second");
    samples::addProperty(&solicited.property(), "other", "x");
    setText(&solicited.description(), "answers");
    addEvent(&service, "Update", "Status", {4, 10000});
    addEvent(&service, "Plain", "Status", {});

    ServiceList list(nullptr);
    ASSERT_EQ(0, load(&list, definition));
    const std::shared_ptr<ServiceImpl> loaded = list.services().at(0);
    EXPECT_EQ("Answer", loaded->solicitedRecapEventName());
    EXPECT_EQ("Update", loaded->unsolicitedRecapEventName());
    ASSERT_EQ(3u, loaded->numEventDefinitions());
    const EventDefinitionEntry* answer = loaded->eventDefinitions().find(Name("Answer"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(9999, answer->definition()->id());
    EXPECT_EQ("answers", answer->definition()->description());
    EXPECT_EQ((EventDefinitionEntry::Properties{{"kind", "answer"}, {"other", "x"}}),
              answer->properties());
    EXPECT_EQ(0, loaded->eventDefinition(Name("Plain"))->id());
}

TEST_F(DictionaryUtilTest, SecureLogEnabledByTheServiceProperties)
{
    // Runs in a child process because it changes the environment and may open log files; the other
    // tests in this program then see neither. Both variables point to a temporary directory, so no
    // log lands in the user's own folders.
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory folder;
        ::setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        ::setenv("HOME", folder.path().c_str(), 1);
        struct Row {
            std::vector<std::pair<const char*, const char*>> d_properties;
            bool d_enabled;
        };
        // Only the exact text "true" in small letters enables the log, and only under the full
        // name with its "Logging." prefix. When the property is repeated the last value counts, so
        // "true" followed by "false" leaves the log off.
        const Row rows[] = {
            {{}, false},
            {{{"Logging.Enabled", "true"}}, true},
            {{{"Logging.Enabled", "TRUE"}}, false},
            {{{"Logging.Enabled", "true"}, {"Logging.Enabled", "false"}}, false},
            {{{"Logging.Rotation.MaxNumBackups", "1"}, {"Logging.Enabled", "true"}}, true},
            {{{"Enabled", "true"}}, false},
        };
        for (const Row& row : rows) {
            sd::ServiceDefinition definition = baseDefinition();
            sd::Service& service = addService(&definition, "//Fix/Secure");
            for (const auto& [name, value] : row.d_properties) {
                samples::addProperty(&service.property(), name, value);
            }
            ServiceList list(nullptr);
            ASSERT_EQ(0, load(&list, definition));
            EXPECT_EQ(row.d_enabled, bool(list.services().at(0)->secureLogger()))
                << row.d_properties.size();
        }
    });
}

TEST_F(DictionaryUtilTest, TheSecureLogIsNamedAfterTheService)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory folder;
        ::setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        ::setenv("HOME", folder.path().c_str(), 1);
        sd::ServiceDefinition definition = baseDefinition();
        sd::Service& record = addService(&definition, "//Fix/Secure");
        samples::addProperty(&record.property(), "Logging.Enabled", "true");
        samples::addProperty(&record.property(), "Logging.FilePath", "home");
        {
            // The list lives in a block of its own, so the service and its logger are gone before
            // the file is looked for below.
            ServiceList list(nullptr);
            ASSERT_EQ(0, load(&list, definition));
            const std::shared_ptr<ServiceImpl>& service = list.services().at(0);
            ASSERT_TRUE(service->secureLogger());
            // Written so that there has been a successful record before the file is checked, and
            // to show that the logger is usable and not merely present.
            EXPECT_EQ(0, service->secureLogger()->log(2, "opened"));

            // Options that do not enable the secure log leave the logger.
            const foundation::SecureLogger* first = service->secureLogger().get();
            foundation::SecureLoggerOptions off;
            service->createSecureLogger(off);
            EXPECT_EQ(first, service->secureLogger().get());
        }
        // The service's name, lower-cased by the model, with '/' as '_'.
        EXPECT_TRUE(std::ifstream(folder.file("__fix_secure.log")).good());
        EXPECT_FALSE(std::ifstream(folder.file("__Fix_Secure.log")).good());
    });
}

}  // namespace
}  // namespace qvlink::dictionaryutilTest
