// The provider session's topic operations: topics created from admin
// messages, topic lists created or resolved through the topic manager, and
// the deletions and terminations handed to it.

#include <atomic>
#include <sstream>

#include "foundation/logging/logmessage.h"
#include "foundation/threads/semaphore.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/nameconstants.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink {

namespace {

// Admin message number of TopicCreated.
constexpr int k_PROVIDER_TOPIC_CREATED = 28;

// Serves both as the log text and as the error description in createTopic.
constexpr const char* k_PROVIDER_NOT_LOCAL =
    "Create topic request could not complete locally, please use "
    "qvlink_ProviderSession_createTopicsAsync() or ProviderSession::createTopicsAsync()";

// These two types are accepted by createTopic, and getTopic lets them pass without a topic id.
bool isProviderTopicMessage(Name type)
{
    return type == AdminNames::k_TOPIC_SUBSCRIBED || type == AdminNames::k_TOPIC_UNSUBSCRIBED;
}

}  // namespace

// Checks the session state, the message type, the topic id and the topic itself, in that order.
// The output pointer is written only on success, so it keeps its old value on every error return.
int ProviderSessionImpl::createTopic(const MessageImpl& message, std::shared_ptr<TopicImpl>* topic)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (const int rc = checkStarted()) {
        return rc;
    }
    const Name type = message.messageType();
    if (type != AdminNames::k_RESOLUTION_SUCCESS && type != AdminNames::k_TOPIC_RECAP &&
        !isProviderTopicMessage(type)) {
        QV_LOG_WARN << "Invalid message type " << type.view();
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Invalid message type %s",
                                         type.string());
    }
    // An id of -1 means the message refers to no topic known here, so there is nothing to look up,
    // and the caller is pointed to the asynchronous call.
    if (message.topicId() == -1) {
        QV_LOG_WARN << k_PROVIDER_NOT_LOCAL;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_PROVIDER_NOT_LOCAL);
    }
    const std::shared_ptr<TopicImpl> found = d_topicManager_mp->findTopic(message.topicId());
    if (!found) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null topic");
    }
    // The count decides who announces the topic: the call that raises it to 1 publishes
    // TopicCreated. A second call raises it to 2, logs a warning, and still returns the same topic
    // with success.
    if (found->incrementCreateCount() == 1) {
        const std::shared_ptr<MessageImpl> created = AdminDictionaryUtil::createMessage(
            d_adminServiceHolder_sp->adminDictionary(), d_allocator_p, k_PROVIDER_TOPIC_CREATED,
            CorrelationId());
        // The root element may be null; the message then goes out without its topic string.
        if (FieldImpl* root = created->fieldImpl().get()) {
            root->setElementString(Name("topic"), found->topicString()->c_str(), true);
        }
        // Lets getTopic find the topic again from the published message.
        created->setTopicId(found->id());
        const std::shared_ptr<SimpleEventList> event =
            SimpleEventList::create(EventImpl::TOPIC_STATUS, d_allocator_p);
        // TopicCreated has to be in the list before the handover, so that it precedes the state
        // message added there.
        event->appendMessage(created);
        QV_LOG_DEBUG << "Publishing message: " << *created;
        // The subscriber manager makes the topic available (a topic that
        // already has subscribers is activated by its creation), adds its
        // state, TopicActivated or TopicDeactivated, and publishes the
        // event.
        d_subscriberManager_sp->topicCreated(found, event);
    }
    else {
        QV_LOG_WARN << "Duplicate createTopic request for topic: " << *found->topicString();
    }
    *topic = found;
    // Reached for a repeated creation as well, which is not an error to the caller.
    return 0;
}

// A zero return does not promise a topic: the output is left untouched when there is none. Callers
// should set the pointer to null beforehand and test it afterwards.
int ProviderSessionImpl::getTopic(const MessageImpl& message, std::shared_ptr<TopicImpl>* topic)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (const int rc = checkStarted()) {
        return rc;
    }
    if (message.topicId() == -1) {
        // A subscription message without a topic id is a normal case and yields success with no
        // topic; any other type without an id is an illegal state.
        if (isProviderTopicMessage(message.messageType())) {
            return 0;
        }
        const std::string text = "Invalid message type " +
                                 std::string(message.messageType().view()) +
                                 " for getTopic request";
        QV_LOG_WARN << text;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, text.c_str());
    }
    const std::shared_ptr<TopicImpl> found = d_topicManager_mp->findTopic(message.topicId());
    // A topic the manager knows but whose create count is zero is withheld, so only topics made
    // through creation are handed out.
    if (found && found->createCount() != 0) {
        *topic = found;
    }
    return 0;
}

// Common path of the four create and resolve calls. It reserves the correlation id of every entry,
// wraps the completion so that each id is freed when its entry finishes, and starts the topic
// manager. On any failure the ids reserved by this call are released again.
int ProviderSessionImpl::topicListAsync(const std::shared_ptr<TopicListImpl>& list,
                                        int resolveMode,
                                        const std::shared_ptr<UserHandleImpl>& identity,
                                        const TopicManager::Completion& completion, bool create)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (const int rc = checkStarted()) {
        return rc;
    }
    // Mode 1 asks for registration of the service as part of the call; every other value leaves it
    // out.
    const bool autoRegister = resolveMode == 1;
    // Resolving also makes topic objects when the compatibility setting is on. The create flag is
    // still passed separately, so the manager can tell the two kinds of call apart.
    const bool createObjects = create || d_sessionParameters->compat33x();

    // Every entry's id is recorded first; a duplicate undoes the ids this
    // call recorded before it.
    const std::shared_ptr<CorrelationRegistry>& registry = d_sessionImpl_sp->correlationRegistry();
    const std::size_t numEntries = list ? list->size() : 0;
    // Sized in advance, because add writes the generation of each entry through a pointer to its
    // element.
    std::vector<std::uint64_t> generations(numEntries);
    for (std::size_t i = 0; i < numEntries; ++i) {
        const CorrelationId& id = list->entry(i).correlationId;
        if (registry->add(id, CancelCallback(), &generations[i]) != 0) {
            // Entry i itself is not released, since its id belongs to an earlier holder. For ids
            // A, B, A the third add fails and entries 0 and 1 are undone, each with the generation
            // it was given.
            for (std::size_t j = 0; j < i; ++j) {
                registry->release(list->entry(j).correlationId, generations[j]);
            }
            foundation::LogMessage logged;
            logged << "Duplicate correlation id" << correlationIdAttribute(id);
            QV_LOG_WARN << logged;
            std::ostringstream printed;
            printed << id;
            return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                                       ("Duplicate correlation id: " + printed.str()).c_str());
        }
    }

    // Weak references keep a pending completion from prolonging the life of the registry or the
    // list. If either is gone the release is skipped, but the caller's completion still runs.
    const std::weak_ptr<CorrelationRegistry> weakRegistry = registry;
    const std::weak_ptr<TopicListImpl> weakList = list;
    // The wrapped completion and the rollback below share this vector. The local one has been
    // moved from and must not be read after this line.
    auto sharedGenerations = std::make_shared<std::vector<std::uint64_t>>(std::move(generations));
    const TopicManager::Completion wrapped = [weakRegistry, weakList, sharedGenerations,
                                              completion](std::uint64_t entry) {
        const auto held = weakRegistry.lock();
        const auto entries = weakList.lock();
        // The index comes from the topic manager and is checked against both the list and the
        // recorded generations before use.
        if (held && entries && entry < entries->size() && entry < sharedGenerations->size()) {
            held->release(entries->entry(entry).correlationId, (*sharedGenerations)[entry]);
        }
        // Runs after the release, so the id is already free when the caller is told. An empty
        // completion is allowed.
        if (completion) {
            completion(entry);
        }
    };
    const int rc = d_topicManager_mp->createTopics(list, autoRegister, createObjects, create,
                                                   chooseIdentity(identity), wrapped);
    if (rc != 0) {
        // No entry of a refused list completes: its ids are free again, or
        // they would stay taken for good.
        for (std::size_t i = 0; i < numEntries; ++i) {
            registry->release(list->entry(i).correlationId, (*sharedGenerations)[i]);
        }
    }
    return rc;
}

// Starts the asynchronous call and blocks until every entry has completed. Completions that have
// not run by then must come from another thread, as this one is waiting.
int ProviderSessionImpl::topicListSync(const std::shared_ptr<TopicListImpl>& list,
                                       int resolveMode,
                                       const std::shared_ptr<UserHandleImpl>& identity,
                                       bool create)
{
    if (const int rc = checkStarted()) {
        return rc;
    }
    // A null list is treated like an empty one.
    const std::size_t numEntries = list ? list->size() : 0;
    if (numEntries == 0) {
        // No entry could end a wait.
        return 0;
    }
    // The signal counter stands in front of the semaphore, so that it is touched only if the
    // caller really has to wait.
    struct Wait {
        std::atomic<std::uint64_t> d_completed{0};
        std::atomic<int> d_signals{0};
        foundation::Semaphore d_semaphore;
    };
    // Shared with the completion, which may outlive this call; a local on the stack would leave it
    // with a dangling reference.
    auto wait = std::make_shared<Wait>();
    const TopicManager::Completion completion = [wait, numEntries](std::uint64_t) {
        // fetch_add returns the old value: with 3 entries the third completion sees 2, and 2 + 1
        // matches. Only that one signals.
        if (wait->d_completed.fetch_add(1) + 1 == numEntries) {
            // A negative old value means the waiter has already taken the counter to -1 and needs
            // a post. Otherwise the counter goes from 0 to 1 and no post is made.
            if (wait->d_signals.fetch_add(1) < 0) {
                wait->d_semaphore.post();
            }
        }
    };
    // A refused list completes no entry, so waiting here would never end.
    if (const int rc = topicListAsync(list, resolveMode, identity, completion, create)) {
        return rc;
    }
    // If the last completion came first, the counter goes from 1 to 0 and the wait is skipped; if
    // not, it goes from 0 to -1 and the semaphore blocks until the post.
    if (wait->d_signals.fetch_sub(1) - 1 < 0) {
        wait->d_semaphore.wait();
    }
    // Says that all entries have completed, not that each one succeeded; their outcomes are not
    // examined here.
    return 0;
}

int ProviderSessionImpl::createTopics(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                                      const std::shared_ptr<UserHandleImpl>& identity)
{
    return topicListSync(list, resolveMode, identity, true);
}

int ProviderSessionImpl::createTopicsAsync(const std::shared_ptr<TopicListImpl>& list,
                                           int resolveMode,
                                           const std::shared_ptr<UserHandleImpl>& identity,
                                           const TopicManager::Completion& completion)
{
    // The completion is called once an entry finishes, with the index of that entry. A nonzero
    // return means the list was refused as a whole.
    return topicListAsync(list, resolveMode, identity, completion, true);
}

int ProviderSessionImpl::resolve(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                                 const std::shared_ptr<UserHandleImpl>& identity)
{
    // Differs from createTopics only in the last argument, and waits in the same way.
    return topicListSync(list, resolveMode, identity, false);
}

int ProviderSessionImpl::resolveAsync(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                                      const std::shared_ptr<UserHandleImpl>& identity,
                                      const TopicManager::Completion& completion)
{
    return topicListAsync(list, resolveMode, identity, completion, false);
}

int ProviderSessionImpl::deleteTopics(const Topics& topics)
{
    // No started check is made at this level; the manager's result is returned unchanged.
    return d_topicManager_mp->deleteTopics(topics);
}

int ProviderSessionImpl::terminateSubscriptionsOnTopics(const Topics& topics,
                                                        const std::string& message)
{
    // The message text is passed on as given, and as with deleteTopics the result is the manager's
    // own.
    return d_topicManager_mp->terminateSubscriptionsOnTopics(topics, message);
}

}  // namespace qvlink
