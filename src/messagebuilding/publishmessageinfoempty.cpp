#include "src/messagebuilding/publishmessageinfoempty.h"

#include "src/common/errorutil.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink {

PublishMessageInfo::~PublishMessageInfo() = default;

namespace empty_builder_detail {

int refuse()
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Empty element stack");
}

}  // namespace empty_builder_detail

using empty_builder_detail::refuse;

PublishMessageInfoEmpty& PublishMessageInfoEmpty::instance()
{
    // Made once, never destroyed: callers may hold it until the process ends.
    static PublishMessageInfoEmpty* const s_instance = new PublishMessageInfoEmpty();
    return *s_instance;
}

const CorrelationId& PublishMessageInfoEmpty::unsetCorrelationId()
{
    static const CorrelationId* const s_id = new CorrelationId();
    return *s_id;
}

const PublishMessageInfo::SequenceNumber& PublishMessageInfoEmpty::nullSequenceNumber()
{
    static const SequenceNumber* const s_value = new SequenceNumber();
    return *s_value;
}

const std::shared_ptr<TopicImpl>& PublishMessageInfoEmpty::emptyTopic()
{
    static const std::shared_ptr<TopicImpl>* const s_topic = new std::shared_ptr<TopicImpl>();
    return *s_topic;
}

int PublishMessageInfoEmpty::setValueFromName(Name, Name) { return refuse(); }
int PublishMessageInfoEmpty::setValueString(Name, const char*) { return refuse(); }
int PublishMessageInfoEmpty::setValueDatetime(Name, const HighPrecisionDatetime&) { return refuse(); }
int PublishMessageInfoEmpty::setValueFloat64(Name, double) { return refuse(); }
int PublishMessageInfoEmpty::setValueFloat32(Name, float) { return refuse(); }
int PublishMessageInfoEmpty::setValueInt64(Name, std::int64_t) { return refuse(); }
int PublishMessageInfoEmpty::setValueInt32(Name, std::int32_t) { return refuse(); }
int PublishMessageInfoEmpty::setValueChar(Name, char) { return refuse(); }
int PublishMessageInfoEmpty::setValueBool(Name, bool) { return refuse(); }
int PublishMessageInfoEmpty::setValueNull(Name) { return refuse(); }
int PublishMessageInfoEmpty::pushElement(Name) { return refuse(); }
int PublishMessageInfoEmpty::popElement() { return refuse(); }
int PublishMessageInfoEmpty::appendValueFromName(Name) { return refuse(); }
int PublishMessageInfoEmpty::appendValueString(const char*) { return refuse(); }
int PublishMessageInfoEmpty::appendValueDatetime(const HighPrecisionDatetime&) { return refuse(); }
int PublishMessageInfoEmpty::appendValueFloat64(double) { return refuse(); }
int PublishMessageInfoEmpty::appendValueFloat32(float) { return refuse(); }
int PublishMessageInfoEmpty::appendValueInt64(std::int64_t) { return refuse(); }
int PublishMessageInfoEmpty::appendValueInt32(std::int32_t) { return refuse(); }
int PublishMessageInfoEmpty::appendValueChar(char) { return refuse(); }
int PublishMessageInfoEmpty::appendValueBool(bool) { return refuse(); }
int PublishMessageInfoEmpty::appendElement() { return refuse(); }
int PublishMessageInfoEmpty::encodeInto(api::SubscriptionDataMsgFormatter&) { return refuse(); }

}  // namespace qvlink
