/*
 * Builds the list of subscriptions an application passes on, checking and completing each string
 * before it is stored. A refused string returns before anything is stored or counted. Options are
 * added to a private copy of the text, which then becomes an immutable string that copied entries
 * share.
 */
#include "src/subscriptions/subscriptionlistimpl.h"

#include <cstring>

#include "foundation/logging/log.h"
#include "src/common/errorutil.h"
#include "src/common/nameconstants.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {
namespace subscriptionListImpl {
namespace {

bool isValidSubscriptionString(const char* text)
{
    // Text without a leading slash passes unchecked. A lone "/" fails, "/a" passes on its second
    // character, and only text starting with "//" goes on to the topic parser.
    if (text[0] != '/') {
        return true;
    }
    if (text[1] == '\0') {
        return false;
    }
    return text[1] != '/' || TopicStringUtil::findTopicPart(text) != nullptr;
}

}  // namespace
}  // namespace subscriptionListImpl

SubscriptionListImpl::SubscriptionListImpl(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

SubscriptionListImpl::~SubscriptionListImpl() = default;

int SubscriptionListImpl::add(const char* subscriptionString, const CorrelationId& correlationId,
                              bool isResolved, bool terminateOnFailover, bool snapshot,
                              bool noBandwidthSave)
{
    if (!subscriptionString || subscriptionString[0] == '\0') {
        // This path skips the id handling below, so an UNSET id stays UNSET here.
        d_entries.push_back(Entry{correlationId, nullptr, false, false});
        return 0;
    }
    if (!subscriptionListImpl::isValidSubscriptionString(subscriptionString)) {
        QV_LOG_SET_CATEGORY("qvlink::SubscriptionListImpl");
        QV_LOG_WARN << "Invalid subscription string: " << subscriptionString;
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Invalid subscription string: %s", subscriptionString);
    }
    std::string text(subscriptionString);
    if (snapshot) {
        SubscriptionManager::appendSubscriptionOption(&text, SessionStrings::k_SNAPSHOT_OPTION);
    }
    if (noBandwidthSave) {
        SubscriptionManager::appendSubscriptionOption(&text,
                                                      SessionStrings::k_NO_BANDWIDTH_SAVE_OPTION);
    }
    Entry entry{correlationId, std::make_shared<const std::string>(std::move(text)), isResolved,
                terminateOnFailover};
    // The switch tests the caller's id, not the entry's, so an id generated here for an UNSET one
    // is not counted as supplied by the caller.
    switch (correlationId.valueType()) {
      case CorrelationId::e_UNSET:
        entry.d_correlationId = makeAutogenCorrelationId();
        break;
      case CorrelationId::e_AUTOGEN:
        ++d_numAutogenCorrelationIds;
        break;
      default:
        break;
    }
    d_entries.push_back(std::move(entry));
    return 0;
}

void SubscriptionListImpl::append(const SubscriptionListImpl& other)
{
    // A vector cannot insert a range of its own elements, since growth would invalidate the source
    // iterators. The temporary copy turns A, B into A, B, A, B.
    if (&other == this) {
        const std::vector<Entry> copies(d_entries);
        d_entries.insert(d_entries.end(), copies.begin(), copies.end());
        return;
    }
    d_entries.insert(d_entries.end(), other.d_entries.begin(), other.d_entries.end());
}

void SubscriptionListImpl::clear()
{
    d_entries.clear();
}

}  // namespace qvlink
