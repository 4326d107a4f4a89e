/*
 * Fills a service and a schema with one fixed market-data definition, and turns a definition into
 * XML text. Small helpers append an entry to a list, set its basic members and return a reference,
 * through which `buildMarketData` sets the rest. Operations, events, elements and types refer to
 * each other only by name, so a renamed type or element has to be changed wherever its name is
 * repeated. `documentOf` then takes a complete definition, whose own name and version the caller
 * has to set, and hands its first service and its schema to the serializer.
 */
#ifndef TESTING_SERVICEDEFINITIONSAMPLES_H
#define TESTING_SERVICEDEFINITIONSAMPLES_H

// Service definitions built in code, for the tests and benchmarks of the
// service-definition documents:
//
//  - `buildMarketData`: the realistic definition of "//zelqor/mktdata"
//    whose document is testing/servicedefinitions/zelqor_mktdata.xml
//    (the file the platform simulator serves for that service): operations
//    (one for authorization), events, properties, every kind of constant,
//    constraints, enumerations, elements with ids, alternate names and
//    fieldsets, and names long enough to wrap attributes at several depths.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/servicedef/serviceserializer.h"

namespace testing_support {
namespace servicedefinitionsamples {

namespace sd = qvlink::api::servicedef;

// A template, so that a literal of any length binds to `text` as it is; `makeDefaultValue` makes
// the optional present before the text is assigned, so even an empty text leaves it set rather
// than absent.
template <class T>
inline void setText(qvlink::api::Optional<qvlink::api::String>* optional, const T& text)
{
    optional->makeDefaultValue().assign(text);
}

// The reference returned by this and the next two helpers names the entry inside the list.
// `buildMarketData` finishes with each such reference before it appends to the same list again;
// keep that order, since growing a list may move its entries.
inline sd::Property& addProperty(qvlink::api::List<sd::Property>* list, const char* name,
                                 const char* value)
{
    sd::Property& property = list->emplace_back();
    property.name() = name;
    property.value() = value;
    return property;
}

inline sd::Element& addElement(qvlink::api::List<sd::Element>* list, const char* name, const char* type)
{
    sd::Element& element = list->emplace_back();
    element.name() = name;
    element.type() = type;
    return element;
}

// Leaves the constant's value unchosen: the caller picks the kind by calling one of the `make...`
// functions on `value()` of the result.
inline sd::Constant& addConstant(qvlink::api::List<sd::Constant>* list, const char* name,
                                 const char* description = "")
{
    sd::Constant& constant = list->emplace_back();
    constant.name() = name;
    constant.description() = description;
    return constant;
}

// A sequence type of one plain element.
inline void addSimpleSequence(sd::Schema* schema, const char* name, const char* element,
                              const char* type)
{
    sd::SequenceType& sequence = schema->sequenceType().emplace_back();
    sequence.name() = name;
    addElement(&sequence.element(), element, type);
}

// The service "//zelqor/mktdata" of the definition "mktdata-definitions"
// 4.12.0, and its definition's schema.
inline void buildMarketData(sd::Service* service, sd::Schema* schema)
{
    // Everything below appends to the lists it is given and clears nothing, so pass a fresh
    // service and schema; a second call on the same pair would add every operation, event and type
    // again.
    service->name() = "//zelqor/mktdata";
    setText(&service->version(), "1.0.3");
    setText(&service->authorizationService(), "//zelqor/apiauth");
    // The text mixes characters that XML must escape (<, >, & and both quotes) with UTF-8
    // sequences of two, three and four bytes. The literal is split before "5 " because a hex
    // escape takes in all hex digits that follow: \xAC5 would be read as one escape too large for
    // a char.
    setText(&service->description(),
            "Real-time & delayed ticks <quotes, trades> for 'equities' and \"futures\" "
            "\xE2\x80\x94 Z\xC3\xBCrich, \xE6\x9D\xB1\xE4\xBA\xAC, \xE2\x82\xAC" "5 "
            "\xF0\x9D\x84\x9E");

    sd::Operation& reference = service->operation().emplace_back();
    reference.name() = "ReferenceDataRequest";
    reference.serviceId().makeValue(101);
    setText(&reference.description(), "Static reference data for a list of securities");
    // "Request" and "Response" are the choice types added to the schema further down, and the
    // selections name elements of those choices: "referenceDataRequest" in the first,
    // "referenceDataResponse" and "errorResponse" in the second.
    reference.request() = "Request";
    setText(&reference.requestSelection(), "referenceDataRequest");
    setText(&reference.response(), "Response");
    reference.responseSelection().emplace_back("referenceDataResponse");
    reference.responseSelection().emplace_back("errorResponse");
    setText(&reference.pivotElementName(), "securities");
    reference.maxPivotElementsPerRequest().makeValue(100);
    reference.timeout().makeValue(30000);

    sd::Operation& authorization = service->operation().emplace_back();
    authorization.name() = "UserEntitlementsAuthorization";
    authorization.status().makeValue(sd::Status::PendingDeprecation);
    // The largest signed 32-bit value, 2^31 - 1.
    authorization.serviceId().makeValue(2147483647);
    authorization.request() = "AuthorizationRequest";
    setText(&authorization.response(), "AuthorizationResponse");
    authorization.isAuthorizationRequest().makeValue(true);
    authorization.timeout().makeValue(5000);

    sd::Event& ticks = service->event().emplace_back();
    ticks.name() = "MarketDataEvents";
    ticks.eventType() = "MarketDataEvents";
    setText(&ticks.description(), "Ticks and summaries");
    ticks.eventId().push_back(1);
    ticks.eventId().push_back(2);
    // 2^32, the first value that needs more than 32 bits; cut to 32 bits it would become 0.
    ticks.eventId().push_back(std::int64_t(4294967296LL));
    addProperty(&ticks.property(), "fieldIdStart", "100");

    sd::Event& status = service->event().emplace_back();
    status.name() = "SubscriptionStatusEventWithAVeryLongName";
    status.status().makeValue(sd::Status::Deprecated);
    status.eventType() = "SubscriptionStatus";
    status.eventId().push_back(9);
    addProperty(&status.property(), "Logging.Enabled", "false");
    status.cacheable() = false;

    addProperty(&service->property(), "Logging.FilePath", "/var/log/zelqor/mktdata-secure.log");
    service->defaultServiceId().makeValue(120);
    setText(&service->resolutionService(), "//zelqor/resolver");
    service->initialValueSupported().makeValue(true);
    service->recapEventId().makeValue(3);
    setText(&service->wildCardSubscriptionSupport(), "none");
    setText(&service->serviceVisibility(), "public");
    service->publisherSupportsRecap() = true;
    service->authoritativeSourceSupportsRecap() = false;
    service->subscriberResolutionServiceId().makeValue(18);
    setText(&service->publisherSubType(), "pub-sub");
    service->publisherResolutionServiceId().makeValue(19);
    service->isMetered() = true;
    service->persistentLastValueCache() = true;

    setText(&schema->name(), "MarketDataSchema");
    // The same text as `k_MARKET_DATA_DEFINITION_VERSION`; change both together. The service's own
    // version, 1.0.3, is separate.
    setText(&schema->version(), "4.12.0");

    sd::SimpleType& ticker = schema->simpleType().emplace_back();
    ticker.name() = "TickerSymbol";
    ticker.type() = sd::DataType::String;
    ticker.description() = "An exchange ticker";
    addProperty(&ticker.property(), "maxLength", "32");
    {
        // `makeDefaultValue` makes the optional group of constraints present, and the constraint
        // is then appended to the list inside it.
        sd::Constraint& length = ticker.constraint().makeDefaultValue().constraint().emplace_back();
        length.type() = "length";
        length.value().name() = "TickerLength";
        // The list of limits has its own type: the ticker is a String, its length limit an Int32.
        // The limit of 32 agrees with the "maxLength" property above.
        length.value().type() = sd::DataType::Int32;
        addConstant(&length.value().constant(), "max", "Longest ticker").value().makeInt32(32);
    }

    // No element of this schema uses this type; it is there for its constants. Their kinds follow
    // neither the type's Bytearray nor the list's String, as each constant chooses its own.
    sd::SimpleType& any = schema->simpleType().emplace_back();
    any.name() = "AnyConstant";
    any.status().makeValue(sd::Status::Inactive);
    any.type() = sd::DataType::Bytearray;
    any.description() = "One constant of every kind";
    {
        sd::Constraint& every = any.constraint().makeDefaultValue().constraint().emplace_back();
        every.type() = "enumeration";
        sd::ConstantsList& list = every.value();
        list.name() = "EveryKindOfConstantThatTheFormatKnowsAbout";
        list.status().makeValue(sd::Status::Active);
        list.type() = sd::DataType::String;
        // The count matches the ten `addConstant` calls below; keep it in step when adding a kind.
        list.description() = "Ten alternatives";
        qvlink::api::List<sd::Constant>& constants = list.constant();
        addConstant(&constants, "flag").value().makeBoolean(true);
        addConstant(&constants, "letter").value().makeCharValue('A');
        // Month, day, minute and second are single digits here and in the next constant, so their
        // written form depends on zero padding. The two offsets, 60 and -300, cover both signs.
        addConstant(&constants, "day").value().makeDate(
            qvlink::foundation::DateTz(qvlink::foundation::Date(2024, 3, 5), 60));
        addConstant(&constants, "moment")
            .value()
            .makeDatetime(qvlink::foundation::DatetimeTz(
                qvlink::foundation::Datetime(2024, 3, 5, 14, 7, 9, 250), -300));
        // 0.15625 is 5/32, which a binary float holds exactly, so no rounding shows in the text.
        addConstant(&constants, "ratio").value().makeFloat32(0.15625);
        addConstant(&constants, "avogadro").value().makeFloat64(6.02214076e23);
        // Above the signed 32-bit maximum of 2147483647 but below 2^32, hence the 64-bit argument.
        addConstant(&constants, "large").value().makeInt32(std::int64_t(3000000000LL));
        sd::Constant& lowest = addConstant(&constants, "lowest");
        lowest.status().makeValue(sd::Status::Deprecated);
        // This is -(2^63 - 1), one above the smallest 64-bit value; the magnitude 2^63 itself does
        // not fit a `long long` literal.
        lowest.value().makeInt64(-std::int64_t(9223372036854775807LL));
        addConstant(&constants, "text").value().makeString().assign("a<b & c");
        addConstant(&constants, "noon").value().makeTime(
            qvlink::foundation::TimeTz(qvlink::foundation::Time(14, 7, 9, 250), 60));
    }

    sd::SequenceType& request = schema->sequenceType().emplace_back();
    request.name() = "ReferenceDataRequest";
    request.description() = "Asks for fields of securities";
    {
        sd::Element& securities = addElement(&request.element(), "securities", "TickerSymbol");
        securities.id().makeValue(1);
        // The bounds are texts, not numbers, because an upper bound can also be the word
        // "unbounded".
        setText(&securities.minOccurs(), "1");
        setText(&securities.maxOccurs(), "unbounded");
        securities.description() = "Tickers";
        securities.alternateId().push_back(101);
        securities.alternateName().emplace_back("tickers");
        securities.alternateName().emplace_back("secs");
        sd::ElementFieldset& realtime = securities.fieldset().emplace_back();
        realtime.tag() = "RT";
        realtime.name() = "realtime";
        sd::ElementFieldset& delayed = securities.fieldset().emplace_back();
        delayed.tag() = "DL";
        delayed.name() = "delayed";

        sd::Element& fields = addElement(&request.element(),
                                         "fieldsWithAnUnusuallyLongElementNameForWrapping",
                                         "String");
        fields.id().makeValue(2);
        setText(&fields.minOccurs(), "0");
        setText(&fields.maxOccurs(), "400");
        fields.status().makeValue(sd::Status::Deprecated);
        fields.description() = "Field mnemonics";
        addProperty(&fields.property(), "alias", "flds");
        // An optional holding false is present, which differs from one never set.
        fields.deprecated_dont_use().makeValue(false);
        fields.nillable().makeValue(true);
        fields.cacheable() = false;
        fields.cachedOnlyOnInitialPaint() = true;
    }
    // Makes the group of constraints present but empty, unlike the ticker's, which holds one. It
    // has to stay ahead of the calls below, which append to the same list of sequence types that
    // `request` refers into.
    request.constraint().makeDefaultValue();

    // "PricingSource" is added only at the end of this function; that works because an element
    // stores just the name of its type.
    addSimpleSequence(schema, "ReferenceDataResponse", "source", "PricingSource");
    addSimpleSequence(schema, "AuthorizationRequest", "token", "String");
    addSimpleSequence(schema, "AuthorizationResponse", "granted", "Boolean");
    addSimpleSequence(schema, "MarketDataEvents", "last", "Float64");
    addSimpleSequence(schema, "SubscriptionStatus", "reason", "String");

    sd::ChoiceType& requestChoice = schema->choiceType().emplace_back();
    requestChoice.name() = "Request";
    addElement(&requestChoice.element(), "referenceDataRequest", "ReferenceDataRequest");

    sd::ChoiceType& response = schema->choiceType().emplace_back();
    response.name() = "Response";
    response.status().makeValue(sd::Status::Active);
    addElement(&response.element(), "referenceDataResponse", "ReferenceDataResponse");
    addElement(&response.element(), "errorResponse", "String");

    sd::EnumerationType& pricing = schema->enumerationType().emplace_back();
    pricing.name() = "PricingSource";
    pricing.type() = sd::DataType::String;
    pricing.description() = "Where a price comes from";
    // An enumerator is a constant like those above; its value is made a String to agree with the
    // type of the enumeration.
    addConstant(&pricing.enumerator(), "BGN", "Generic composite").value().makeString().assign(
        "BGN");
    sd::Constant& exchange = addConstant(&pricing.enumerator(), "EXCH", "The exchange itself");
    exchange.status().makeValue(sd::Status::Inactive);
    exchange.value().makeString().assign("EXCH");
}

// The name and version of the definition that `buildMarketData` fills.
inline constexpr const char* k_MARKET_DATA_DEFINITION_NAME = "mktdata-definitions";
inline constexpr const char* k_MARKET_DATA_DEFINITION_VERSION = "4.12.0";

// The XML document of the first service of `definition`, as the service
// serializer writes it with the definition's name and version; empty when
// the definition holds no service or the serializer refuses it.
inline std::string documentOf(const sd::ServiceDefinition& definition)
{
    std::string text;
    // Guards the access to the first service below.
    if (definition.service().empty()) {
        return text;
    }
    // The serializer's result is not looked at: `text` stays empty unless the callback runs. The
    // lambda captures nothing, so it reaches `text` through the `stream` pointer, which is the
    // last argument handed back to it.
    qvlink::api::ServiceSerializer::serialize(
        std::string_view(definition.name().data(), definition.name().size()),
        std::string_view(definition.version().data(), definition.version().size()),
        definition.service()[0], &definition.schema(),
        [](const char* data, int length, void* stream) {
            // `assign` replaces what was there, so this relies on the whole document arriving in a
            // single call. The explicit length means the data need not end in a null character.
            static_cast<std::string*>(stream)->assign(data, static_cast<std::size_t>(length));
            return 0;
        },
        &text);
    return text;
}

}  // namespace servicedefinitionsamples
}  // namespace testing_support

#endif
