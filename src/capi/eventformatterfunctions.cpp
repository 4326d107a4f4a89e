// The exported functions of event formatters. An event formatter handle is
// the shared-ownership record of an object holding one message appender
// over a writable event; record and object are one block taken from a
// process-wide concurrent pool (event formatters are made once per event
// filled). Every function checks its handle first ("Null EventFormatter",
// after the name of the function called, as every refusal of a null here).
//
// The appends resolve their message type (a text is only looked up, never
// interned: a type nobody interned cannot exist), check the topic or the
// recap correlation id, and hand the message to the appender. The value
// and stack functions resolve their element name (a text is interned) and
// forward to the message formatter of the current message, whose builder
// answers: before the first append that is the empty builder, so each of
// them returns 0x10009 "Empty element stack".

#include <memory>
#include <optional>
#include <type_traits>

#include "foundation/memory/concurrentpoolallocator.h"
#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/common/sharedhandle.h"
#include "src/events/eventformatterutil.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writableevent.h"
#include "src/provider/messageappenderimpl.h"
#include "src/provider/recaprequestcontext.h"

namespace qvlink {
namespace eventFormatterFunctions {
namespace {

// The object behind an event formatter handle.
class EventFormatterImpl : public SharedHandle {
  public:
    // Takes its own share of the event, so the event lives at least as long as the appender holds
    // it, even if the application releases its event handle first. No check is made here, so a
    // null pointer is handed on to the appender's constructor as it is.
    explicit EventFormatterImpl(std::shared_ptr<WritableEvent> event)
    : d_appender(std::move(event))
    {
    }
    // Returned by reference because the appender carries state from one exported call to the next:
    // an append changes it, and the value calls that follow work on the message it made current.
    MessageAppenderImpl& appender() { return d_appender; }

  private:
    MessageAppenderImpl d_appender;
};

// The pool of event formatter blocks, made on first use and kept for the
// process (each block's record holds a share of it too).
const std::shared_ptr<foundation::ConcurrentPoolAllocator>& pool()
{
    // A function-local static is initialized once even when several threads create their first
    // formatter together. The share held in each block's record matters at process exit: a
    // formatter released after this static is destroyed still has a pool to give its block back
    // to.
    static const std::shared_ptr<foundation::ConcurrentPoolAllocator> instance =
        std::make_shared<foundation::ConcurrentPoolAllocator>();
    return instance;
}

// Converts without checking, so callers must have refused a null handle first. The helpers below
// and appendResponse do so before they come here.
EventFormatterImpl* impl(qvlink_EventFormatter* formatter)
{
    return objectOf<EventFormatterImpl>(formatter);
}

// The refusal texts of a null argument.
constexpr const char* k_NULL_FORMATTER = "Null EventFormatter";
constexpr const char* k_NULL_DATETIME = "Null Datetime value";

// A date-time value is checked here, after the handle and the name, as the
// message formatter function would check it first: its refusal names the
// function called. Other values pass.
template <class T>
int checkValue(const char* function, T value)
{
    // The test is made at compile time, so for numbers the null comparison is not even
    // instantiated. Null strings and null names are not refused here either; they go on to the
    // message formatter function, which answers for them. A result of 0 means the value may be
    // forwarded.
    if constexpr (std::is_same_v<T, const qvlink_Datetime*> ||
                  std::is_same_v<T, const qvlink_HighPrecisionDatetime*>) {
        QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, value, k_NULL_DATETIME);
    }
    (void)function;
    (void)value;
    return 0;
}

// The message type of an append: a text that was interned before (looked
// up without inserting), else the name.
int resolveType(Name* result, const char* typeString, const qvlink_Name* typeName)
{
    // The text wins when both are given, and there is no fallback: an unknown text with a valid
    // typeName is still refused with QVLINK_ERROR_ITEM_NOT_FOUND. `result` is written only on
    // success.
    if (typeString) {
        const std::pair<bool, Name> found = NameTable::instance().find(typeString);
        if (!found.first) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                             "Sub-element '%s' does not exist.", typeString);
        }
        *result = found.second;
        return 0;
    }
    if (typeName) {
        *result = Name::fromHandle(typeName);
        return 0;
    }
    // Reached only when both arguments are null. appendRecap, where the type is optional, avoids
    // this refusal by calling here only if one of them is given.
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Need to specify a type");
}

// The current message formatter as its C handle, for the message
// formatter functions the value functions forward to.
qvlink_MessageFormatter* currentFormatter(qvlink_EventFormatter* formatter)
{
    // The handle is borrowed, with no reference added, and is fetched anew on each call because an
    // append can change the current message. Use it within the call and do not store it.
    return handleOf<qvlink_MessageFormatter>(impl(formatter)->appender().formatter().get());
}

// Resolves the element name and calls `set` with the current formatter's
// handle and the name's handle.
template <class SET>
int setNamed(const char* function, qvlink_EventFormatter* formatter, const char* typeString,
             const qvlink_Name* typeName, SET set)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    Name name;
    // typeName may be null here; the choice between text and handle is left to resolveName. Unlike
    // resolveType, this accepts a text not seen before, since it names an element and not a
    // message type. It runs before `set`, so a name that fails leaves the message untouched.
    const int rc =
        EventFormatterUtil::resolveName(&name, typeString, Name::fromHandle(typeName));
    if (rc != 0) {
        return rc;
    }
    return set(currentFormatter(formatter), name.handle());
}

// The counterpart of setNamed for calls that take no element name: it checks the handle, then
// returns whatever code `append` gives.
template <class APPEND>
int forward(const char* function, qvlink_EventFormatter* formatter, APPEND append)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    return append(currentFormatter(formatter));
}

// Shared by the plain append and its sequence-number form. The checks run in a fixed order,
// formatter, topic, type, which decides the error reported when several arguments are bad: a null
// topic with an unknown type gives "Null Topic". The caller passes its own __func__, because
// __func__ in this helper would put the helper's name into the refusal.
int appendPlain(const char* function, qvlink_EventFormatter* formatter, const char* typeString,
                const qvlink_Name* typeName, const qvlink_Topic* topic,
                const PublishMessageInfo::SequenceNumber& sequenceNumber)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, topic, "Null Topic");
    Name type;
    const int rc = resolveType(&type, typeString, typeName);
    if (rc != 0) {
        return rc;
    }
    // sharedObjectOf yields a shared pointer, not a bare one, so the appender can hold the topic
    // beyond this call independently of the application's handle.
    return impl(formatter)->appender().appendMessage(sharedObjectOf<TopicImpl>(topic), type,
                                                     sequenceNumber);
}

// Serves the four recap exports. The target may be given by topic, by the correlation id of a
// pending recap request, or by both, in which case they must agree. Every refusal made here comes
// before appendRecapMessage is called, so it leaves the event as it was.
int appendRecap(const char* function, qvlink_EventFormatter* formatter, const char* typeString,
                const qvlink_Name* typeName, const qvlink_Topic* topic,
                const qvlink_CorrelationId* correlationId, int fragmentType,
                const PublishMessageInfo::SequenceNumber& sequenceNumber)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    if (!topic && !correlationId) {
        return ErrorUtil::setError(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Must provide topic or correlation id from a 'TopicRecap' message");
    }
    // An empty optional tells the appender that the caller named no type, which is legal for a
    // recap. A type that is given must still resolve: an unknown text is refused and not treated
    // as absent.
    std::optional<Name> type;
    if (typeString || typeName) {
        Name resolved;
        const int rc = resolveType(&resolved, typeString, typeName);
        if (rc != 0) {
            return rc;
        }
        type = resolved;
    }
    // Without a correlation id a default-constructed one is passed to the appender. Whether to
    // look up a request is decided by the pointer below, not by this value, so the default id is
    // never searched for.
    const CorrelationId id = correlationId ? CorrelationId(*correlationId) : CorrelationId();
    MessageAppenderImpl& appender = impl(formatter)->appender();
    std::shared_ptr<TopicImpl> target = topic ? sharedObjectOf<TopicImpl>(topic) : nullptr;
    if (correlationId) {
        const std::shared_ptr<RecapRequestContext> pending =
            appender.findPendingRecapRequest(id);
        if (!pending) {
            return ErrorUtil::setError(
                QVLINK_ERROR_ILLEGAL_ARG,
                "The provided correlationId doesn't correspond to a recap request on this "
                "service");
        }
        if (!target) {
            // With only a correlation id, the message goes to the topic recorded in the request.
            target = pending->topic;
        }
        else if (!pending->topic || pending->topic->id() != target->id()) {
            // Topics are compared by id, not by address: if the request's topic has id 7, another
            // topic object with id 7 is accepted and one with id 8 is refused. A request that has
            // no topic cannot match, so giving a topic with it is refused too.
            return ErrorUtil::setError(
                QVLINK_ERROR_ILLEGAL_ARG,
                "User-provided topic doesn't match the topic referenced in the correlationId");
        }
    }
    return appender.appendRecapMessage(target, id, fragmentType, type, sequenceNumber);
}

}  // namespace
}  // namespace eventFormatterFunctions
}  // namespace qvlink

namespace qvlink_eff = qvlink::eventFormatterFunctions;

extern "C" {

// Returns null for a null event without recording an error here. Otherwise the caller owns one
// reference to the new formatter and gives it back with qvlink_EventFormatter_destroy.
qvlink_EventFormatter* qvlink_EventFormatter_create(qvlink_Event* event)
{
    if (!event) {
        return nullptr;
    }
    const std::shared_ptr<qvlink::EventImpl> shared =
        qvlink::sharedObjectOf<qvlink::EventImpl>(event);
    // The cast gives null when the event is not a WritableEvent, and that null travels on to the
    // constructor; no refusal is made at this point.
    std::shared_ptr<qvlink::WritableEvent> writable =
        std::dynamic_pointer_cast<qvlink::WritableEvent>(shared);
    const auto made = std::allocate_shared<qvlink_eff::EventFormatterImpl>(
        qvlink::foundation::SharedPoolStlAllocator<qvlink_eff::EventFormatterImpl>(
            qvlink_eff::pool()),
        std::move(writable));
    // The `true` gives the handle a reference of its own. `made` goes out of scope on return, so
    // without that reference the object would be destroyed before the caller could use the handle.
    return qvlink::handleOf<qvlink_EventFormatter>(qvlink::SharedHandle::share(made, true));
}

// Drops one reference; the object goes when the last one does. A null handle is ignored.
void qvlink_EventFormatter_destroy(qvlink_EventFormatter* formatter)
{
    if (formatter) {
        qvlink::objectOf<qvlink::SharedHandle>(formatter)->releaseReference();
    }
}

int qvlink_EventFormatter_appendMessage(qvlink_EventFormatter* formatter, const char* typeString,
                                        const qvlink_Name* typeName, const qvlink_Topic* topic)
{
    // std::nullopt means that no sequence number was given, which differs from a sequence number
    // of 0: appendMessageSeq with 0 passes a value that is present.
    return qvlink_eff::appendPlain(__func__, formatter, typeString, typeName, topic, std::nullopt);
}

int qvlink_EventFormatter_appendMessageSeq(qvlink_EventFormatter* formatter,
                                           const char* typeString, const qvlink_Name* typeName,
                                           const qvlink_Topic* topic, unsigned int sequenceNumber,
                                           unsigned int)
{
    // The number is carried as a signed int, so values above 2147483647 arrive negative:
    // 4294967295 becomes -1. The last, unnamed parameter belongs to the C signature and has no
    // effect here.
    return qvlink_eff::appendPlain(__func__, formatter, typeString, typeName, topic,
                                   static_cast<int>(sequenceNumber));
}

int qvlink_EventFormatter_appendRecapMessage(qvlink_EventFormatter* formatter,
                                             const qvlink_Topic* topic,
                                             const qvlink_CorrelationId* correlationId)
{
    // This form takes no type and no fragment type, so appendRecap gets null for both type
    // arguments, which leaves its optional type empty, and 0 as the fragment type.
    return qvlink_eff::appendRecap(__func__, formatter, nullptr, nullptr, topic, correlationId, 0,
                                   std::nullopt);
}

int qvlink_EventFormatter_appendRecapMessageSeq(qvlink_EventFormatter* formatter,
                                                const qvlink_Topic* topic,
                                                const qvlink_CorrelationId* correlationId,
                                                unsigned int sequenceNumber)
{
    return qvlink_eff::appendRecap(__func__, formatter, nullptr, nullptr, topic, correlationId, 0,
                                   static_cast<int>(sequenceNumber));
}

int qvlink_EventFormatter_appendFragmentedRecapMessage(qvlink_EventFormatter* formatter,
                                                       const char* typeString,
                                                       const qvlink_Name* typeName,
                                                       const qvlink_Topic* topic,
                                                       const qvlink_CorrelationId* correlationId,
                                                       int fragmentType)
{
    // fragmentType is passed through without a range check here; appendRecap does not examine it
    // either, so judging it falls to the appender.
    return qvlink_eff::appendRecap(__func__, formatter, typeString, typeName, topic, correlationId,
                                   fragmentType, std::nullopt);
}

int qvlink_EventFormatter_appendFragmentedRecapMessageSeq(qvlink_EventFormatter* formatter,
                                                          const char* typeString,
                                                          const qvlink_Name* typeName,
                                                          const qvlink_Topic* topic,
                                                          int fragmentType,
                                                          unsigned int sequenceNumber)
{
    // This signature has no correlation id, so null is passed and the search for a pending request
    // is skipped. The topic is therefore required in practice: a null topic meets the "Must
    // provide topic or correlation id" refusal.
    return qvlink_eff::appendRecap(__func__, formatter, typeString, typeName, topic, nullptr,
                                   fragmentType, static_cast<int>(sequenceNumber));
}

// A response has neither topic nor correlation id, so only the handle and the type are checked.
// The type is mandatory here: with both type arguments null, resolveType refuses the call.
int qvlink_EventFormatter_appendResponse(qvlink_EventFormatter* formatter, const char* typeString,
                                         const qvlink_Name* typeName)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(formatter, qvlink_eff::k_NULL_FORMATTER);
    qvlink::Name type;
    const int rc = qvlink_eff::resolveType(&type, typeString, typeName);
    if (rc != 0) {
        return rc;
    }
    return qvlink_eff::impl(formatter)->appender().appendResponse(type);
}

// SUFFIX builds both the exported name and the message formatter function it forwards to, so the
// two must keep matching names. `function` is captured outside the lambda body because __func__
// inside it would name the lambda's call operator. The value is checked last, after the element
// name is resolved, so a refused null date-time can still leave its name interned.
#define QVLINK_EF_SET(SUFFIX, TYPE)                                                             \
    int qvlink_EventFormatter_setValue##SUFFIX(qvlink_EventFormatter* formatter,                \
                                               const char* typeString,                          \
                                               const qvlink_Name* typeName, TYPE value)         \
    {                                                                                           \
        return qvlink_eff::setNamed(                                                            \
            __func__, formatter, typeString, typeName,                                          \
            [value, function = __func__](qvlink_MessageFormatter* f, const qvlink_Name* n) {    \
                if (const int rc = qvlink_eff::checkValue(function, value)) {                   \
                    return rc;                                                                  \
                }                                                                               \
                return qvlink_MessageFormatter_setValue##SUFFIX(f, n, value);                   \
            });                                                                                 \
    }

// TYPE must match both the declaration in qvlink.h and the parameter of the forwarded function. A
// mismatch with the latter could compile through an implicit conversion; an int64_t forwarded to
// an int32_t parameter, for instance, would be narrowed. Bool travels as int, the C interface's
// type for it.
QVLINK_EF_SET(FromName, const qvlink_Name*)
QVLINK_EF_SET(String, const char*)
QVLINK_EF_SET(Datetime, const qvlink_Datetime*)
QVLINK_EF_SET(HighPrecisionDatetime, const qvlink_HighPrecisionDatetime*)
QVLINK_EF_SET(Float64, double)
QVLINK_EF_SET(Float32, float)
QVLINK_EF_SET(Int64, int64_t)
QVLINK_EF_SET(Int32, int32_t)
QVLINK_EF_SET(Char, char)
QVLINK_EF_SET(Bool, int)

#undef QVLINK_EF_SET

int qvlink_EventFormatter_setValueNull(qvlink_EventFormatter* formatter, const char* typeString,
                                       const qvlink_Name* typeName)
{
    // There is no value to check, so the lambda forwards at once and needs no captured function
    // name.
    return qvlink_eff::setNamed(__func__, formatter, typeString, typeName,
                                [](qvlink_MessageFormatter* f, const qvlink_Name* n) {
                                    return qvlink_MessageFormatter_setValueNull(f, n);
                                });
}

int qvlink_EventFormatter_pushElement(qvlink_EventFormatter* formatter, const char* typeString,
                                      const qvlink_Name* typeName)
{
    return qvlink_eff::setNamed(__func__, formatter, typeString, typeName,
                                [](qvlink_MessageFormatter* f, const qvlink_Name* n) {
                                    return qvlink_MessageFormatter_pushElement(f, n);
                                });
}

// Only the handle is checked here. Whether there is an element to pop is for the message formatter
// to decide, and its code is returned unchanged.
int qvlink_EventFormatter_popElement(qvlink_EventFormatter* formatter)
{
    return qvlink_eff::forward(__func__, formatter, [](qvlink_MessageFormatter* f) {
        return qvlink_MessageFormatter_popElement(f);
    });
}

// Like QVLINK_EF_SET without the name step. The date-time check runs before the forward, so
// appending a null date-time before any message exists reports the null value, not the empty
// element stack.
#define QVLINK_EF_APPEND(SUFFIX, TYPE)                                                        \
    int qvlink_EventFormatter_appendValue##SUFFIX(qvlink_EventFormatter* formatter,           \
                                                  TYPE value)                                 \
    {                                                                                         \
        return qvlink_eff::forward(                                                           \
            __func__, formatter, [value, function = __func__](qvlink_MessageFormatter* f) {   \
                if (const int rc = qvlink_eff::checkValue(function, value)) {                 \
                    return rc;                                                                \
                }                                                                             \
                return qvlink_MessageFormatter_appendValue##SUFFIX(f, value);                 \
            });                                                                               \
    }

// The types match the QVLINK_EF_SET list one for one, so a value type added to one list usually
// belongs in the other. Null has a set function above but no append form here.
QVLINK_EF_APPEND(FromName, const qvlink_Name*)
QVLINK_EF_APPEND(String, const char*)
QVLINK_EF_APPEND(Datetime, const qvlink_Datetime*)
QVLINK_EF_APPEND(HighPrecisionDatetime, const qvlink_HighPrecisionDatetime*)
QVLINK_EF_APPEND(Float64, double)
QVLINK_EF_APPEND(Float32, float)
QVLINK_EF_APPEND(Int64, int64_t)
QVLINK_EF_APPEND(Int32, int32_t)
QVLINK_EF_APPEND(Char, char)
QVLINK_EF_APPEND(Bool, int)

#undef QVLINK_EF_APPEND

int qvlink_EventFormatter_appendElement(qvlink_EventFormatter* formatter)
{
    return qvlink_eff::forward(__func__, formatter, [](qvlink_MessageFormatter* f) {
        return qvlink_MessageFormatter_appendElement(f);
    });
}

}  // extern "C"
