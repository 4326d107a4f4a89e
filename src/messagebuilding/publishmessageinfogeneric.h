#ifndef SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOGENERIC_H
#define SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOGENERIC_H

// `PublishMessageInfoGeneric`: the builder of messages of any shape. The
// message is a tree of schema-bound `FieldImpl` elements walked through an
// element stack whose bottom entry is the root; every value operation acts
// on the element on top of the stack. Published, the whole tree is
// BER-encoded once into one schema-based event (format 3, a one-byte
// payload prefix holding the encoding 2), which is kept and appended to
// every subscription-data message until an operation changes the message
// or its header values.
//
// The stack lives in a 64-byte buffer inside the builder for up to eight
// entries; deeper stacks move to the builder's allocator.
//
// Concurrency: filled by one thread at a time; `encodeInto` may be called
// from several threads at once (not while the builder is being filled):
// its lock makes the check of the kept event, the encoding and the append
// one critical section.

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfobase.h"
#include "src/ticks/fixedbufferallocator.h"

namespace qvlink::api {
class SchemaEventBuilder;
}  // namespace qvlink::api

namespace qvlink {

class IElement;

class PublishMessageInfoGeneric final : public PublishMessageInfoBase<PublishMessageInfoGeneric> {
  public:
    // The default extended-header template: the seqno word only.
    static constexpr int k_DEFAULT_TEMPLATE = 0x10;

    // A builder of `root` with the given header values; a non-zero
    // `resetDataSource` writes the event's dataSourceId word as 0.
    PublishMessageInfoGeneric(std::shared_ptr<FieldImpl> root, int eventId,
                              SequenceNumber sequenceNumber, std::shared_ptr<TopicImpl> topic,
                              int resetDataSource, int extendedHeaderTemplate,
                              foundation::Allocator* allocator = nullptr);
    // Event id 0, null sequence number, no topic, reset flag 0, template
    // 0x10.
    explicit PublishMessageInfoGeneric(std::shared_ptr<FieldImpl> root,
                                       foundation::Allocator* allocator = nullptr);
    // As above over a root the creator keeps alive (not shared, so
    // `element` is empty and `encodeInto` refuses).
    explicit PublishMessageInfoGeneric(IElement* borrowedRoot,
                                       foundation::Allocator* allocator = nullptr);
    ~PublishMessageInfoGeneric() override;

    int setValueNull(Name name) override;
    int pushElement(Name name) override;
    int popElement() override;
    int appendValueFromName(Name value) override;
    int appendValueString(const char* value) override;
    int appendValueDatetime(const HighPrecisionDatetime& value) override;
    int appendValueFloat64(double value) override;
    int appendValueFloat32(float value) override;
    int appendValueInt64(std::int64_t value) override;
    int appendValueInt32(std::int32_t value) override;
    int appendValueChar(char value) override;
    int appendValueBool(bool value) override;
    int appendElement() override;
    void setSequenceNumber(int sequenceNumber) override;
    void setEventId(int eventId) override;
    int encodeInto(api::SubscriptionDataMsgFormatter& formatter) override;
    std::shared_ptr<FieldImpl> element() override { return d_root; }
    int stackDepth() const override { return static_cast<int>(d_stack.size()); }
    bool hasElement() const override { return d_root != nullptr || d_borrowedRoot_p != nullptr; }

  private:
    friend class PublishMessageInfoBase<PublishMessageInfoGeneric>;

    using StackAllocator = FixedBufferAllocator<64, 8>;
    using Stack = std::vector<FieldImpl*, foundation::StlAllocator<FieldImpl*>>;

    // The top element, or null after storing "Empty element stack".
    FieldImpl* top();
    // The result of a value operation; a success makes the kept event
    // stale.
    int changed(int rc);
    // The shared paths of the sets and the appends: the top element, the
    // name (sets), "Null value" when `isNullValue`, then the operation on
    // the top element.
    template <class SET>
    int setNamed(Name name, bool isNullValue, SET set);
    // The shared path of every typed set.
    int set(Name name, Given given, const Value& value);
    template <class APPEND>
    int appendTo(bool isNullValue, APPEND append);
    // Gets or makes the named child of the top element; a child that
    // existed already is refused.
    int freshChild(FieldImpl** child, Name name);
    // Under the lock: encodes the tree into a new kept event.
    int encode();

    StackAllocator d_stackAllocator;
    Stack d_stack;
    std::shared_ptr<api::SchemaEventBuilder> d_event;  // null when stale
    std::mutex d_lock;
    std::shared_ptr<FieldImpl> d_root;
    IElement* d_borrowedRoot_p = nullptr;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
