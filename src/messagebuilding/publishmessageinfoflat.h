#ifndef SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOFLAT_H
#define SRC_MESSAGEBUILDING_PUBLISHMESSAGEINFOFLAT_H

// `PublishMessageInfoFlat`: the builder of messages whose elements are all
// simple, non-array values. Each set converts the value to the field's data
// type and writes it at once as a tick field of a self-describing event,
// keyed by the field's schema id. A 4096-bit set records the written ids
// (by their low 12 bits); a set that finds its bit taken (a field set
// twice, or two ids 4096 apart) decodes what was written into an element
// tree and continues on that tree for good, so the last value wins; such a
// tree is published through `FlatSchemaEncoder`.
//
// Refused always: the element stack and the appends (0x10009 "Invalid
// operation ...", `PublishMessageInfo::refuse`); a name that is not a sub-element of the message
// (0x6000d), in both states. A float that is NaN or outside the range of an
// integer field, and a date-time with date and time parts whose UTC instant
// lies outside 1970-01-01T00:00:00 .. 2106-02-07T06:28:15.999 (readers take
// the seconds unsigned), are refused (0x4000c) in both states.
//
// Filled and encoded by one thread at a time; no lock.

#include <bitset>
#include <memory>

#include "foundation/memory/allocator.h"
#include "groups/api/ticks/eventbuilders.h"
#include "src/messagebuilding/publishmessageinfobase.h"

namespace qvlink {

class SchemaFieldDefImpl;

class PublishMessageInfoFlat final : public PublishMessageInfoBase<PublishMessageInfoFlat> {
  public:
    static constexpr int k_NUM_BITS = 4096;

    // A builder of a message of `definition` (which must outlive it).
    PublishMessageInfoFlat(int eventId, const SchemaFieldDefImpl* definition,
                           SequenceNumber sequenceNumber, std::shared_ptr<TopicImpl> topic,
                           int resetDataSource, int extendedHeaderTemplate,
                           foundation::Allocator* allocator = nullptr);
    ~PublishMessageInfoFlat() override;

    int setValueNull(Name name) override;
    void setSequenceNumber(int sequenceNumber) override;
    void setEventId(int eventId) override;
    int encodeInto(api::SubscriptionDataMsgFormatter& formatter) override;
    std::shared_ptr<FieldImpl> element() override;
    int stackDepth() const override { return 1; }
    bool hasElement() const override { return true; }

  private:
    friend class PublishMessageInfoBase<PublishMessageInfoFlat>;

    // The sub-element `name` of the message, or 0x6000d.
    int findField(const SchemaFieldDefImpl** field, Name name) const;
    // The shared path of every typed set.
    int set(Name name, Given given, const Value& value);
    // Converts and writes `value` for `field`; nothing written on failure.
    int write(const SchemaFieldDefImpl& field, Given given, const Value& value);
    // Logs the collision of `name` and moves to the fallback tree.
    void collide(Name name);

    const SchemaFieldDefImpl* d_definition_p;
    api::SubscriptionDataMsgBuilder d_event;
    std::shared_ptr<FieldImpl> d_fallback;
    std::bitset<k_NUM_BITS> d_written;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
