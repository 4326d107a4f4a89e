/*
 * Turns a message type name into the single message of a response event and hands that message out
 * through an iterator. setResponseMessage finds the element definition for the name, makes one
 * writable root from it, and gives that same root to both the message and the builder, so what the
 * builder fills in is what a reader of the message sees. The iterator takes its own reference to
 * the message when it is constructed, so a response set later does not reach it.
 */
#include "src/messagebuilding/outresponseeventimpl.h"

#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/writableeventroot.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace responseEventUtil {

constexpr const char* k_CATEGORY = "qvlink.OutResponseEventImpl";

}  // namespace responseEventUtil

OutResponseEventImpl::OutResponseEventImpl(const CorrelationId& correlationId,
                                           std::shared_ptr<ServiceImpl> service, bool isPartial,
                                           foundation::Allocator* allocator)
: WritableEvent(e_RESPONSE, std::move(service),
                isPartial ? EventImpl::PARTIAL_RESPONSE : EventImpl::RESPONSE, allocator)
, d_correlationId(correlationId)
{
}

OutResponseEventImpl::~OutResponseEventImpl() = default;

std::shared_ptr<MessageIteratorImpl> OutResponseEventImpl::createMessageIterator() const
{
    return makeIterator<OutResponseEventIterator, OutResponseEventImpl>();
}

int OutResponseEventImpl::setResponseMessage(Name messageType)
{
    QV_LOG_SET_CATEGORY(responseEventUtil::k_CATEGORY);
    // A second call is refused before any lookup. A call that failed on its name added no builder,
    // so it can be repeated with another name.
    if (numMessages() != 0) {
        static const char k_MULTIPLE[] =
            "Appending multiple response messages is not supported for response events";
        QV_LOG_WARN << k_MULTIPLE;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_MULTIPLE);
    }

    const SchemaFieldDefImpl* definition = nullptr;
    // Held as a pointer to void because the owner is the admin service holder in one branch and
    // the service in the other; the shared count still destroys the right type.
    std::shared_ptr<const void> definitionOwner;
    const ServiceImplOperation* operation = nullptr;
    if (messageType.equals("PermissionResponse")) {
        static const char k_NO_ADMIN[] =
            "Failed to access admin service to create PermissionResponse message";
        std::shared_ptr<const AdminServiceHolder> holder =
            service() ? service()->adminServiceHolder() : nullptr;
        if (holder && holder->adminDictionary()) {
            // This reference ends with the block, while the raw definition found through it is
            // used further down; keeping the holder as owner covers that gap.
            const std::shared_ptr<SchemaTypeDefImpl> type =
                holder->adminDictionary()->find(Name("PermissionRequestOperation"));
            definition = type ? type->findElementDefinition(Name("PermissionResponse")) : nullptr;
        }
        // One check covers a missing service, holder, dictionary, type or element, so all five
        // give the same error.
        if (!definition) {
            QV_LOG_WARN << k_NO_ADMIN;
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_NO_ADMIN);
        }
        definitionOwner = std::move(holder);
    }
    else {
        operation = service() ? service()->findOperation(messageType) : nullptr;
        definition = operation ? operation->responseDefinition() : nullptr;
        if (!definition) {
            // The copy supplies the terminated string that %s needs, which a view does not
            // promise.
            const std::string name(messageType.view());
            QV_LOG_WARN << "Message type " << name << " is not supported for response events";
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                             "Message type %s is not supported for response events",
                                             name.c_str());
        }
        definitionOwner = service();
    }

    const std::shared_ptr<FieldImpl> root =
        WritableEventRoot::make(definition, std::move(definitionOwner), allocator(), allocator());
    std::shared_ptr<MessageImpl> message = createMessageImpl(root, d_correlationId);
    auto builder = std::allocate_shared<PublishMessageInfoGeneric>(
        foundation::StlAllocator<PublishMessageInfoGeneric>(allocator()), root, allocator());
    // The event changes only from here on, so an early return or a failed allocation above leaves
    // it without a response. For PermissionResponse the operation is still null.
    d_responseOperation_p = operation;
    d_responseMessage = std::move(message);
    addMessage(std::move(builder));
    return 0;
}

// ----- OutResponseEventIterator ----------------------------------------------

OutResponseEventIterator::OutResponseEventIterator(
    std::shared_ptr<const OutResponseEventImpl> event)
: d_event(std::move(event))
, d_pending(d_event->responseMessage())
{
}

OutResponseEventIterator::~OutResponseEventIterator() = default;

std::shared_ptr<MessageImpl> OutResponseEventIterator::next()
{
    // The flag, not an empty pending pointer, marks the end, since pending is also empty when no
    // response was set. The second call also drops the iterator's reference to the message it
    // returned.
    if (d_done) {
        d_returned.reset();
        return nullptr;
    }
    d_done = true;
    d_returned = std::move(d_pending);
    return d_returned;
}

}  // namespace qvlink
