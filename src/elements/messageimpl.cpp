/*
 * Builds messages, keeps their correlation ids in raw storage and prints them. The factories at
 * the end place each message in the shared pool and forward to one of three constructors, which
 * store the ids and leave the root element and request id to `initialize`. After construction
 * `d_correlationIds` keeps pointing at the same inline or heap block, and only its first
 * `d_numCorrelationIds` slots hold live objects. Constructors, `setCorrelationId` and the
 * destructor must keep that count exact, because it decides which ids are read and destroyed.
 */
#include "src/elements/messageimpl.h"

#include <new>

#include "foundation/memory/concurrentmultipoolallocator.h"
#include "foundation/system/printer.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/schema/schemafielddefimpl.h"

namespace qvlink {

namespace {

// The request id's text, or the empty text.
std::string_view requestIdText(const std::optional<RequestGuid>& requestId)
{
    return requestId ? requestId->text() : std::string_view();
}

}  // namespace

MessageImpl::MessageImpl(const std::optional<RequestGuid>& requestId)
: d_correlationIds(reinterpret_cast<CorrelationId*>(d_inlineStorage))
{
    // No id is constructed here, so the count stays 0 and the inline bytes remain raw memory that
    // the destructor leaves alone.
    initialize(nullptr, requestId);
}

MessageImpl::MessageImpl(std::shared_ptr<IElement> elements, const CorrelationId& correlationId,
                         const std::optional<qvlink_TimePoint>& timeReceived,
                         const std::optional<RequestGuid>& requestId)
: d_correlationIds(reinterpret_cast<CorrelationId*>(d_inlineStorage))
, d_timeReceived(timeReceived)
{
    // Placement new is needed because the inline storage is a plain byte array; the count is
    // raised only once the object exists.
    new (d_correlationIds) CorrelationId(correlationId);
    d_numCorrelationIds = 1;
    initialize(std::move(elements), requestId);
}

MessageImpl::MessageImpl(std::shared_ptr<IElement> elements, const CorrelationId* begin,
                         const CorrelationId* end,
                         const std::optional<qvlink_TimePoint>& timeReceived,
                         const std::optional<RequestGuid>& requestId,
                         foundation::Allocator* allocator)
: d_correlationIds(reinterpret_cast<CorrelationId*>(d_inlineStorage))
, d_timeReceived(timeReceived)
{
    const std::size_t count = std::size_t(end - begin);
    // With 32 ids the inline array is exactly full; 33 ids go to a heap block of 33 slots. An
    // empty range leaves the count at 0.
    if (count > k_INLINE_CORRELATION_IDS) {
        foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
        d_correlationIds =
            static_cast<CorrelationId*>(chosen->allocate(count * sizeof(CorrelationId)));
        // Recorded only after the allocation succeeded. A non-null allocator is the mark that the
        // ids lie on the heap, both here and in the destructor.
        d_correlationIdAllocator_p = chosen;
    }
    try {
        for (const CorrelationId* id = begin; id != end; ++id) {
            new (d_correlationIds + d_numCorrelationIds) CorrelationId(*id);
            // Counted one by one, so that if copying the third id throws, the handler destroys
            // exactly the two that were made.
            ++d_numCorrelationIds;
        }
        initialize(std::move(elements), requestId);
    }
    catch (...) {
        // The destructor does not run for a constructor that throws.
        for (std::size_t i = 0; i < d_numCorrelationIds; ++i) {
            d_correlationIds[i].~CorrelationId();
        }
        if (d_correlationIdAllocator_p) {
            d_correlationIdAllocator_p->deallocate(d_correlationIds);
        }
        throw;
    }
}

void MessageImpl::initialize(std::shared_ptr<IElement> elements,
                             const std::optional<RequestGuid>& requestId)
{
    d_elements = std::move(elements);
    // The cast shares ownership with `d_elements`, so it must follow that assignment. It gives an
    // empty pointer for a null root or another kind of element.
    d_fieldImpl = std::dynamic_pointer_cast<FieldImpl>(d_elements);
    d_requestId.assign(requestIdText(requestId));
}

MessageImpl::~MessageImpl()
{
    // The ids were made by placement new, so they need explicit destructor calls, and these must
    // come before their block is given back.
    for (std::size_t i = 0; i < d_numCorrelationIds; ++i) {
        d_correlationIds[i].~CorrelationId();
    }
    if (d_correlationIdAllocator_p) {
        d_correlationIdAllocator_p->deallocate(d_correlationIds);
    }
}

CorrelationId MessageImpl::correlationId(std::size_t index) const
{
    return index < d_numCorrelationIds ? d_correlationIds[index] : CorrelationId();
}

void MessageImpl::setCorrelationId(const CorrelationId& correlationId)
{
    // Copied first: `correlationId` may be one of the ids destroyed below.
    CorrelationId copy(correlationId);
    for (std::size_t i = 0; i < d_numCorrelationIds; ++i) {
        d_correlationIds[i].~CorrelationId();
    }
    // Set to 0 before the new id is made: should that copy throw, the destructor will not destroy
    // the old ids a second time.
    d_numCorrelationIds = 0;
    // Reuses the first slot of the current block. A heap block is kept even for this single id,
    // and its allocator stays recorded so that the destructor can release it.
    new (d_correlationIds) CorrelationId(copy);
    d_numCorrelationIds = 1;
}

Name MessageImpl::messageType() const
{
    if (!d_elements) {
        return Name();
    }
    const SchemaFieldDefImpl* definition = d_elements->definition();
    // An element without a definition gives the null name, just as a missing root does.
    return definition ? definition->name() : Name();
}

void MessageImpl::setService(const std::shared_ptr<ServiceImpl>& service)
{
    // Setting the same service again skips the assignment and its reference count updates.
    if (d_service != service) {
        d_service = service;
    }
}

// A single id prints without an index, as `CID: {a}`; two ids share one line, as `CID: 0 {a} CID:
// 1 {b} `, with a blank after each closing brace.
std::ostream& MessageImpl::printHeader(std::ostream& stream, int level, int spacesPerLevel) const
{
    using foundation::PrintUtil;
    PrintUtil::indent(stream, level, spacesPerLevel);
    if (d_numCorrelationIds == 0) {
        stream << "CID:\n";
    }
    else if (d_numCorrelationIds == 1) {
        stream << "CID: {";
        printCorrelationId(stream, d_correlationIds[0]);
        stream << "}\n";
    }
    else {
        for (std::size_t i = 0; i < d_numCorrelationIds; ++i) {
            stream << "CID: " << i << " {";
            printCorrelationId(stream, d_correlationIds[i]);
            stream << "} ";
        }
        stream << "\n";
    }

    PrintUtil::indent(stream, level, spacesPerLevel);
    stream << "FragmentType: ";
    switch (d_fragmentType) {
      case FRAGMENT_NONE:
        break;
      case FRAGMENT_START:
        stream << "FRAGMENT_START";
        break;
      case FRAGMENT_END:
        stream << "FRAGMENT_END";
        break;
      // The setter accepts any 8-bit value, so every value other than the three cases above prints
      // as intermediate.
      default:
        stream << "FRAGMENT_INTERMEDIATE";
        break;
    }
    stream << "\n";

    PrintUtil::indent(stream, level, spacesPerLevel);
    stream << "RequestId: " << d_requestId << '\n';

    if (d_elements) {
        d_elements->print(stream, level, spacesPerLevel);
    }
    return stream;
}

foundation::Allocator* messagePool()
{
    // Built once and never destroyed: messages may be released by threads
    // that outlive static destruction.
    static foundation::Allocator* const s_pool = new foundation::ConcurrentMultipoolAllocator(
        foundation::ConcurrentMultipoolAllocator::k_DEFAULT_NUM_POOLS,
        foundation::AllocatorDefaults::globalAllocator());
    // Initialization of a local static is thread-safe, so concurrent first callers all get the
    // same pool.
    return s_pool;
}

std::shared_ptr<MessageImpl> createMessageImpl(std::shared_ptr<IElement> elements,
                                               const CorrelationId& correlationId,
                                               const std::optional<qvlink_TimePoint>& timeReceived,
                                               const std::optional<RequestGuid>& requestId)
{
    return std::allocate_shared<MessageImpl>(foundation::StlAllocator<MessageImpl>(messagePool()),
                                             std::move(elements), correlationId, timeReceived,
                                             requestId);
}

std::shared_ptr<MessageImpl> createMessageImpl(std::shared_ptr<IElement> elements,
                                               const CorrelationId* begin,
                                               const CorrelationId* end,
                                               const std::optional<qvlink_TimePoint>& timeReceived,
                                               const std::optional<RequestGuid>& requestId,
                                               foundation::Allocator* allocator)
{
    // `allocator` serves only a list of more than 32 ids; the message itself comes from the pool
    // in any case. The two may therefore differ, and `allocator` must stay usable until the
    // message is destroyed.
    return std::allocate_shared<MessageImpl>(foundation::StlAllocator<MessageImpl>(messagePool()),
                                             std::move(elements), begin, end, timeReceived,
                                             requestId, allocator);
}

std::shared_ptr<MessageImpl> createMessageImpl(const std::optional<RequestGuid>& requestId)
{
    return std::allocate_shared<MessageImpl>(foundation::StlAllocator<MessageImpl>(messagePool()),
                                             requestId);
}

}  // namespace qvlink
