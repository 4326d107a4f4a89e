#ifndef SRC_MESSAGEBUILDING_MESSAGEFORMATTERIMPL_H
#define SRC_MESSAGEBUILDING_MESSAGEFORMATTERIMPL_H

// `MessageFormatterImpl`: what a message formatter handle of the C
// interface stands for. It fills one message through that message's
// builder, whose ownership it shares: a formatter handed to an application
// may outlive the event or appender that made the builder, and must still
// find its builder there. The object behind the handle is held by a shared
// pointer and counted through `SharedHandle`.

#include <memory>

#include "src/common/sharedhandle.h"
#include "src/messagebuilding/publishmessageinfo.h"

namespace qvlink {

class MessageFormatterImpl : public SharedHandle {
  public:
    // A formatter over `builder`, which must not be empty.
    explicit MessageFormatterImpl(std::shared_ptr<PublishMessageInfo> builder);

    PublishMessageInfo& builder() const { return *d_builder; }
    const std::shared_ptr<PublishMessageInfo>& sharedBuilder() const { return d_builder; }

  private:
    std::shared_ptr<PublishMessageInfo> d_builder;
};

}  // namespace qvlink

#endif
