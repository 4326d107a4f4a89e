// The exported functions of subscription lists. A list handle is a plain
// pointer to a `SubscriptionListImpl` made from the default allocator by
// `qvlink_SubscriptionList_create` and freed by
// `qvlink_SubscriptionList_destroy` with the allocator that made it.
//
// `qvlink_SubscriptionList_add` builds the subscription string from the
// topic, the fields and the options: "?fields=" before the first non-empty
// field, "," before each later one, then each non-empty option after "&"
// (or "?" when nothing was appended yet). The caller's correlation id is
// never changed: the list keeps its own copy.

#include <cstring>
#include <new>
#include <string>

#include "src/capi/capi.h"
#include "src/subscriptions/subscriptionlistimpl.h"

namespace qvlink {
namespace subscriptionListFunctions {
namespace {

SubscriptionListImpl* listOf(const qvlink_SubscriptionList* handle)
{
    return reinterpret_cast<SubscriptionListImpl*>(const_cast<qvlink_SubscriptionList*>(handle));
}

int invalidIndex()
{
    return ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Invalid SubscriptionList index");
}

bool isEmptyText(const char* text)
{
    return !text || text[0] == '\0';
}

// Appends to `*text` each non-empty one of the `count` `parts`, after
// `first` when nothing was appended yet (`*appended` false) and after
// `next` otherwise.
void appendParts(std::string* text, bool* appended, const char** parts, std::size_t count,
                 const char* first, const char* next)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (isEmptyText(parts[i])) {
            continue;
        }
        *text += *appended ? next : first;
        *text += parts[i];
        *appended = true;
    }
}

// The subscription string with the fields and options appended.
std::string buildSubscriptionString(const char* topic, const char** fields, std::size_t numFields,
                                    const char** options, std::size_t numOptions)
{
    std::string text(topic);
    bool appended = false;
    appendParts(&text, &appended, fields, numFields, "?fields=", ",");
    appendParts(&text, &appended, options, numOptions, "?", "&");
    return text;
}

// The shared body of the exports that read one entry, on behalf of
// `function`, the export called: refuses a null `list` or `result` and an
// index past the end; otherwise `read` writes `*result` from the entry at
// `index`.
template <class Result, class Read>
int readEntry(const char* function, const qvlink_SubscriptionList* list, Result* result,
              std::size_t index, Read read)
{
    QVLINK_REQUIRE_ARGUMENT_OF(function, list, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT_OF(function, result, QVLINK_ERROR_ILLEGAL_ARG);
    const SubscriptionListImpl* impl = listOf(list);
    if (index >= impl->size()) {
        return invalidIndex();
    }
    read(result, impl->entryAt(index));
    return 0;
}

int add(const char* function, qvlink_SubscriptionList* list, const char* subscriptionString,
        const qvlink_CorrelationId* correlationId, bool isResolved)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, correlationId, "Null CorrelationId");
    // A copy of its own (through a POINTER id's manager), released when the
    // call ends; the entry keeps a further copy.
    const CorrelationId copy(*correlationId);
    return listOf(list)->add(subscriptionString, copy, isResolved);
}

}  // namespace
}  // namespace subscriptionListFunctions
}  // namespace qvlink

// The helpers above, for the exported functions below.
namespace qvlink_slf = qvlink::subscriptionListFunctions;

extern "C" {

qvlink_SubscriptionList* qvlink_SubscriptionList_create(void)
{
    qvlink::foundation::Allocator* allocator = qvlink::foundation::AllocatorDefaults::defaultAllocator();
    void* memory = allocator->allocate(sizeof(qvlink::SubscriptionListImpl));
    return reinterpret_cast<qvlink_SubscriptionList*>(new (memory)
                                                          qvlink::SubscriptionListImpl(allocator));
}

void qvlink_SubscriptionList_destroy(qvlink_SubscriptionList* list)
{
    if (!list) {
        return;  // a destroy ignores a null handle
    }
    qvlink::SubscriptionListImpl* impl = qvlink_slf::listOf(list);
    qvlink::foundation::Allocator* allocator = impl->allocator();
    impl->~SubscriptionListImpl();
    allocator->deallocate(impl);
}

int qvlink_SubscriptionList_add(qvlink_SubscriptionList* list, const char* subscriptionString,
                                const qvlink_CorrelationId* correlationId, const char** fields,
                                const char** options, std::size_t numFields,
                                std::size_t numOptions)
{
    QVLINK_REQUIRE_ARGUMENT(list, QVLINK_ERROR_ILLEGAL_ARG);
    // The arrays are read only up to their counts: a null one is refused
    // only when it has entries to read.
    if (numFields > 0) {
        QVLINK_REQUIRE_ARGUMENT(fields, QVLINK_ERROR_ILLEGAL_ARG);
    }
    if (numOptions > 0) {
        QVLINK_REQUIRE_ARGUMENT(options, QVLINK_ERROR_ILLEGAL_ARG);
    }
    if (numFields == 0 && numOptions == 0) {
        return qvlink_slf::add(__func__, list, subscriptionString, correlationId, false);
    }
    QVLINK_REQUIRE_ARGUMENT_TEXT(subscriptionString, "Null subscription string");
    const std::string built = qvlink_slf::buildSubscriptionString(subscriptionString, fields,
                                                                  numFields, options, numOptions);
    return qvlink_slf::add(__func__, list, built.c_str(), correlationId, false);
}

int qvlink_SubscriptionList_addResolved(qvlink_SubscriptionList* list,
                                        const char* subscriptionString,
                                        const qvlink_CorrelationId* correlationId)
{
    QVLINK_REQUIRE_ARGUMENT(list, QVLINK_ERROR_ILLEGAL_ARG);
    return qvlink_slf::add(__func__, list, subscriptionString, correlationId, true);
}

int qvlink_SubscriptionList_append(qvlink_SubscriptionList* list,
                                   const qvlink_SubscriptionList* other)
{
    QVLINK_REQUIRE_ARGUMENT(list, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(other, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink_slf::listOf(list)->append(*qvlink_slf::listOf(other));
    return 0;
}

int qvlink_SubscriptionList_clear(qvlink_SubscriptionList* list)
{
    QVLINK_REQUIRE_ARGUMENT(list, QVLINK_ERROR_ILLEGAL_ARG);
    qvlink_slf::listOf(list)->clear();
    return 0;
}

int qvlink_SubscriptionList_size(const qvlink_SubscriptionList* list)
{
    QVLINK_REQUIRE_ARGUMENT(list, {});
    return int(qvlink_slf::listOf(list)->size());
}

int qvlink_SubscriptionList_correlationIdAt(const qvlink_SubscriptionList* list,
                                            qvlink_CorrelationId* result, std::size_t index)
{
    return qvlink_slf::readEntry(
        __func__, list, result, index,
        [](qvlink_CorrelationId* id, const qvlink::SubscriptionListImpl::Entry& entry) {
            // The bytes only: no copy through a POINTER id's manager.
            std::memcpy(id, &entry.d_correlationId.data(), sizeof *id);
        });
}

int qvlink_SubscriptionList_topicStringAt(qvlink_SubscriptionList* list, const char** result,
                                          std::size_t index)
{
    return qvlink_slf::readEntry(
        __func__, list, result, index,
        [](const char** text, const qvlink::SubscriptionListImpl::Entry& entry) {
            *text = entry.d_subscriptionString ? entry.d_subscriptionString->c_str() : nullptr;
        });
}

int qvlink_SubscriptionList_isResolvedAt(qvlink_SubscriptionList* list, int* result,
                                         std::size_t index)
{
    return qvlink_slf::readEntry(
        __func__, list, result, index,
        [](int* resolved, const qvlink::SubscriptionListImpl::Entry& entry) {
            *resolved = entry.d_isResolved ? 1 : 0;
        });
}

}  // extern "C"
