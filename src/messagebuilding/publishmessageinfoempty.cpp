/*
 * Supplies the values and refusals of a builder that holds no message. Its readers return
 * references, so each value sits in a function-local static pointer to a heap object: it is made
 * on the first call and stays valid even while other statics are destroyed at exit.
 */
#include "src/messagebuilding/publishmessageinfoempty.h"

#include "src/common/errorutil.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink {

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

// The operation name is ignored: encodeInto and the content operations all report the same text.
int PublishMessageInfoEmpty::refuse(const char*)
{
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Empty element stack");
}

int PublishMessageInfoEmpty::encodeInto(api::SubscriptionDataMsgFormatter&)
{
    return refuse("encodeInto");
}

}  // namespace qvlink
