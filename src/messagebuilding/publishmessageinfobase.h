#ifndef SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOBASE_H
#define SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOBASE_H

// `PublishMessageInfoBase`: what the flat and the generic builder share.
// Both keep the header values a published message carries (event id,
// sequence number, topic, correlation id, the reset flag and the
// extended-header template) and read them back alike; both take a value for
// a named sub-element through one path of their own. The typed sets pack
// their value into a `Value` with its kind and hand it to
// `Derived::set(Name, Given, const Value&)`, so each builder converts the
// nine kinds in one place.

#include <cstdint>
#include <memory>
#include <utility>

#include "src/common/correlationid.h"
#include "src/common/datetimeutil.h"
#include "src/common/name.h"
#include "src/messagebuilding/publishmessageinfo.h"

namespace qvlink {

template <class Derived>
class PublishMessageInfoBase : public PublishMessageInfo {
  public:
    // The kinds of value a set is given.
    enum Given { e_CHAR, e_INT32, e_INT64, e_FLOAT32, e_FLOAT64, e_STRING, e_DATETIME,
                 e_FROM_NAME, e_BOOL };

    // A value of one of the kinds; only the member of its kind is read.
    struct Value {
        char d_char = 0;
        std::int32_t d_int32 = 0;
        std::int64_t d_int64 = 0;
        float d_float32 = 0;
        double d_float64 = 0;
        const char* d_string = nullptr;
        HighPrecisionDatetime d_datetime{};
        Name d_name{};
        bool d_bool = false;
    };

    int setValueFromName(Name name, Name value) override
    {
        return derived().set(name, e_FROM_NAME, {.d_name = value});
    }
    int setValueString(Name name, const char* value) override
    {
        return derived().set(name, e_STRING, {.d_string = value});
    }
    int setValueDatetime(Name name, const HighPrecisionDatetime& value) override
    {
        return derived().set(name, e_DATETIME, {.d_datetime = value});
    }
    int setValueFloat64(Name name, double value) override
    {
        return derived().set(name, e_FLOAT64, {.d_float64 = value});
    }
    int setValueFloat32(Name name, float value) override
    {
        return derived().set(name, e_FLOAT32, {.d_float32 = value});
    }
    int setValueInt64(Name name, std::int64_t value) override
    {
        return derived().set(name, e_INT64, {.d_int64 = value});
    }
    int setValueInt32(Name name, std::int32_t value) override
    {
        return derived().set(name, e_INT32, {.d_int32 = value});
    }
    int setValueChar(Name name, char value) override
    {
        return derived().set(name, e_CHAR, {.d_char = value});
    }
    int setValueBool(Name name, bool value) override
    {
        return derived().set(name, e_BOOL, {.d_bool = value});
    }

    // Not part of the published event.
    void setCorrelationId(const CorrelationId& correlationId) override
    {
        d_correlationId = correlationId;
    }

    int eventId() const override { return d_eventId; }
    const CorrelationId& correlationId() const override { return d_correlationId; }
    const SequenceNumber& sequenceNumber() const override { return d_sequenceNumber; }
    const std::shared_ptr<TopicImpl>& topic() const override { return d_topic; }
    int fragmentType() const override { return fragmentTypeOf(d_template); }

  protected:
    // The header values; the reset flag is kept as 0 or 1.
    PublishMessageInfoBase(int eventId, SequenceNumber sequenceNumber,
                           std::shared_ptr<TopicImpl> topic, int resetDataSource,
                           int extendedHeaderTemplate)
    : d_eventId(eventId)
    , d_sequenceNumber(sequenceNumber)
    , d_topic(std::move(topic))
    , d_resetDataSource(resetDataSource != 0)
    , d_template(extendedHeaderTemplate)
    {
    }

    int d_eventId;
    SequenceNumber d_sequenceNumber;
    std::shared_ptr<TopicImpl> d_topic;
    CorrelationId d_correlationId;
    int d_resetDataSource;
    int d_template;

  private:
    Derived& derived() { return static_cast<Derived&>(*this); }
};

}  // namespace qvlink

#endif
