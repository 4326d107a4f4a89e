#ifndef SRC_ELEMENTS_MESSAGEIMPL_H
#define SRC_ELEMENTS_MESSAGEIMPL_H

// `MessageImpl`: one message of an event: its correlation ids, its root
// element (shared, so a message keeps its element tree alive, and a message
// made from part of a larger tree shares the ownership of the whole tree),
// the service it belongs to, and what its producer records about it (topic,
// fragment type, recap flags, user credentials, time received, request id,
// raw payload bytes of its event).
//
// Correlation ids: up to 32 live inside the message; a longer list is given
// at construction (the list form) and gets heap storage of exactly that
// many ids from the given allocator. Ids are never added to an existing
// message; `setCorrelationId` replaces them all by one.
//
// `createMessageImpl` makes a message and its shared count in one block
// from the process-wide message pool (a concurrent multipool of 10 pools,
// blocks of 8 to 4,096 bytes, built on first use and never destroyed). The
// sessions make the events they hand out from the same pool: messages and
// events an application keeps outlive the session that made them.
//
// A message is built completely by its producer before it is published and
// only read afterwards; it has no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "groups/api/messages/identificationoption.h"
#include "groups/api/wire/scopeduserid.h"
#include "include/qvlink/qvlink.h"
#include "src/common/correlationid.h"
#include "src/common/name.h"
#include "src/common/requestguid.h"
#include "src/common/sharedhandle.h"

namespace qvlink {

class FieldImpl;
class IElement;
class ServiceImpl;

// The credentials of the user behind the platform request that produced a
// message delivered to a publishing application, as the provider session
// reads them from the request's prolog options.
struct MessageUserCredentials {
    std::optional<api::ScopedUserId> d_scopedUserId;
    api::IdentificationOption d_identification;
    bool d_apiIdentUsed = false;
};

class MessageImpl : public SharedHandle {
  public:
    // Ids kept inside the message.
    static constexpr std::size_t k_INLINE_CORRELATION_IDS = 32;

    // Fragment types.
    enum FragmentType : std::uint8_t {
        FRAGMENT_NONE = QVLINK_MESSAGE_FRAGMENT_NONE,
        FRAGMENT_START = QVLINK_MESSAGE_FRAGMENT_START,
        FRAGMENT_INTERMEDIATE = QVLINK_MESSAGE_FRAGMENT_INTERMEDIATE,
        FRAGMENT_END = QVLINK_MESSAGE_FRAGMENT_END
    };

    // No correlation ids and no root element; the request id text is that
    // of `requestId` (empty when absent).
    explicit MessageImpl(const std::optional<RequestGuid>& requestId = std::nullopt);

    // One correlation id.
    MessageImpl(std::shared_ptr<IElement> elements, const CorrelationId& correlationId,
                const std::optional<qvlink_TimePoint>& timeReceived = std::nullopt,
                const std::optional<RequestGuid>& requestId = std::nullopt);

    // The ids of [begin, end): up to 32 inline, a longer list in heap
    // storage of exactly that many ids from `allocator` (the default when
    // null).
    MessageImpl(std::shared_ptr<IElement> elements, const CorrelationId* begin,
                const CorrelationId* end,
                const std::optional<qvlink_TimePoint>& timeReceived = std::nullopt,
                const std::optional<RequestGuid>& requestId = std::nullopt,
                foundation::Allocator* allocator = nullptr);

    // Destroys every id and gives heap storage back to its allocator.
    ~MessageImpl();

    MessageImpl(const MessageImpl&) = delete;
    MessageImpl& operator=(const MessageImpl&) = delete;

    // --- Correlation ids

    std::size_t numCorrelationIds() const { return d_numCorrelationIds; }

    // A copy of the id at `index`; an unset id when `index` is not below
    // the number of ids.
    CorrelationId correlationId(std::size_t index = 0) const;

    // Replaces every id by `correlationId` alone.
    void setCorrelationId(const CorrelationId& correlationId);

    // The allocator of the heap storage of the ids; null while the inline
    // storage is used.
    foundation::Allocator* correlationIdAllocator() const { return d_correlationIdAllocator_p; }

    // --- Elements and type

    // The root element; may be empty.
    const std::shared_ptr<IElement>& elements() const { return d_elements; }

    // The root element when it is a `FieldImpl`, sharing its ownership;
    // empty otherwise.
    const std::shared_ptr<FieldImpl>& fieldImpl() const { return d_fieldImpl; }

    // The name of the root element's definition; the null name without a
    // root element.
    Name messageType() const;

    // --- Service

    const std::shared_ptr<ServiceImpl>& service() const { return d_service; }
    void setService(const std::shared_ptr<ServiceImpl>& service);

    // --- Producer's records

    const std::shared_ptr<const std::string>& topicString() const { return d_topicString; }
    void setTopicString(std::shared_ptr<const std::string> topicString)
    {
        d_topicString = std::move(topicString);
    }

    std::int64_t topicId() const { return d_topicId; }
    void setTopicId(std::int64_t topicId) { d_topicId = topicId; }

    std::uint8_t fragmentType() const { return d_fragmentType; }
    void setFragmentType(std::uint8_t fragmentType) { d_fragmentType = fragmentType; }

    bool isRecap() const { return d_isRecap; }
    void setIsRecap(bool isRecap) { d_isRecap = isRecap; }

    bool isSolicited() const { return d_isSolicited; }
    void setIsSolicited(bool isSolicited) { d_isSolicited = isSolicited; }

    const std::optional<MessageUserCredentials>& userCredentials() const
    {
        return d_userCredentials;
    }
    void setUserCredentials(std::optional<MessageUserCredentials> userCredentials)
    {
        d_userCredentials = std::move(userCredentials);
    }

    const std::optional<qvlink_TimePoint>& timeReceived() const { return d_timeReceived; }
    void setTimeReceived(const std::optional<qvlink_TimePoint>& timeReceived)
    {
        d_timeReceived = timeReceived;
    }

    const std::string& requestId() const { return d_requestId; }
    void setRequestId(std::string_view requestId) { d_requestId.assign(requestId); }

    // Raw payload bytes of the message's event; null when none. The
    // message shares the ownership of the memory they lie in (`owner`), so
    // they stay readable for as long as the message lives, whoever else
    // releases the event.
    const unsigned char* privateData() const { return d_privateData_p; }
    std::size_t privateDataSize() const { return d_privateDataSize; }
    const std::shared_ptr<const void>& privateDataOwner() const { return d_privateDataOwner; }
    void setPrivateData(const unsigned char* data, std::size_t size,
                        std::shared_ptr<const void> owner)
    {
        d_privateDataOwner = std::move(owner);
        d_privateData_p = data;
        d_privateDataSize = size;
    }

    // --- Print

    // Writes the header (correlation ids, fragment type, request id), each
    // line indented by `level` x |spacesPerLevel| blanks, then lets the
    // root element print itself with the same level and spacesPerLevel.
    std::ostream& printHeader(std::ostream& stream, int level, int spacesPerLevel) const;

  private:
    void initialize(std::shared_ptr<IElement> elements,
                    const std::optional<RequestGuid>& requestId);

    CorrelationId* d_correlationIds;
    alignas(CorrelationId) unsigned char d_inlineStorage[k_INLINE_CORRELATION_IDS *
                                                          sizeof(CorrelationId)];
    std::uint64_t d_numCorrelationIds = 0;
    // The service goes after the element tree, whose definitions it may
    // own.
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<IElement> d_elements;
    std::shared_ptr<FieldImpl> d_fieldImpl;
    std::shared_ptr<const void> d_privateDataOwner;
    const unsigned char* d_privateData_p = nullptr;
    std::uint64_t d_privateDataSize = 0;
    std::shared_ptr<const std::string> d_topicString;
    std::int64_t d_topicId = -1;
    std::uint8_t d_fragmentType = FRAGMENT_NONE;
    bool d_isRecap = false;
    bool d_isSolicited = false;
    std::optional<MessageUserCredentials> d_userCredentials;
    std::optional<qvlink_TimePoint> d_timeReceived;
    std::string d_requestId;
    foundation::Allocator* d_correlationIdAllocator_p = nullptr;
};

// Prints the header and the element tree at level 0 with 4 spaces per
// level.
inline std::ostream& operator<<(std::ostream& stream, const MessageImpl& message)
{
    return message.printHeader(stream, 0, 4);
}

// A message made in one block with its shared count from the message pool.
std::shared_ptr<MessageImpl> createMessageImpl(
    std::shared_ptr<IElement> elements, const CorrelationId& correlationId,
    const std::optional<qvlink_TimePoint>& timeReceived = std::nullopt,
    const std::optional<RequestGuid>& requestId = std::nullopt);

// The list form: the ids of [begin, end), heap storage (more than 32 ids)
// from `allocator` (the default when null).
std::shared_ptr<MessageImpl> createMessageImpl(
    std::shared_ptr<IElement> elements, const CorrelationId* begin, const CorrelationId* end,
    const std::optional<qvlink_TimePoint>& timeReceived = std::nullopt,
    const std::optional<RequestGuid>& requestId = std::nullopt,
    foundation::Allocator* allocator = nullptr);

// A message without ids and root element.
std::shared_ptr<MessageImpl> createMessageImpl(const std::optional<RequestGuid>& requestId);

// The process-wide message pool.
foundation::Allocator* messagePool();

}  // namespace qvlink

#endif
