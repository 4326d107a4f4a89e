#ifndef SRC_MESSAGEBUILDING_MESSAGEFORMATTERIMPL_H
#define SRC_MESSAGEBUILDING_MESSAGEFORMATTERIMPL_H

// `MessageFormatterImpl`: what a message formatter handle of the C
// interface stands for. It fills one message through that message's
// builder, whose ownership it shares: a formatter handed to an application
// may outlive the event or appender that made the builder, and must still
// find its builder there. The object behind the handle is held by a shared
// pointer and counted through `SharedHandle`.
//
// A formatter made for a test message also holds the message's element
// definition and the self-describing schema derived from it
// (`SchemaRecordUtil`), and can then fill the message from JSON or XML
// text: the text is decoded into an aggregate of the record "Root" and
// replayed into the builder element by element, in schema order, as the
// typed setters would be called (scalars set, arrays pushed and appended,
// sequences and choices pushed, filled and popped). Results:
//   0        the whole text was replayed;
//   0x20002  "Error parsing input string": the text does not decode into
//            the message's shape (nothing is touched);
//   6        the replay failed: a choice with nothing in it ("Empty
//            choices are not valid!"), an unsupported type, or the first
//            refusal of the builder (its own text); what was set before
//            stays, and the elements pushed on the way stay pushed;
//   0x10009  "Message formatter has no message schema" for a formatter
//            that holds no schema.
// Each failure is stored in the calling thread's last-error record.
//
// One thread uses a formatter at a time; the schema is only read.

#include <memory>

#include "foundation/selfdesc/aggregate.h"
#include "foundation/selfdesc/schema.h"
#include "src/common/name.h"
#include "src/common/sharedhandle.h"
#include "src/messagebuilding/publishmessageinfo.h"

namespace qvlink {

class SchemaFieldDefImpl;
class SchemaTypeDefImpl;

class MessageFormatterImpl : public SharedHandle {
  public:
    // A formatter over `builder`, which must not be empty.
    explicit MessageFormatterImpl(std::shared_ptr<PublishMessageInfo> builder);
    // The same for a test message of `definition` (which must outlive the
    // formatter) with its derived `schema`.
    MessageFormatterImpl(std::shared_ptr<PublishMessageInfo> builder,
                         const SchemaFieldDefImpl* definition,
                         std::shared_ptr<const foundation::selfdesc::Schema> schema);

    PublishMessageInfo& builder() const { return *d_builder; }
    const std::shared_ptr<PublishMessageInfo>& sharedBuilder() const { return d_builder; }
    const SchemaFieldDefImpl* definition() const { return d_definition_p; }
    const std::shared_ptr<const foundation::selfdesc::Schema>& schema() const { return d_schema; }

    // Fill the message from NUL-terminated text (not null); see above.
    int formatMessageJson(const char* text);
    int formatMessageXml(const char* text);

    // Whether `value` holds anything to replay for `type`.
    static bool hasContent(const foundation::selfdesc::Aggregate& value,
                           const SchemaTypeDefImpl& type);

  private:
    template <class DECODE>
    int formatMessage(const char* text, bool makePresent, DECODE decode);

    void replayFields(const foundation::selfdesc::Aggregate& value,
                      const SchemaTypeDefImpl& type);
    void replayValue(Name name, const SchemaFieldDefImpl& element,
                     const foundation::selfdesc::Aggregate& value);
    void replayArray(Name name, const SchemaFieldDefImpl& element,
                     const foundation::selfdesc::Aggregate& value);

    std::shared_ptr<PublishMessageInfo> d_builder;
    const SchemaFieldDefImpl* d_definition_p = nullptr;
    std::shared_ptr<const foundation::selfdesc::Schema> d_schema;
};

// The text decoders of the formatter: 0 when the whole text decoded into
// `*aggregate`.
int decodeJsonText(foundation::selfdesc::AggregateRaw* aggregate, const char* text);
int decodeXmlText(foundation::selfdesc::AggregateRaw* aggregate, const char* text);

}  // namespace qvlink

#endif
