#ifndef SRC_COMMON_LOGTEXT_H
#define SRC_COMMON_LOGTEXT_H

// `composeLogText`: the printed form of a log message made of a text and
// named attributes, for use as the operand of a log statement, so that the
// attributes are built only when the statement passes its threshold:
//
//     QV_LOG_DEBUG << composeLogText(" <-- request", contextIdAttribute(id));

#include <sstream>
#include <string>
#include <string_view>

#include "foundation/logging/logmessage.h"

namespace qvlink {

template <class... ATTRIBUTES>
std::string composeLogText(std::string_view text, const ATTRIBUTES&... attributes)
{
    foundation::LogMessage message;
    message << text;
    ((message << attributes), ...);
    std::ostringstream stream;
    stream << message;
    return stream.str();
}

}  // namespace qvlink

#endif
