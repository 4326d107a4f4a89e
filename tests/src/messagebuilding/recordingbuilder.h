#ifndef TESTS_SRC_MESSAGEBUILDING_RECORDINGBUILDER_H
#define TESTS_SRC_MESSAGEBUILDING_RECORDINGBUILDER_H

// A message builder for tests of what drives a builder: it records each
// call as "operation name value" and answers every call with a chosen code
// (and the text "builder says no" when that is not 0).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/common/errorutil.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/publishmessageinfoempty.h"

namespace qvlink::recordingBuilder {

class RecordingBuilder : public PublishMessageInfo {
  public:
    std::vector<std::string> d_calls;
    int d_result = 0;

    int setValueFromName(Name name, Name value) override { return record("setValueFromName", name, text(value)); }
    int setValueString(Name name, const char* value) override { return record("setValueString", name, value ? value : "<null>"); }
    int setValueDatetime(Name name, const HighPrecisionDatetime& value) override { return record("setValueDatetime", name, text(value)); }
    int setValueFloat64(Name name, double value) override { return record("setValueFloat64", name, std::to_string(value)); }
    int setValueFloat32(Name name, float value) override { return record("setValueFloat32", name, std::to_string(value)); }
    int setValueInt64(Name name, std::int64_t value) override { return record("setValueInt64", name, std::to_string(value)); }
    int setValueInt32(Name name, std::int32_t value) override { return record("setValueInt32", name, std::to_string(value)); }
    int setValueChar(Name name, char value) override { return record("setValueChar", name, std::string(1, value)); }
    int setValueBool(Name name, bool value) override { return record("setValueBool", name, value ? "true" : "false"); }
    int setValueNull(Name name) override { return record("setValueNull", name, ""); }
    int pushElement(Name name) override { return record("pushElement", name, ""); }
    int popElement() override { return record("popElement", Name(), ""); }
    int appendValueFromName(Name value) override { return record("appendValueFromName", Name(), text(value)); }
    int appendValueString(const char* value) override { return record("appendValueString", Name(), value ? value : "<null>"); }
    int appendValueDatetime(const HighPrecisionDatetime& value) override { return record("appendValueDatetime", Name(), text(value)); }
    int appendValueFloat64(double value) override { return record("appendValueFloat64", Name(), std::to_string(value)); }
    int appendValueFloat32(float value) override { return record("appendValueFloat32", Name(), std::to_string(value)); }
    int appendValueInt64(std::int64_t value) override { return record("appendValueInt64", Name(), std::to_string(value)); }
    int appendValueInt32(std::int32_t value) override { return record("appendValueInt32", Name(), std::to_string(value)); }
    int appendValueChar(char value) override { return record("appendValueChar", Name(), std::string(1, value)); }
    int appendValueBool(bool value) override { return record("appendValueBool", Name(), value ? "true" : "false"); }
    int appendElement() override { return record("appendElement", Name(), ""); }
    void setSequenceNumber(int) override {}
    void setCorrelationId(const CorrelationId&) override {}
    void setEventId(int) override {}
    int encodeInto(api::SubscriptionDataMsgFormatter&) override { return 0; }
    std::shared_ptr<FieldImpl> element() override { return {}; }
    int stackDepth() const override { return 1; }
    bool hasElement() const override { return true; }
    int eventId() const override { return 0; }
    const CorrelationId& correlationId() const override { return PublishMessageInfoEmpty::unsetCorrelationId(); }
    const SequenceNumber& sequenceNumber() const override { return PublishMessageInfoEmpty::nullSequenceNumber(); }
    const std::shared_ptr<TopicImpl>& topic() const override { return PublishMessageInfoEmpty::emptyTopic(); }
    int fragmentType() const override { return 0; }

  private:
    static std::string text(Name name) { return name ? name.string() : "<null>"; }
    static std::string text(const HighPrecisionDatetime& value)
    {
        const qvlink_Datetime& d = value.datetime;
        return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) +
               " ms" + std::to_string(d.milliseconds) + " ps" + std::to_string(value.picoseconds) +
               " parts" + std::to_string(d.parts);
    }
    int record(const char* operation, Name name, const std::string& value)
    {
        d_calls.push_back(std::string(operation) + " " + text(name) + " " + value);
        if (d_result != 0) {
            ErrorUtil::setError(d_result, "builder says no");
        }
        return d_result;
    }
};

}  // namespace qvlink::recordingBuilder

#endif
