#include "src/messagebuilding/messageformatterimpl.h"

#include <utility>

namespace qvlink {

MessageFormatterImpl::MessageFormatterImpl(std::shared_ptr<PublishMessageInfo> builder)
: d_builder(std::move(builder))
{
}

}  // namespace qvlink
