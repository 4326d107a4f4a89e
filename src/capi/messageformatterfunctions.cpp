// The exported functions of message formatters: each checks its handle
// (and the element name where it takes one; a refusal's text names the
// function called) and hands the value to the formatter's message builder,
// returning the builder's result as it is.
// Date-times of 12 bytes are widened to 16 with no picoseconds; the
// date-time functions check their value first, before the handle. A
// formatter's reference release is the common one (eventfunctions.cpp).

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/messagebuilding/messageformatterimpl.h"

namespace qvlink {
namespace messageFormatterFunctions {

namespace {

// The handle's const is dropped here, so functions can change the formatter through the result.
// There is no null test at this point: callers check the handle first.
MessageFormatterImpl* formatterOf(const qvlink_MessageFormatter* handle)
{
    return objectOf<MessageFormatterImpl>(handle);
}

// The refusal texts of a null argument.
constexpr const char* k_NULL_FORMATTER = "Null MessageFormatter";
// Used by setNamed alone. pushElement also takes an element name but does not refuse a null one
// with this text.
constexpr const char* k_NULL_NAME = "Null name";
constexpr const char* k_NULL_DATETIME = "Null Datetime value";

// Lets both date-time forms share one builder function: the 12-byte value is copied unchanged into
// the datetime member, and the result differs from a caller's own 16-byte value only in that its
// picoseconds are 0.
HighPrecisionDatetime widened(const ApiDatetime& value)
{
    HighPrecisionDatetime result{};
    result.datetime = value;
    result.picoseconds = 0;
    return result;
}

// Calls `set` with the builder and the element name once both are there.
template <class SET>
int setNamed(const char* function, qvlink_MessageFormatter* formatter, const qvlink_Name* name,
             SET set)
{
    // The function name comes in as a parameter because __func__ in this helper would give
    // "setNamed" and not the export that was called. The formatter is tested before the name, so a
    // call with both null is refused with "Null MessageFormatter".
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, name, k_NULL_NAME);
    // The callable runs here, before setNamed returns, and is not kept. That is why the exports
    // may capture pointers and references to their own locals.
    return set(formatterOf(formatter)->builder(), Name::fromHandle(name));
}

// Calls `append` with the builder once the handle is there.
template <class APPEND>
int withBuilder(const char* function, qvlink_MessageFormatter* formatter, APPEND append)
{
    // Only the handle is checked here. An export that uses this helper and takes a pointer value
    // must check that value itself or leave it to the builder.
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, formatter, k_NULL_FORMATTER);
    return append(formatterOf(formatter)->builder());
}

}  // namespace

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

// The C interface carries the boolean as an int, and any non-zero value counts as true: 2 and -1
// both reach the builder as true, 0 as false.
int qvlink_MessageFormatter_setValueBool(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, int value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueBool(name, value != 0);
    });
}

int qvlink_MessageFormatter_setValueChar(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName, char value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueChar(name, value);
    });
}

// The function called fixes the type the builder sees: 5 passed here arrives as a 32-bit value, 5
// passed to the Int64 function as a 64-bit one. No conversion or range check happens on the way.
int qvlink_MessageFormatter_setValueInt32(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, int32_t value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueInt32(name, value);
    });
}

int qvlink_MessageFormatter_setValueInt64(qvlink_MessageFormatter* formatter,
                                          const qvlink_Name* typeName, int64_t value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueInt64(name, value);
    });
}

// The float stays a float up to the builder and is not widened to double, so the two
// floating-point exports reach different builder functions.
int qvlink_MessageFormatter_setValueFloat32(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, float value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueFloat32(name, value);
    });
}

int qvlink_MessageFormatter_setValueFloat64(qvlink_MessageFormatter* formatter,
                                            const qvlink_Name* typeName, double value)
{
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueFloat64(name, value);
    });
}

int qvlink_MessageFormatter_setValueDatetime(qvlink_MessageFormatter* formatter,
                                             const qvlink_Name* typeName,
                                             const qvlink_Datetime* value)
{
    // This test has to come before the value is dereferenced for widening. As a result, a call
    // with a null value and a null formatter reports "Null Datetime value".
    QVLINK_REQUIRE_ARGUMENT_TEXT(value, k_NULL_DATETIME);
    const HighPrecisionDatetime wide = widened(*value);
    // The lambda holds a reference to the local copy, which is enough because the builder call
    // ends before this function returns.
    return setNamed(__func__, formatter, typeName, [&wide](PublishMessageInfo& builder, Name name) {
        return builder.setValueDatetime(name, wide);
    });
}

int qvlink_MessageFormatter_setValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink_Name* typeName,
    const qvlink_HighPrecisionDatetime* value)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(value, k_NULL_DATETIME);
    // No copy is needed here: the caller's value already has the wide form, so its picoseconds
    // reach the builder as given.
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueDatetime(name, *value);
    });
}

int qvlink_MessageFormatter_setValueString(qvlink_MessageFormatter* formatter,
                                           const qvlink_Name* typeName, const char* value)
{
    // Only the formatter and the element name are checked. The text pointer goes on as it is, so
    // the builder decides what a null text means.
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueString(name, value);
    });
}

int qvlink_MessageFormatter_setValueFromName(qvlink_MessageFormatter* formatter,
                                             const qvlink_Name* typeName,
                                             const qvlink_Name* value)
{
    // Two names are in play: typeName says which element is set and is checked by setNamed, while
    // value is the content and is wrapped without a null check here.
    return setNamed(__func__, formatter, typeName, [value](PublishMessageInfo& builder, Name name) {
        return builder.setValueFromName(name, Name::fromHandle(value));
    });
}

int qvlink_MessageFormatter_setValueNull(qvlink_MessageFormatter* formatter,
                                         const qvlink_Name* typeName)
{
    return setNamed(__func__, formatter, typeName, [](PublishMessageInfo& builder, Name name) {
        return builder.setValueNull(name);
    });
}

// Goes through withBuilder and not setNamed, so a null name gives the builder's own result instead
// of the "Null name" refusal. A null formatter is still refused first.
int qvlink_MessageFormatter_pushElement(qvlink_MessageFormatter* formatter,
                                        const qvlink_Name* typeName)
{
    // The name goes to the builder unchecked: the builder refuses a null one.
    return withBuilder(__func__, formatter, [typeName](PublishMessageInfo& builder) {
        return builder.pushElement(Name::fromHandle(typeName));
    });
}

int qvlink_MessageFormatter_popElement(qvlink_MessageFormatter* formatter)
{
    return withBuilder(__func__, formatter,
                       [](PublishMessageInfo& builder) { return builder.popElement(); });
}

// The append functions take no element name, so where the value goes depends on the state the
// builder has reached through earlier calls. The order of a caller's calls therefore matters. As
// in the set function, any non-zero int is true.
int qvlink_MessageFormatter_appendValueBool(qvlink_MessageFormatter* formatter, int value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueBool(value != 0);
    });
}

int qvlink_MessageFormatter_appendValueChar(qvlink_MessageFormatter* formatter, char value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueChar(value);
    });
}

int qvlink_MessageFormatter_appendValueInt32(qvlink_MessageFormatter* formatter, int32_t value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueInt32(value);
    });
}

int qvlink_MessageFormatter_appendValueInt64(qvlink_MessageFormatter* formatter, int64_t value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueInt64(value);
    });
}

int qvlink_MessageFormatter_appendValueFloat32(qvlink_MessageFormatter* formatter, float value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueFloat32(value);
    });
}

int qvlink_MessageFormatter_appendValueFloat64(qvlink_MessageFormatter* formatter, double value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueFloat64(value);
    });
}

int qvlink_MessageFormatter_appendValueDatetime(qvlink_MessageFormatter* formatter,
                                                const qvlink_Datetime* value)
{
    // As in the set function, the value is tested before it is read, and so ahead of the handle.
    QVLINK_REQUIRE_ARGUMENT_TEXT(value, k_NULL_DATETIME);
    const HighPrecisionDatetime wide = widened(*value);
    return withBuilder(__func__, formatter, [&wide](PublishMessageInfo& builder) {
        return builder.appendValueDatetime(wide);
    });
}

int qvlink_MessageFormatter_appendValueHighPrecisionDatetime(
    qvlink_MessageFormatter* formatter, const qvlink_HighPrecisionDatetime* value)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(value, k_NULL_DATETIME);
    // Both date-time appends end in the same builder function; this one passes the caller's
    // 16-byte value directly, picoseconds included.
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueDatetime(*value);
    });
}

int qvlink_MessageFormatter_appendValueString(qvlink_MessageFormatter* formatter,
                                              const char* value)
{
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueString(value);
    });
}

int qvlink_MessageFormatter_appendValueFromName(qvlink_MessageFormatter* formatter,
                                                const qvlink_Name* value)
{
    // The value name is not checked here: a null handle is wrapped and left to the builder.
    return withBuilder(__func__, formatter, [value](PublishMessageInfo& builder) {
        return builder.appendValueFromName(Name::fromHandle(value));
    });
}

int qvlink_MessageFormatter_appendElement(qvlink_MessageFormatter* formatter)
{
    return withBuilder(__func__, formatter,
                       [](PublishMessageInfo& builder) { return builder.appendElement(); });
}

// Unlike the set and append functions, this calls the formatter itself and not its builder. No
// length is passed, so the end of the message must be found from the text.
int qvlink_MessageFormatter_FormatMessageJson(qvlink_MessageFormatter* formatter,
                                              const char* message)
{
    // The two format functions have refusal texts of their own, different from k_NULL_FORMATTER in
    // wording and final full stop. Sharing the constant would change the text a caller gets.
    QVLINK_REQUIRE_ARGUMENT_TEXT(formatter, "Null formatter.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, "Null Message.");
    return formatterOf(formatter)->formatMessageJson(message);
}

int qvlink_MessageFormatter_FormatMessageXml(qvlink_MessageFormatter* formatter,
                                             const char* message)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(formatter, "Null formatter.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(message, "Null Message.");
    return formatterOf(formatter)->formatMessageXml(message);
}

int qvlink_MessageFormatter_copy(qvlink_MessageFormatter** formatter,
                                 const qvlink_MessageFormatter* original)
{
    QVLINK_REQUIRE_ARGUMENT(formatter, QVLINK_ERROR_ILLEGAL_ARG);
    if (original) {
        objectOf<SharedHandle>(original)->addReference();
    }
    *formatter = const_cast<qvlink_MessageFormatter*>(original);
    return 0;
}

int qvlink_MessageFormatter_assign(qvlink_MessageFormatter** lhs,
                                   const qvlink_MessageFormatter* rhs)
{
    // Only the address of the variable must be non-null; the handle stored in it may be null, as
    // may rhs.
    QVLINK_REQUIRE_ARGUMENT(lhs, QVLINK_ERROR_ILLEGAL_ARG);
    // The same handle on both sides, or null on both, leaves the reference count untouched.
    if (*lhs == rhs) {
        return 0;
    }
    // The new reference first: releasing the old one may release the object
    // that the new one reaches through.
    if (rhs) {
        objectOf<SharedHandle>(rhs)->addReference();
    }
    // The old handle is kept aside so that the caller's variable already holds the new one when
    // the release runs. Example: with a and b each at one reference, assigning b to a takes b to
    // 2, stores it, then drops the last reference of a's old formatter. With a null rhs the
    // variable is just cleared and its old reference given back.
    qvlink_MessageFormatter* old = *lhs;
    *lhs = const_cast<qvlink_MessageFormatter*>(rhs);
    if (old) {
        objectOf<SharedHandle>(old)->releaseReference();
    }
    return 0;
}

}  // extern "C"

}  // namespace messageFormatterFunctions
}  // namespace qvlink
