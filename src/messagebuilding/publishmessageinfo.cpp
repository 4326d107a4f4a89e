/*
 * Supplies the fallback for every content operation of a builder: the arguments are ignored and
 * the call ends in refuse, so a builder supports only what it overrides. Because refuse is
 * virtual, one override changes the answer of all these fallbacks together.
 */
#include "src/messagebuilding/publishmessageinfo.h"

#include "src/common/errorutil.h"

namespace qvlink {

PublishMessageInfo::~PublishMessageInfo() = default;

// The name goes to %s, so it must be a terminated string and not null; setValueInt32, for example,
// yields "Invalid operation setValue".
int PublishMessageInfo::refuse(const char* operation)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE, "Invalid operation %s", operation);
}

// The typed sets share one operation name, so the error text does not tell which type was tried.
int PublishMessageInfo::setValueFromName(Name, Name) { return refuse("setValue"); }
int PublishMessageInfo::setValueString(Name, const char*) { return refuse("setValue"); }
int PublishMessageInfo::setValueDatetime(Name, const HighPrecisionDatetime&)
{
    return refuse("setValue");
}
int PublishMessageInfo::setValueFloat64(Name, double) { return refuse("setValue"); }
int PublishMessageInfo::setValueFloat32(Name, float) { return refuse("setValue"); }
int PublishMessageInfo::setValueInt64(Name, std::int64_t) { return refuse("setValue"); }
int PublishMessageInfo::setValueInt32(Name, std::int32_t) { return refuse("setValue"); }
int PublishMessageInfo::setValueChar(Name, char) { return refuse("setValue"); }
int PublishMessageInfo::setValueBool(Name, bool) { return refuse("setValue"); }
// PublishMessageInfoBase routes the typed sets to its derived builder but not this one, so a
// builder on that base still refuses null unless it overrides this itself.
int PublishMessageInfo::setValueNull(Name) { return refuse("setValueNull"); }
int PublishMessageInfo::pushElement(Name) { return refuse("pushElement"); }
int PublishMessageInfo::popElement() { return refuse("popElement"); }
int PublishMessageInfo::appendValueFromName(Name) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueString(const char*) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueDatetime(const HighPrecisionDatetime&)
{
    return refuse("appendValue");
}
int PublishMessageInfo::appendValueFloat64(double) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueFloat32(float) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueInt64(std::int64_t) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueInt32(std::int32_t) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueChar(char) { return refuse("appendValue"); }
int PublishMessageInfo::appendValueBool(bool) { return refuse("appendValue"); }
// Reports its own name, which sets it apart from the refused value appends above.
int PublishMessageInfo::appendElement() { return refuse("appendElement"); }

}  // namespace qvlink
