// Every exported function given a null handle or a null required pointer:
// the invalid-argument code, or where the result is no result code a null
// handle, 0 or nothing, and the last-error text "<function>: null
// <argument>", the function being the export called (an operation exported
// under several names reports each); nothing crashes. One table per family,
// a row per function and required argument (the functions that refused a
// null in their own words before keep them, after their name, and their
// own tests pin it);
// the other pointers are set (to storage that is never read: the arguments
// are checked in order before any is used). Optional pointers (streams,
// user data, one of a name and its text, the handle a destroy or release
// takes, the session options' topic prefix and authentication text, whose
// null stores the default) are not in the tables. The sweep of every
// export with all of its pointers null is in nullsweep_test.cpp.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "tests/src/capi/nullsweep.h"

namespace qvlink::nullArgumentsTest {
namespace {

// Each row pairs one call with the value and the text expected of it, and runRows drives a whole
// table through the same steps: seed the last error with another text, make the call, compare the
// value, then compare the text. The calls are lambdas without captures that turn whatever the
// export returns into an Outcome, so exports of very different signatures fit one Row type. The
// set pointers come from dummy, which points into one shared block. The last error is state shared
// by the rows, so nothing may touch it between a call and its text check.
constexpr long long k_CODE = QVLINK_ERROR_ILLEGAL_ARG;

// What a call returned, read as the sweep over the whole header reads it.
using Outcome = nullSweepTest::SweepResult;

// Lets a row wrap its call directly and leaves the choice of conversion to sweepResult. T is
// deduced from the export's return type, so pointers, counts and result codes go through the same
// wrapper without a cast in the row. An export that returns nothing cannot be passed here, since a
// void expression is no argument; those rows call it as a statement and return Outcome{}
// themselves.
template <class T>
Outcome outcome(T result)
{
    // The result is handed on with its own type, not first converted to long long. A returned
    // pointer would not convert to an integer implicitly, and sweepResult can still treat it as
    // the pointer it is.
    return nullSweepTest::sweepResult(result);
}

// One block stands behind every set pointer of the tables, so two set arguments of one call have
// the same address. The alignment of 64 makes that address suitably aligned for any type that
// needs 64 bytes or less. As a static array it starts as zero bytes and lives as long as the
// program, so nothing has to be freed after a row. It holds no real object of any handle type, so
// a row may only make calls that are refused before the handle is used.
alignas(64) unsigned char g_storage[4096];

// A set pointer of type T.
template <class T>
T dummy()
{
    // T has to be written out by the caller, for instance dummy<const qvlink_Name*>(), because
    // there is no argument to deduce it from. The cast needs no complete type behind the pointer,
    // so it works for handles that are only declared, and for pointers to pointers such as
    // qvlink_Element**. It makes an address and no object. T must be a pointer to data: the writer
    // callbacks are functions, and the rows pass writeNothing for them instead.
    return reinterpret_cast<T>(g_storage);
}

// A real function for the print rows whose null argument is the object and not the writer. The
// writer must be set there, or the text could name it and not the argument under test. It ignores
// its arguments, the user data from dummy included, and returns 0.
int writeNothing(const char*, int, void*) { return 0; }

// A plain aggregate, so a table entry is filled in by position: function, argument, expected
// value, call. The order of the fields therefore matters, and swapping the first two would still
// compile, as both are const char*. The strings are literals and the call is a plain function
// pointer, so a row owns nothing and needs no cleanup.
struct Row {
    // It is typed by hand and the compiler does not tie it to the lambda, so a row copied from
    // another must have both changed. The spelling counts to the letter, because it becomes the
    // start of the expected text.
    const char* function;  // the exported name called, which the text names
    // This is the name the export reports, which is not the same for like arguments across
    // exports: the options handle is "parameters" for qvlink_SessionOptions_setServerHost and
    // "options" for qvlink_SessionOptions_setMaxEventQueueSize. A row has to use the spelling of
    // its own export.
    const char* argument;
    // k_CODE for an export that returns a result code, otherwise 0. Near neighbours can differ:
    // qvlink_Element_isNull expects 0, while qvlink_Element_isNullValue expects k_CODE. The type
    // is wide enough for both uses, so a null handle, a zero count and an error code are all
    // compared as one kind of number.
    long long expected;
    // It takes no parameters, so the null and all the set arguments are fixed inside the lambda.
    // Only a lambda without captures converts to this pointer, and its return type must be exactly
    // Outcome. That is why rows for exports without a result end in return Outcome{}, which
    // supplies the 0 they expect.
    Outcome (*call)();
};

// Takes the table by reference to an array, so N is deduced and a row can be added without keeping
// a count anywhere. A pointer, or a table that has decayed to one, would not match. The rows run
// one after another in the order of the table, and each sets its own starting state, so their
// order does not affect the result.
template <std::size_t N>
void runRows(const Row (&rows)[N])
{
    // The checks in the loop are EXPECT and not ASSERT, so a row that fails is reported and the
    // next ones still run; one run shows every wrong row of the table. A crash inside a call does
    // end the run, and the rows after it are then not reached.
    for (const Row& row : rows) {
        // Puts a different code and text in place before each call, so that a matching text has to
        // come from this call and not from something that ran earlier, such as the same row in a
        // repeated run. The seed must come before row.call(). Without it, an export that returned
        // the right value but recorded no error could pass on a text left over from before.
        ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "before the call");
        // The outcome is kept in a variable so that the export is called once for both checks.
        // Calling it again inside a check would set the last error a second time and blur which
        // call the text belongs to.
        const Outcome got = row.call();
        // A wrong value does not skip the text check below, so a row can report both faults. The
        // streamed names are needed because the failure would otherwise point at this same line
        // for every row. For the exports that return nothing, the 0 compared here comes from the
        // row's own Outcome{}, so for them the text check is the one that depends on the call.
        EXPECT_EQ(row.expected, got.value) << row.function << " with a null " << row.argument;
        // The first operand is made a std::string because two const char* cannot be added. For the
        // row with qvlink_Name_length and name, the result is "qvlink_Name_length: null name". The
        // separator, with its colon and single spaces, is part of what is compared, so an export
        // that words its message differently fails here.
        const std::string text = std::string(row.function) + ": null " + row.argument;
        // The code asked for is the invalid-argument one for every row, also for those that expect
        // 0, which is how a refusal is told from an ordinary 0. As text is a std::string, the
        // comparison is of characters; with two char pointers it would be of addresses. The whole
        // text has to match, so extra words before or after it are a failure.
        EXPECT_EQ(text, qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG))
            << row.function << " with a null " << row.argument;
    }
}

// getVersionInfo
const Row k_GETVERSIONINFO[] = {
    {"qvlink_getVersionInfo", "major", 0,
     [] { qvlink_getVersionInfo(nullptr, dummy<int*>(), dummy<int*>(), dummy<int*>()); return Outcome{}; }},
    {"qvlink_getVersionInfo", "minor", 0,
     [] { qvlink_getVersionInfo(dummy<int*>(), nullptr, dummy<int*>(), dummy<int*>()); return Outcome{}; }},
    {"qvlink_getVersionInfo", "patch", 0,
     [] { qvlink_getVersionInfo(dummy<int*>(), dummy<int*>(), nullptr, dummy<int*>()); return Outcome{}; }},
    {"qvlink_getVersionInfo", "build", 0,
     [] { qvlink_getVersionInfo(dummy<int*>(), dummy<int*>(), dummy<int*>(), nullptr); return Outcome{}; }},
};

// DiagnosticsUtil
const Row k_DIAGNOSTICSUTIL[] = {
    {"qvlink_DiagnosticsUtil_memoryInfo", "buffer", k_CODE,
     [] { return outcome(qvlink_DiagnosticsUtil_memoryInfo(nullptr, 16)); }},
};

// Name
const Row k_NAME[] = {
    {"qvlink_Name_equalsStr", "text", 0,
     [] { return outcome(qvlink_Name_equalsStr(dummy<const qvlink_Name*>(), nullptr)); }},
    {"qvlink_Name_length", "name", 0,
     [] { return outcome(qvlink_Name_length(nullptr)); }},
    {"qvlink_Name_string", "name", 0,
     [] { return outcome(qvlink_Name_string(nullptr)); }},
    {"qvlink_Name_duplicate", "name", 0,
     [] { return outcome(qvlink_Name_duplicate(nullptr)); }},
};

// Datetime
const Row k_DATETIME[] = {
    {"qvlink_Datetime_compare", "lhs", 0,
     [] { return outcome(qvlink_Datetime_compare(nullptr, dummy<const qvlink_Datetime*>())); }},
    {"qvlink_Datetime_compare", "rhs", 0,
     [] { return outcome(qvlink_Datetime_compare(dummy<const qvlink_Datetime*>(), nullptr)); }},
    {"qvlink_Datetime_print", "value", k_CODE,
     [] { return outcome(qvlink_Datetime_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_Datetime_print", "writer", k_CODE,
     [] { return outcome(qvlink_Datetime_print(dummy<const qvlink_Datetime*>(), nullptr, dummy<void*>(), {}, {})); }},
};

// HighPrecisionDatetime
const Row k_HIGHPRECISIONDATETIME[] = {
    {"qvlink_HighPrecisionDatetime_compare", "lhs", 0,
     [] { return outcome(qvlink_HighPrecisionDatetime_compare(nullptr, dummy<const qvlink_HighPrecisionDatetime*>())); }},
    {"qvlink_HighPrecisionDatetime_compare", "rhs", 0,
     [] { return outcome(qvlink_HighPrecisionDatetime_compare(dummy<const qvlink_HighPrecisionDatetime*>(), nullptr)); }},
    {"qvlink_HighPrecisionDatetime_print", "value", k_CODE,
     [] { return outcome(qvlink_HighPrecisionDatetime_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_HighPrecisionDatetime_print", "writer", k_CODE,
     [] { return outcome(qvlink_HighPrecisionDatetime_print(dummy<const qvlink_HighPrecisionDatetime*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_HighPrecisionDatetime_fromTimePoint", "result", k_CODE,
     [] { return outcome(qvlink_HighPrecisionDatetime_fromTimePoint(nullptr, dummy<const qvlink_TimePoint*>(), {})); }},
    {"qvlink_HighPrecisionDatetime_fromTimePoint", "timePoint", k_CODE,
     [] { return outcome(qvlink_HighPrecisionDatetime_fromTimePoint(dummy<qvlink_HighPrecisionDatetime*>(), nullptr, {})); }},
};

// HighResolutionClock
const Row k_HIGHRESOLUTIONCLOCK[] = {
    {"qvlink_HighResolutionClock_now", "timePoint", k_CODE,
     [] { return outcome(qvlink_HighResolutionClock_now(nullptr)); }},
};

// TimePointUtil
const Row k_TIMEPOINTUTIL[] = {
    {"qvlink_TimePointUtil_nanosecondsBetween", "start", 0,
     [] { return outcome(qvlink_TimePointUtil_nanosecondsBetween(nullptr, dummy<const qvlink_TimePoint*>())); }},
    {"qvlink_TimePointUtil_nanosecondsBetween", "end", 0,
     [] { return outcome(qvlink_TimePointUtil_nanosecondsBetween(dummy<const qvlink_TimePoint*>(), nullptr)); }},
};

// Element
const Row k_ELEMENT[] = {
    {"qvlink_Element_name", "element", 0,
     [] { return outcome(qvlink_Element_name(nullptr)); }},
    {"qvlink_Element_nameString", "element", 0,
     [] { return outcome(qvlink_Element_nameString(nullptr)); }},
    {"qvlink_Element_definition", "element", 0,
     [] { return outcome(qvlink_Element_definition(nullptr)); }},
    {"qvlink_Element_datatype", "element", 0,
     [] { return outcome(qvlink_Element_datatype(nullptr)); }},
    {"qvlink_Element_isComplexType", "element", 0,
     [] { return outcome(qvlink_Element_isComplexType(nullptr)); }},
    {"qvlink_Element_isArray", "element", 0,
     [] { return outcome(qvlink_Element_isArray(nullptr)); }},
    {"qvlink_Element_isReadOnly", "element", 0,
     [] { return outcome(qvlink_Element_isReadOnly(nullptr)); }},
    {"qvlink_Element_isNull", "element", 0,
     [] { return outcome(qvlink_Element_isNull(nullptr)); }},
    {"qvlink_Element_numValues", "element", 0,
     [] { return outcome(qvlink_Element_numValues(nullptr)); }},
    {"qvlink_Element_numElements", "element", 0,
     [] { return outcome(qvlink_Element_numElements(nullptr)); }},
    {"qvlink_Element_getElementAt", "element", k_CODE,
     [] { return outcome(qvlink_Element_getElementAt(nullptr, dummy<qvlink_Element**>(), {})); }},
    {"qvlink_Element_getElementAt", "result", k_CODE,
     [] { return outcome(qvlink_Element_getElementAt(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_isNullValue", "element", k_CODE,
     [] { return outcome(qvlink_Element_isNullValue(nullptr, {})); }},
    {"qvlink_Element_getChoice", "element", k_CODE,
     [] { return outcome(qvlink_Element_getChoice(nullptr, dummy<qvlink_Element**>())); }},
    {"qvlink_Element_getChoice", "result", k_CODE,
     [] { return outcome(qvlink_Element_getChoice(dummy<const qvlink_Element*>(), nullptr)); }},
    {"qvlink_Element_hasElement", "element", 0,
     [] { return outcome(qvlink_Element_hasElement(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Element_hasElementEx", "element", 0,
     [] { return outcome(qvlink_Element_hasElementEx(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_getElement", "element", k_CODE,
     [] { return outcome(qvlink_Element_getElement(nullptr, dummy<qvlink_Element**>(), dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Element_getElement", "result", k_CODE,
     [] { return outcome(qvlink_Element_getElement(dummy<const qvlink_Element*>(), nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Element_getValueAsBool", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsBool(nullptr, dummy<int*>(), {})); }},
    {"qvlink_Element_getValueAsBool", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsBool(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsChar", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsChar(nullptr, dummy<char*>(), {})); }},
    {"qvlink_Element_getValueAsChar", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsChar(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsInt32", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsInt32(nullptr, dummy<int32_t*>(), {})); }},
    {"qvlink_Element_getValueAsInt32", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsInt32(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsInt64", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsInt64(nullptr, dummy<int64_t*>(), {})); }},
    {"qvlink_Element_getValueAsInt64", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsInt64(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsFloat32", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsFloat32(nullptr, dummy<float*>(), {})); }},
    {"qvlink_Element_getValueAsFloat32", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsFloat32(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsFloat64", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsFloat64(nullptr, dummy<double*>(), {})); }},
    {"qvlink_Element_getValueAsFloat64", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsFloat64(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsString", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsString(nullptr, dummy<const char**>(), {})); }},
    {"qvlink_Element_getValueAsString", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsString(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsDatetime(nullptr, dummy<qvlink_Datetime*>(), {})); }},
    {"qvlink_Element_getValueAsDatetime", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsDatetime(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsHighPrecisionDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsHighPrecisionDatetime(nullptr, dummy<qvlink_HighPrecisionDatetime*>(), {})); }},
    {"qvlink_Element_getValueAsHighPrecisionDatetime", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsHighPrecisionDatetime(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsElement", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsElement(nullptr, dummy<qvlink_Element**>(), {})); }},
    {"qvlink_Element_getValueAsElement", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsElement(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_getValueAsName", "element", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsName(nullptr, dummy<qvlink_Name**>(), {})); }},
    {"qvlink_Element_getValueAsName", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_getValueAsName(dummy<const qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_print", "element", k_CODE,
     [] { return outcome(qvlink_Element_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_Element_print", "writer", k_CODE,
     [] { return outcome(qvlink_Element_print(dummy<const qvlink_Element*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_Element_setElementBool", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementBool(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementChar", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementChar(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementInt32", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementInt32(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementInt64", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementInt64(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementFloat32", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementFloat32(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementFloat64", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementFloat64(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setElementString", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementString(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), dummy<const char*>())); }},
    {"qvlink_Element_setElementString", "value", k_CODE,
     [] { return outcome(qvlink_Element_setElementString(dummy<qvlink_Element*>(), dummy<const char*>(), dummy<const qvlink_Name*>(), nullptr)); }},
    {"qvlink_Element_setElementDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementDatetime(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), dummy<const qvlink_Datetime*>())); }},
    {"qvlink_Element_setElementDatetime", "value", k_CODE,
     [] { return outcome(qvlink_Element_setElementDatetime(dummy<qvlink_Element*>(), dummy<const char*>(), dummy<const qvlink_Name*>(), nullptr)); }},
    {"qvlink_Element_setElementHighPrecisionDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementHighPrecisionDatetime(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), dummy<const qvlink_HighPrecisionDatetime*>())); }},
    {"qvlink_Element_setElementHighPrecisionDatetime", "value", k_CODE,
     [] { return outcome(qvlink_Element_setElementHighPrecisionDatetime(dummy<qvlink_Element*>(), dummy<const char*>(), dummy<const qvlink_Name*>(), nullptr)); }},
    {"qvlink_Element_setElementFromName", "element", k_CODE,
     [] { return outcome(qvlink_Element_setElementFromName(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Element_setElementFromName", "buffer", k_CODE,
     [] { return outcome(qvlink_Element_setElementFromName(dummy<qvlink_Element*>(), dummy<const char*>(), dummy<const qvlink_Name*>(), nullptr)); }},
    {"qvlink_Element_setValueBool", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueBool(nullptr, {}, {})); }},
    {"qvlink_Element_setValueChar", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueChar(nullptr, {}, {})); }},
    {"qvlink_Element_setValueInt32", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueInt32(nullptr, {}, {})); }},
    {"qvlink_Element_setValueInt64", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueInt64(nullptr, {}, {})); }},
    {"qvlink_Element_setValueFloat32", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueFloat32(nullptr, {}, {})); }},
    {"qvlink_Element_setValueFloat64", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueFloat64(nullptr, {}, {})); }},
    {"qvlink_Element_setValueString", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueString(nullptr, dummy<const char*>(), {})); }},
    {"qvlink_Element_setValueString", "value", k_CODE,
     [] { return outcome(qvlink_Element_setValueString(dummy<qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_setValueDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueDatetime(nullptr, dummy<const qvlink_Datetime*>(), {})); }},
    {"qvlink_Element_setValueDatetime", "value", k_CODE,
     [] { return outcome(qvlink_Element_setValueDatetime(dummy<qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_setValueHighPrecisionDatetime", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueHighPrecisionDatetime(nullptr, dummy<const qvlink_HighPrecisionDatetime*>(), {})); }},
    {"qvlink_Element_setValueHighPrecisionDatetime", "value", k_CODE,
     [] { return outcome(qvlink_Element_setValueHighPrecisionDatetime(dummy<qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_setValueFromName", "element", k_CODE,
     [] { return outcome(qvlink_Element_setValueFromName(nullptr, dummy<const qvlink_Name*>(), {})); }},
    {"qvlink_Element_setValueFromName", "value", k_CODE,
     [] { return outcome(qvlink_Element_setValueFromName(dummy<qvlink_Element*>(), nullptr, {})); }},
    {"qvlink_Element_appendElement", "element", k_CODE,
     [] { return outcome(qvlink_Element_appendElement(nullptr, dummy<qvlink_Element**>())); }},
    {"qvlink_Element_appendElement", "appendedElement", k_CODE,
     [] { return outcome(qvlink_Element_appendElement(dummy<qvlink_Element*>(), nullptr)); }},
    {"qvlink_Element_setChoice", "element", k_CODE,
     [] { return outcome(qvlink_Element_setChoice(nullptr, dummy<qvlink_Element**>(), dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Element_setChoice", "resultElement", k_CODE,
     [] { return outcome(qvlink_Element_setChoice(dummy<qvlink_Element*>(), nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
};

// Event
const Row k_EVENT[] = {
    {"qvlink_Event_addRef", "event", k_CODE,
     [] { return outcome(qvlink_Event_addRef(nullptr)); }},
    {"qvlink_Event_eventType", "event", 0,
     [] { return outcome(qvlink_Event_eventType(nullptr)); }},
};

// Message
const Row k_MESSAGE[] = {
    {"qvlink_Message_topicName", "message", 0,
     [] { return outcome(qvlink_Message_topicName(nullptr)); }},
    {"qvlink_Message_service", "message", 0,
     [] { return outcome(qvlink_Message_service(nullptr)); }},
    {"qvlink_Message_numCorrelationIds", "message", 0,
     [] { return outcome(qvlink_Message_numCorrelationIds(nullptr)); }},
    {"qvlink_Message_correlationId", "message", 0,
     [] { return outcome(qvlink_Message_correlationId(nullptr, {})); }},
    {"qvlink_Message_elements", "message", 0,
     [] { return outcome(qvlink_Message_elements(nullptr)); }},
    {"qvlink_Message_privateData", "message", 0,
     [] { return outcome(qvlink_Message_privateData(nullptr, dummy<std::size_t*>())); }},
    {"qvlink_Message_messageType", "message", 0,
     [] { return outcome(qvlink_Message_messageType(nullptr)); }},
    {"qvlink_Message_typeString", "message", 0,
     [] { return outcome(qvlink_Message_typeString(nullptr)); }},
    {"qvlink_Message_timeReceived", "timeReceived", k_CODE,
     [] { return outcome(qvlink_Message_timeReceived(dummy<const qvlink_Message*>(), nullptr)); }},
    {"qvlink_Message_print", "writer", k_CODE,
     [] { return outcome(qvlink_Message_print(dummy<const qvlink_Message*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_Message_getRequestId", "message", k_CODE,
     [] { return outcome(qvlink_Message_getRequestId(nullptr, dummy<const char**>())); }},
    {"qvlink_Message_getRequestId", "requestId", k_CODE,
     [] { return outcome(qvlink_Message_getRequestId(dummy<const qvlink_Message*>(), nullptr)); }},
};

// MessageIterator
const Row k_MESSAGEITERATOR[] = {
    {"qvlink_MessageIterator_create", "event", 0,
     [] { return outcome(qvlink_MessageIterator_create(nullptr)); }},
    {"qvlink_MessageIterator_next", "iterator", k_CODE,
     [] { return outcome(qvlink_MessageIterator_next(nullptr, dummy<qvlink_Message**>())); }},
    {"qvlink_MessageIterator_next", "result", k_CODE,
     [] { return outcome(qvlink_MessageIterator_next(dummy<const qvlink_MessageIterator*>(), nullptr)); }},
};

// EventQueue
const Row k_EVENTQUEUE[] = {
    {"qvlink_EventQueue_nextEvent", "eventQueue", 0,
     [] { return outcome(qvlink_EventQueue_nextEvent(nullptr, {})); }},
    {"qvlink_EventQueue_purge", "eventQueue", k_CODE,
     [] { return outcome(qvlink_EventQueue_purge(nullptr)); }},
};

// SessionOptions
const Row k_SESSIONOPTIONS[] = {
    {"qvlink_SessionOptions_duplicate", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_duplicate(nullptr)); }},
    {"qvlink_SessionOptions_copy", "lhs", 0,
     [] { qvlink_SessionOptions_copy(nullptr, dummy<const qvlink_SessionOptions*>()); return Outcome{}; }},
    {"qvlink_SessionOptions_copy", "rhs", 0,
     [] { qvlink_SessionOptions_copy(dummy<qvlink_SessionOptions*>(), nullptr); return Outcome{}; }},
    {"qvlink_SessionOptions_setServerHost", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setServerHost(nullptr, dummy<const char*>())); }},
    {"qvlink_SessionOptions_setServerPort", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setServerPort(nullptr, {})); }},
    {"qvlink_SessionOptions_serverHost", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_serverHost(nullptr)); }},
    {"qvlink_SessionOptions_serverPort", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_serverPort(nullptr)); }},
    {"qvlink_SessionOptions_setServerAddress", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setServerAddress(nullptr, dummy<const char*>(), {}, {})); }},
    {"qvlink_SessionOptions_removeServerAddress", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_removeServerAddress(nullptr, {})); }},
    {"qvlink_SessionOptions_getServerAddress", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_getServerAddress(nullptr, dummy<const char**>(), dummy<unsigned short*>(), {})); }},
    {"qvlink_SessionOptions_numServerAddresses", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_numServerAddresses(nullptr)); }},
    {"qvlink_SessionOptions_setConnectTimeout", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setConnectTimeout(nullptr, {})); }},
    {"qvlink_SessionOptions_connectTimeout", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_connectTimeout(nullptr)); }},
    {"qvlink_SessionOptions_setDefaultServices", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setDefaultServices(nullptr, dummy<const char*>())); }},
    {"qvlink_SessionOptions_defaultServices", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_defaultServices(nullptr)); }},
    {"qvlink_SessionOptions_setDefaultSubscriptionService", "parameters", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setDefaultSubscriptionService(nullptr, dummy<const char*>())); }},
    {"qvlink_SessionOptions_defaultSubscriptionService", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_defaultSubscriptionService(nullptr)); }},
    {"qvlink_SessionOptions_setDefaultTopicPrefix", "parameters", 0,
     [] { qvlink_SessionOptions_setDefaultTopicPrefix(nullptr, dummy<const char*>()); return Outcome{}; }},
    {"qvlink_SessionOptions_defaultTopicPrefix", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_defaultTopicPrefix(nullptr)); }},
    {"qvlink_SessionOptions_setAllowMultipleCorrelatorsPerMsg", "parameters", 0,
     [] { qvlink_SessionOptions_setAllowMultipleCorrelatorsPerMsg(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_allowMultipleCorrelatorsPerMsg", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_allowMultipleCorrelatorsPerMsg(nullptr)); }},
    {"qvlink_SessionOptions_setClientMode", "parameters", 0,
     [] { qvlink_SessionOptions_setClientMode(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_clientMode", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_clientMode(nullptr)); }},
    {"qvlink_SessionOptions_setMaxPendingRequests", "parameters", 0,
     [] { qvlink_SessionOptions_setMaxPendingRequests(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_maxPendingRequests", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_maxPendingRequests(nullptr)); }},
    {"qvlink_SessionOptions_setAutoRestartOnDisconnection", "parameters", 0,
     [] { qvlink_SessionOptions_setAutoRestartOnDisconnection(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_autoRestartOnDisconnection", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_autoRestartOnDisconnection(nullptr)); }},
    {"qvlink_SessionOptions_setAutoRestart", "parameters", 0,
     [] { qvlink_SessionOptions_setAutoRestart(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_autoRestart", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_autoRestart(nullptr)); }},
    {"qvlink_SessionOptions_setAuthenticationOptions", "parameters", 0,
     [] { qvlink_SessionOptions_setAuthenticationOptions(nullptr, dummy<const char*>()); return Outcome{}; }},
    {"qvlink_SessionOptions_authenticationOptions", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_authenticationOptions(nullptr)); }},
    {"qvlink_SessionOptions_setNumStartAttempts", "parameters", 0,
     [] { qvlink_SessionOptions_setNumStartAttempts(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_numStartAttempts", "parameters", 0,
     [] { return outcome(qvlink_SessionOptions_numStartAttempts(nullptr)); }},
    {"qvlink_SessionOptions_setMaxEventQueueSize", "options", 0,
     [] { qvlink_SessionOptions_setMaxEventQueueSize(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_maxEventQueueSize", "options", 0,
     [] { return outcome(qvlink_SessionOptions_maxEventQueueSize(nullptr)); }},
    {"qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setSlowConsumerWarningHiWaterMark(nullptr, {})); }},
    {"qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setSlowConsumerWarningLoWaterMark(nullptr, {})); }},
    {"qvlink_SessionOptions_slowConsumerWarningHiWaterMark", "options", 0,
     [] { return outcome(qvlink_SessionOptions_slowConsumerWarningHiWaterMark(nullptr)); }},
    {"qvlink_SessionOptions_slowConsumerWarningLoWaterMark", "options", 0,
     [] { return outcome(qvlink_SessionOptions_slowConsumerWarningLoWaterMark(nullptr)); }},
    {"qvlink_SessionOptions_setDefaultKeepAliveInactivityTime", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setDefaultKeepAliveInactivityTime(nullptr, {})); }},
    {"qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setDefaultKeepAliveResponseTimeout(nullptr, {})); }},
    {"qvlink_SessionOptions_defaultKeepAliveInactivityTime", "options", 0,
     [] { return outcome(qvlink_SessionOptions_defaultKeepAliveInactivityTime(nullptr)); }},
    {"qvlink_SessionOptions_defaultKeepAliveResponseTimeout", "options", 0,
     [] { return outcome(qvlink_SessionOptions_defaultKeepAliveResponseTimeout(nullptr)); }},
    {"qvlink_SessionOptions_setKeepAliveEnabled", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setKeepAliveEnabled(nullptr, {})); }},
    {"qvlink_SessionOptions_keepAliveEnabled", "options", 0,
     [] { return outcome(qvlink_SessionOptions_keepAliveEnabled(nullptr)); }},
    {"qvlink_SessionOptions_recordSubscriptionDataReceiveTimes", "options", 0,
     [] { return outcome(qvlink_SessionOptions_recordSubscriptionDataReceiveTimes(nullptr)); }},
    {"qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes", "options", 0,
     [] { qvlink_SessionOptions_setRecordSubscriptionDataReceiveTimes(nullptr, {}); return Outcome{}; }},
    {"qvlink_SessionOptions_setServiceCheckTimeout", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setServiceCheckTimeout(nullptr, {})); }},
    {"qvlink_SessionOptions_setServiceDownloadTimeout", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setServiceDownloadTimeout(nullptr, {})); }},
    {"qvlink_SessionOptions_serviceCheckTimeout", "options", 0,
     [] { return outcome(qvlink_SessionOptions_serviceCheckTimeout(nullptr)); }},
    {"qvlink_SessionOptions_serviceDownloadTimeout", "options", 0,
     [] { return outcome(qvlink_SessionOptions_serviceDownloadTimeout(nullptr)); }},
    {"qvlink_SessionOptions_setTlsOptions", "options", 0,
     [] { qvlink_SessionOptions_setTlsOptions(nullptr, dummy<const qvlink_TlsOptions*>()); return Outcome{}; }},
    {"qvlink_SessionOptions_setTlsOptions", "tlsOptions", 0,
     [] { qvlink_SessionOptions_setTlsOptions(dummy<qvlink_SessionOptions*>(), nullptr); return Outcome{}; }},
    {"qvlink_SessionOptions_print", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_SessionOptions_print", "writer", k_CODE,
     [] { return outcome(qvlink_SessionOptions_print(dummy<qvlink_SessionOptions*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_SessionOptions_flushPublishedEventsTimeout", "options", 0,
     [] { return outcome(qvlink_SessionOptions_flushPublishedEventsTimeout(nullptr)); }},
    {"qvlink_SessionOptions_setFlushPublishedEventsTimeout", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setFlushPublishedEventsTimeout(nullptr, {})); }},
    {"qvlink_SessionOptions_setBandwidthSaveModeDisabled", "options", k_CODE,
     [] { return outcome(qvlink_SessionOptions_setBandwidthSaveModeDisabled(nullptr, {})); }},
    {"qvlink_SessionOptions_bandwidthSaveModeDisabled", "options", 0,
     [] { return outcome(qvlink_SessionOptions_bandwidthSaveModeDisabled(nullptr)); }},
};

// TlsOptions
const Row k_TLSOPTIONS[] = {
    {"qvlink_TlsOptions_createFromFiles", "clientCredentialsFilename", 0,
     [] { return outcome(qvlink_TlsOptions_createFromFiles(nullptr, dummy<const char*>(), dummy<const char*>())); }},
    {"qvlink_TlsOptions_createFromFiles", "clientCredentialsPassword", 0,
     [] { return outcome(qvlink_TlsOptions_createFromFiles(dummy<const char*>(), nullptr, dummy<const char*>())); }},
    {"qvlink_TlsOptions_createFromFiles", "trustedCertificatesFilename", 0,
     [] { return outcome(qvlink_TlsOptions_createFromFiles(dummy<const char*>(), dummy<const char*>(), nullptr)); }},
    // A null range of bytes is read only when its length is positive.
    {"qvlink_TlsOptions_createFromBlobs", "clientCredentialsRawData", 0,
     [] { return outcome(qvlink_TlsOptions_createFromBlobs(nullptr, 4, dummy<const char*>(), dummy<const char*>(), 4)); }},
    {"qvlink_TlsOptions_createFromBlobs", "clientCredentialsPassword", 0,
     [] { return outcome(qvlink_TlsOptions_createFromBlobs(dummy<const char*>(), 4, nullptr, dummy<const char*>(), 4)); }},
    {"qvlink_TlsOptions_createFromBlobs", "trustedCertificatesRawData", 0,
     [] { return outcome(qvlink_TlsOptions_createFromBlobs(dummy<const char*>(), 4, dummy<const char*>(), nullptr, 4)); }},
    {"qvlink_TlsOptions_setTlsHandshakeTimeoutMs", "options", 0,
     [] { qvlink_TlsOptions_setTlsHandshakeTimeoutMs(nullptr, {}); return Outcome{}; }},
    {"qvlink_TlsOptions_setCrlFetchTimeoutMs", "options", 0,
     [] { qvlink_TlsOptions_setCrlFetchTimeoutMs(nullptr, {}); return Outcome{}; }},
    {"qvlink_TlsOptions_duplicate", "options", 0,
     [] { return outcome(qvlink_TlsOptions_duplicate(nullptr)); }},
    {"qvlink_TlsOptions_copy", "destination", 0,
     [] { qvlink_TlsOptions_copy(nullptr, dummy<const qvlink_TlsOptions*>()); return Outcome{}; }},
    {"qvlink_TlsOptions_copy", "source", 0,
     [] { qvlink_TlsOptions_copy(dummy<qvlink_TlsOptions*>(), nullptr); return Outcome{}; }},
};

// Session
const Row k_SESSION[] = {
    {"qvlink_AbstractSession_createIdentity", "session", 0,
     [] { return outcome(qvlink_AbstractSession_createIdentity(nullptr)); }},
    {"qvlink_Session_createIdentity", "session", 0,
     [] { return outcome(qvlink_Session_createIdentity(nullptr)); }},
    {"qvlink_Session_createUserHandle", "session", 0,
     [] { return outcome(qvlink_Session_createUserHandle(nullptr)); }},
    {"qvlink_Session_createSnapshotRequestTemplate", "requestTemplate", k_CODE,
     [] { return outcome(qvlink_Session_createSnapshotRequestTemplate(nullptr, dummy<qvlink_Session*>(), dummy<const char*>(), dummy<const qvlink_Identity*>(), dummy<qvlink_CorrelationId*>())); }},
    {"qvlink_Session_createSnapshotRequestTemplate", "subscriptionString", k_CODE,
     [] { return outcome(qvlink_Session_createSnapshotRequestTemplate(dummy<qvlink_RequestTemplate**>(), dummy<qvlink_Session*>(), nullptr, dummy<const qvlink_Identity*>(), dummy<qvlink_CorrelationId*>())); }},
};

// Identity
const Row k_IDENTITY[] = {
    {"qvlink_Identity_isAuthorized", "handle", 0,
     [] { return outcome(qvlink_Identity_isAuthorized(nullptr, dummy<const qvlink_Service*>())); }},
    {"qvlink_Identity_isAuthorized", "service", 0,
     [] { return outcome(qvlink_Identity_isAuthorized(dummy<const qvlink_Identity*>(), nullptr)); }},
    // Without an element the ids come from the array, so it must be there
    // when its count is positive; a list of failed ids needs its capacity.
    {"qvlink_Identity_hasEntitlements", "entitlementIds", 0,
     [] { return outcome(qvlink_Identity_hasEntitlements(dummy<const qvlink_Identity*>(), dummy<const qvlink_Service*>(), nullptr, nullptr, 3, dummy<int*>(), dummy<int*>())); }},
    {"qvlink_Identity_hasEntitlements", "failedEntitlementsCount", 0,
     [] { return outcome(qvlink_Identity_hasEntitlements(dummy<const qvlink_Identity*>(), dummy<const qvlink_Service*>(), nullptr, dummy<const int*>(), 3, dummy<int*>(), nullptr)); }},
    {"qvlink_Identity_addRef", "handle", k_CODE,
     [] { return outcome(qvlink_Identity_addRef(nullptr)); }},
    {"qvlink_Identity_hasEntitlements", "handle", 0,
     [] { return outcome(qvlink_Identity_hasEntitlements(nullptr, dummy<const qvlink_Service*>(), dummy<const qvlink_Element*>(), dummy<const int*>(), {}, dummy<int*>(), dummy<int*>())); }},
    {"qvlink_Identity_hasEntitlements", "service", 0,
     [] { return outcome(qvlink_Identity_hasEntitlements(dummy<const qvlink_Identity*>(), nullptr, dummy<const qvlink_Element*>(), dummy<const int*>(), {}, dummy<int*>(), dummy<int*>())); }},
};

// UserHandle
const Row k_USERHANDLE[] = {
    {"qvlink_UserHandle_addRef", "handle", k_CODE,
     [] { return outcome(qvlink_UserHandle_addRef(nullptr)); }},
    {"qvlink_UserHandle_hasEntitlements", "handle", 0,
     [] { return outcome(qvlink_UserHandle_hasEntitlements(nullptr, dummy<const qvlink_Service*>(), dummy<const qvlink_Element*>(), dummy<const int*>(), {}, dummy<int*>(), dummy<int*>())); }},
    {"qvlink_UserHandle_hasEntitlements", "service", 0,
     [] { return outcome(qvlink_UserHandle_hasEntitlements(dummy<const qvlink_Identity*>(), nullptr, dummy<const qvlink_Element*>(), dummy<const int*>(), {}, dummy<int*>(), dummy<int*>())); }},
};

// SubscriptionList
const Row k_SUBSCRIPTIONLIST[] = {
    {"qvlink_SubscriptionList_add", "fields", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_add(dummy<qvlink_SubscriptionList*>(), dummy<const char*>(), dummy<const qvlink_CorrelationId*>(), nullptr, dummy<const char**>(), 2, 1)); }},
    {"qvlink_SubscriptionList_add", "options", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_add(dummy<qvlink_SubscriptionList*>(), dummy<const char*>(), dummy<const qvlink_CorrelationId*>(), dummy<const char**>(), nullptr, 1, 2)); }},
    {"qvlink_SubscriptionList_add", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_add(nullptr, dummy<const char*>(), dummy<const qvlink_CorrelationId*>(), dummy<const char**>(), dummy<const char**>(), {}, {})); }},
    {"qvlink_SubscriptionList_addResolved", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_addResolved(nullptr, dummy<const char*>(), dummy<const qvlink_CorrelationId*>())); }},
    {"qvlink_SubscriptionList_append", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_append(nullptr, dummy<const qvlink_SubscriptionList*>())); }},
    {"qvlink_SubscriptionList_append", "other", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_append(dummy<qvlink_SubscriptionList*>(), nullptr)); }},
    {"qvlink_SubscriptionList_clear", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_clear(nullptr)); }},
    {"qvlink_SubscriptionList_size", "list", 0,
     [] { return outcome(qvlink_SubscriptionList_size(nullptr)); }},
    {"qvlink_SubscriptionList_correlationIdAt", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_correlationIdAt(nullptr, dummy<qvlink_CorrelationId*>(), {})); }},
    {"qvlink_SubscriptionList_correlationIdAt", "result", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_correlationIdAt(dummy<const qvlink_SubscriptionList*>(), nullptr, {})); }},
    {"qvlink_SubscriptionList_topicStringAt", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_topicStringAt(nullptr, dummy<const char**>(), {})); }},
    {"qvlink_SubscriptionList_topicStringAt", "result", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_topicStringAt(dummy<qvlink_SubscriptionList*>(), nullptr, {})); }},
    {"qvlink_SubscriptionList_isResolvedAt", "list", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_isResolvedAt(nullptr, dummy<int*>(), {})); }},
    {"qvlink_SubscriptionList_isResolvedAt", "result", k_CODE,
     [] { return outcome(qvlink_SubscriptionList_isResolvedAt(dummy<qvlink_SubscriptionList*>(), nullptr, {})); }},
};

// SubscriptionItr
const Row k_SUBSCRIPTIONITR[] = {
    {"qvlink_SubscriptionItr_create", "session", 0,
     [] { return outcome(qvlink_SubscriptionItr_create(nullptr)); }},
    {"qvlink_SubscriptionItr_next", "iterator", k_CODE,
     [] { return outcome(qvlink_SubscriptionItr_next(nullptr, dummy<const char**>(), dummy<qvlink_CorrelationId*>(), dummy<int*>())); }},
    {"qvlink_SubscriptionItr_next", "subscriptionString", k_CODE,
     [] { return outcome(qvlink_SubscriptionItr_next(dummy<qvlink_SubscriptionIterator*>(), nullptr, dummy<qvlink_CorrelationId*>(), dummy<int*>())); }},
    {"qvlink_SubscriptionItr_next", "correlationId", k_CODE,
     [] { return outcome(qvlink_SubscriptionItr_next(dummy<qvlink_SubscriptionIterator*>(), dummy<const char**>(), nullptr, dummy<int*>())); }},
    {"qvlink_SubscriptionItr_next", "status", k_CODE,
     [] { return outcome(qvlink_SubscriptionItr_next(dummy<qvlink_SubscriptionIterator*>(), dummy<const char**>(), dummy<qvlink_CorrelationId*>(), nullptr)); }},
    {"qvlink_SubscriptionItr_isValid", "iterator", 0,
     [] { return outcome(qvlink_SubscriptionItr_isValid(nullptr)); }},
};

// Service
const Row k_SERVICE[] = {
    {"qvlink_Service_name", "service", 0,
     [] { return outcome(qvlink_Service_name(nullptr)); }},
    {"qvlink_Service_description", "service", 0,
     [] { return outcome(qvlink_Service_description(nullptr)); }},
    {"qvlink_Service_authorizationServiceName", "service", 0,
     [] { return outcome(qvlink_Service_authorizationServiceName(nullptr)); }},
    {"qvlink_Service_numOperations", "service", 0,
     [] { return outcome(qvlink_Service_numOperations(nullptr)); }},
    {"qvlink_Service_numEventDefinitions", "service", 0,
     [] { return outcome(qvlink_Service_numEventDefinitions(nullptr)); }},
    {"qvlink_Service_getOperation", "operation", k_CODE,
     [] { return outcome(qvlink_Service_getOperation(dummy<qvlink_Service*>(), nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Service_getOperationAt", "operation", k_CODE,
     [] { return outcome(qvlink_Service_getOperationAt(dummy<qvlink_Service*>(), nullptr, {})); }},
    {"qvlink_Service_getEventDefinition", "definition", k_CODE,
     [] { return outcome(qvlink_Service_getEventDefinition(dummy<qvlink_Service*>(), nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_Service_getEventDefinitionAt", "definition", k_CODE,
     [] { return outcome(qvlink_Service_getEventDefinitionAt(dummy<qvlink_Service*>(), nullptr, {})); }},
    {"qvlink_Service_createRequest", "request", k_CODE,
     [] { return outcome(qvlink_Service_createRequest(dummy<qvlink_Service*>(), nullptr, dummy<const char*>())); }},
    {"qvlink_Service_createAuthorizationRequest", "request", k_CODE,
     [] { return outcome(qvlink_Service_createAuthorizationRequest(dummy<qvlink_Service*>(), nullptr, dummy<const char*>())); }},
    {"qvlink_Service_print", "writer", k_CODE,
     [] { return outcome(qvlink_Service_print(dummy<const qvlink_Service*>(), nullptr, dummy<void*>(), {}, {})); }},
};

// Operation
const Row k_OPERATION[] = {
    {"qvlink_Operation_name", "operation", 0,
     [] { return outcome(qvlink_Operation_name(nullptr)); }},
    {"qvlink_Operation_description", "operation", 0,
     [] { return outcome(qvlink_Operation_description(nullptr)); }},
    {"qvlink_Operation_numResponseDefinitions", "operation", 0,
     [] { return outcome(qvlink_Operation_numResponseDefinitions(nullptr)); }},
    {"qvlink_Operation_responseDefinition", "definition", k_CODE,
     [] { return outcome(qvlink_Operation_responseDefinition(dummy<qvlink_Operation*>(), nullptr, {})); }},
};

// Request
const Row k_REQUEST[] = {
    {"qvlink_Request_elements", "request", 0,
     [] { return outcome(qvlink_Request_elements(nullptr)); }},
    {"qvlink_Request_setPreferredRoute", "request", 0,
     [] { qvlink_Request_setPreferredRoute(nullptr, dummy<qvlink_CorrelationId*>()); return Outcome{}; }},
    {"qvlink_Request_getRequestId", "request", k_CODE,
     [] { return outcome(qvlink_Request_getRequestId(nullptr, dummy<const char**>())); }},
    {"qvlink_Request_getRequestId", "requestId", k_CODE,
     [] { return outcome(qvlink_Request_getRequestId(dummy<const qvlink_Request*>(), nullptr)); }},
};

// SchemaElementDefinition
const Row k_SCHEMAELEMENTDEFINITION[] = {
    {"qvlink_SchemaElementDefinition_name", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_name(nullptr)); }},
    {"qvlink_SchemaElementDefinition_description", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_description(nullptr)); }},
    {"qvlink_SchemaElementDefinition_status", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_status(nullptr)); }},
    {"qvlink_SchemaElementDefinition_type", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_type(nullptr)); }},
    {"qvlink_SchemaElementDefinition_numAlternateNames", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_numAlternateNames(nullptr)); }},
    {"qvlink_SchemaElementDefinition_getAlternateName", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_getAlternateName(nullptr, {})); }},
    {"qvlink_SchemaElementDefinition_minValues", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_minValues(nullptr)); }},
    {"qvlink_SchemaElementDefinition_maxValues", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_maxValues(nullptr)); }},
    {"qvlink_SchemaElementDefinition_print", "element", k_CODE,
     [] { return outcome(qvlink_SchemaElementDefinition_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_SchemaElementDefinition_print", "writer", k_CODE,
     [] { return outcome(qvlink_SchemaElementDefinition_print(dummy<const qvlink_SchemaElementDefinition*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_SchemaElementDefinition_setUserData", "element", 0,
     [] { qvlink_SchemaElementDefinition_setUserData(nullptr, dummy<void*>()); return Outcome{}; }},
    {"qvlink_SchemaElementDefinition_userData", "element", 0,
     [] { return outcome(qvlink_SchemaElementDefinition_userData(nullptr)); }},
};

// SchemaTypeDefinition
const Row k_SCHEMATYPEDEFINITION[] = {
    {"qvlink_SchemaTypeDefinition_name", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_name(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_description", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_description(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_status", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_status(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_datatype", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_datatype(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isComplexType", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isComplexType(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isComplex", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isComplex(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isSimpleType", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isSimpleType(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isSimple", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isSimple(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isEnumerationType", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isEnumerationType(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_isEnumeration", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_isEnumeration(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_numElementDefinitions", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_numElementDefinitions(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_getElementDefinition", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_getElementDefinition(nullptr, dummy<const char*>(), dummy<const qvlink_Name*>())); }},
    {"qvlink_SchemaTypeDefinition_getElementDefinitionAt", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_getElementDefinitionAt(nullptr, {})); }},
    {"qvlink_SchemaTypeDefinition_enumeration", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_enumeration(nullptr)); }},
    {"qvlink_SchemaTypeDefinition_print", "type", k_CODE,
     [] { return outcome(qvlink_SchemaTypeDefinition_print(nullptr, &writeNothing, dummy<void*>(), {}, {})); }},
    {"qvlink_SchemaTypeDefinition_print", "writer", k_CODE,
     [] { return outcome(qvlink_SchemaTypeDefinition_print(dummy<const qvlink_SchemaTypeDefinition*>(), nullptr, dummy<void*>(), {}, {})); }},
    {"qvlink_SchemaTypeDefinition_setUserData", "type", 0,
     [] { qvlink_SchemaTypeDefinition_setUserData(nullptr, dummy<void*>()); return Outcome{}; }},
    {"qvlink_SchemaTypeDefinition_userData", "type", 0,
     [] { return outcome(qvlink_SchemaTypeDefinition_userData(nullptr)); }},
};

// ServiceRegistrationOptions
const Row k_SERVICEREGISTRATIONOPTIONS[] = {
    {"qvlink_ServiceRegistrationOptions_setGroupId", "options", 0,
     [] { qvlink_ServiceRegistrationOptions_setGroupId(nullptr, dummy<const char*>(), {}); return Outcome{}; }},
    {"qvlink_ServiceRegistrationOptions_setGroupId", "groupId", 0,
     [] { qvlink_ServiceRegistrationOptions_setGroupId(dummy<qvlink_ServiceRegistrationOptions*>(), nullptr, {}); return Outcome{}; }},
    {"qvlink_ServiceRegistrationOptions_getGroupId", "groupIdBuffer", k_CODE,
     [] { return outcome(qvlink_ServiceRegistrationOptions_getGroupId(dummy<qvlink_ServiceRegistrationOptions*>(), nullptr, dummy<int*>())); }},
    {"qvlink_ServiceRegistrationOptions_getGroupId", "groupIdLength", k_CODE,
     [] { return outcome(qvlink_ServiceRegistrationOptions_getGroupId(dummy<qvlink_ServiceRegistrationOptions*>(), dummy<char*>(), nullptr)); }},
    {"qvlink_ServiceRegistrationOptions_getServicePriority", "options", 0,
     [] { return outcome(qvlink_ServiceRegistrationOptions_getServicePriority(nullptr)); }},
    {"qvlink_ServiceRegistrationOptions_setPartsToRegister", "options", 0,
     [] { qvlink_ServiceRegistrationOptions_setPartsToRegister(nullptr, {}); return Outcome{}; }},
    {"qvlink_ServiceRegistrationOptions_getPartsToRegister", "options", 0,
     [] { return outcome(qvlink_ServiceRegistrationOptions_getPartsToRegister(nullptr)); }},
};

// Each family has its own test, so a failure names the family and a test filter can run it alone.
// Here every argument is an output pointer and each row makes another one null, with the remaining
// three set. That shows each of the four is checked for itself: with a null minor, for example,
// the text must be "qvlink_getVersionInfo: null minor", although major before it is set.
TEST(NullArgumentsTest, GetVersionInfo) { runRows(k_GETVERSIONINFO); }

// The length passed with the null buffer is 16 and not 0, so the call asks for output that would
// have to be written somewhere. The expected answer is the error code and not a count of bytes. A
// table of one row works like the others, with N deduced as 1.
TEST(NullArgumentsTest, DiagnosticsUtil) { runRows(k_DIAGNOSTICSUTIL); }

// The rows mix return types that all come out as 0: a comparison result, a length and two
// pointers. Since 0 is also a value that a length or a comparison can have in ordinary use, the
// value alone would not show that the argument was refused; the text does. For the equalsStr row
// the name is set and the text is null, so the message must name the second argument.
TEST(NullArgumentsTest, Name) { runRows(k_NAME); }

// compare expects 0 for a null on either side, which a comparison also commonly gives for equal
// values, so only the text tells the two apart and says which side was null. The print rows come
// in a pair: a null value with a real writer, then a set value with a null writer. In the second
// the value points at storage without a real date in it, so the writer has to be refused before
// the value is formatted.
TEST(NullArgumentsTest, Datetime) { runRows(k_DATETIME); }

// The compare and print rows follow the pattern used for Datetime, with their own export names in
// the text. fromTimePoint adds a call with an output and an input pointer: the first row leaves
// out where to store the result, the second the time to convert. Both expect k_CODE, and the text
// separates them, as "result" or "timePoint". The last argument is {}, the zero value of its type,
// and has no part in the refusal.
TEST(NullArgumentsTest, HighPrecisionDatetime) { runRows(k_HIGHPRECISIONDATETIME); }

// The output pointer is the only argument, so the lambda needs no set pointer. The export returns
// a result code, so the null shows in the value as well as in the text.
TEST(NullArgumentsTest, HighResolutionClock) { runRows(k_HIGHRESOLUTIONCLOCK); }

// The export returns the difference itself and has no room for an error code, so a null at either
// end gives 0. Two equal time points would naturally differ by 0 too, which makes the last-error
// text the only sign of the refusal. The two rows are mirror images, so a check of start alone
// would be caught by the second.
TEST(NullArgumentsTest, TimePointUtil) { runRows(k_TIMEPOINTUTIL); }

// Exports that answer directly, such as numValues or hasElement, expect 0, and those that report
// through a result code, such as getElement, expect k_CODE. Where an element is picked by text or
// name, both are set, so neither can be the null that is reported. Setters that take a plain
// number have one row, while those taking a string, date or name by pointer have a second for a
// null value. The names need care: setElementFromName reports "buffer", setValueFromName "value",
// getChoice "result" and setChoice "resultElement".
TEST(NullArgumentsTest, Element) { runRows(k_ELEMENT); }

// The two rows show both kinds of answer for the same null handle: addRef returns a result code
// and so expects k_CODE, while eventType returns the type itself and expects 0. A row for another
// export of this family should take its expected value from what that export returns, not from its
// neighbour.
TEST(NullArgumentsTest, Event) { runRows(k_EVENT); }

// The readers that return their answer directly expect 0, whether it is a pointer or a count.
// Where a row makes an output pointer or the writer null, the message is a dummy, so the export
// has to refuse the argument before it looks into the message. getRequestId has a row for each
// side: a null message with a place for the id, then a set message with none. In the privateData
// row the size pointer is set, so the message is the only null.
TEST(NullArgumentsTest, Message) { runRows(k_MESSAGE); }

// create returns a handle, so its refusal is a null one and the row leaves no iterator to destroy.
// next is tried with a null iterator and then with a null place for the message; in the second row
// the iterator is a dummy, so it must not be advanced before result is checked. Both next rows
// expect k_CODE, and only the text says which argument was meant.
TEST(NullArgumentsTest, MessageIterator) { runRows(k_MESSAGEITERATOR); }

// nextEvent returns the event handle itself, so a null queue gives a null handle and 0, while
// purge returns a result code. The {} passed to nextEvent is the zero value of its second
// argument, which is not under test.
TEST(NullArgumentsTest, EventQueue) { runRows(k_EVENTQUEUE); }

// The handle is reported as "parameters" in the rows up to numStartAttempts and as "options" from
// setMaxEventQueueSize on, so a new row must follow its export and not the row above it. Setters
// differ too: setConnectTimeout returns a code and expects k_CODE, while setMaxPendingRequests
// returns nothing and gets its 0 from Outcome{}. setAutoRestart and setAutoRestartOnDisconnection
// each must report their own name. copy and setTlsOptions have a second row, because their source
// pointer is required as well.
TEST(NullArgumentsTest, SessionOptions) { runRows(k_SESSIONOPTIONS); }

// The createFromBlobs rows pass 4 for both lengths and not {}, because with a length of 0 a null
// range would not have to be read and the row would not test a refusal. Take the first of them:
// null data, length 4, and the password and certificates set, so the text must name
// clientCredentialsRawData. Both create exports return a handle, so each refusal is a null one and
// nothing has to be destroyed. copy reports "destination" and "source" here, where the session
// options' copy reports "lhs" and "rhs".
TEST(NullArgumentsTest, TlsOptions) { runRows(k_TLSOPTIONS); }

// The first three rows make the same kind of call with a null session through three exported
// names, and each must put its own name in the text; a message with one fixed name would fail the
// others. createSnapshotRequestTemplate returns a code and has rows for the place of the new
// template and for the subscription string. The session, identity and correlation id are set in
// both, so the named argument is the only null.
TEST(NullArgumentsTest, Session) { runRows(k_SESSION); }

// Which arguments hasEntitlements requires depends on the others, so its rows are built with care.
// With a null element and a count of 3, a null id array is reported as "entitlementIds". With the
// ids set and a list for failed ids given, a null count pointer is reported as
// "failedEntitlementsCount". The handle and service rows set the element and pass {} for the
// count, so that neither of those conditional checks can be the one that answers. All of them
// expect 0, so the text alone tells them apart.
TEST(NullArgumentsTest, Identity) { runRows(k_IDENTITY); }

// hasEntitlements takes the same arguments as the Identity export, and its service row even passes
// a const qvlink_Identity* as the handle. The texts must still begin with the qvlink_UserHandle_
// name, so a refusal that reports the Identity export would fail. addRef returns a result code and
// expects k_CODE, while the two entitlement rows expect 0.
TEST(NullArgumentsTest, UserHandle) { runRows(k_USERHANDLE); }

// The two array rows of add use unequal counts, with the 2 on the array that is null: fields null
// with counts 2 and 1, then options null with 1 and 2. Both counts are positive, so the null array
// is really needed. The row for a null list passes {} for both, as the arrays are not its subject.
// In the ...At rows with a null result the list is a dummy and the index {}, so the output pointer
// has to be refused before the index is checked against the list.
TEST(NullArgumentsTest, SubscriptionList) { runRows(k_SUBSCRIPTIONLIST); }

// The exports are prefixed qvlink_SubscriptionItr_ although the handle type is
// qvlink_SubscriptionIterator, and the text uses the export's spelling. next fills three outputs
// and has a row for each, plus one for the iterator, so none of them is optional. The iterator is
// a dummy in the output rows, so all three pointers have to be checked before it moves. create and
// isValid return their answer directly and expect 0.
TEST(NullArgumentsTest, SubscriptionItr) { runRows(k_SUBSCRIPTIONITR); }

// The first rows pass a null service and expect 0. In the rows for lookups, request creation and
// print, the service is a dummy and the null is the output pointer or the writer, so that argument
// must be checked before the service is searched. The lookups by name and by index report the same
// argument name, for instance "operation" for both getOperation and getOperationAt, and only the
// function part of the text differs.
TEST(NullArgumentsTest, Service) { runRows(k_SERVICE); }

// The name, description and count readers return their answer directly, so a null operation gives
// 0. responseDefinition returns a code; its row sets the operation to a dummy and passes {} as the
// index, so the null definition has to be reported before the operation is asked for an entry.
TEST(NullArgumentsTest, Operation) { runRows(k_OPERATION); }

// setPreferredRoute returns nothing, so its row depends on the text to show that the null request
// was noticed. elements returns a pointer and expects 0. The getRequestId rows mirror those for a
// message, but the function part of the text and the handle name "request" keep the two exports
// apart.
TEST(NullArgumentsTest, Request) { runRows(k_REQUEST); }

// The argument is called "element" here as it is in the Element family, so the function name at
// the front is what tells the two apart. minValues and maxValues expect 0 for a null definition, a
// number like any other, which the text marks as a refusal. setUserData returns nothing and its
// data pointer is set, so only the definition can be reported. print is the export here that
// returns a code, with one row for the definition and one for the writer.
TEST(NullArgumentsTest, SchemaElementDefinition) { runRows(k_SCHEMAELEMENTDEFINITION); }

// Several questions can be asked under two names: isComplexType and isComplex, isSimpleType and
// isSimple, isEnumerationType and isEnumeration. Each name has its own row and must appear in its
// own text, so if one simply forwarded to the other and left the message to it, the row would
// fail. getElementDefinition gets both a text and a name, so the type is the only null there. The
// print rows expect k_CODE and the rest 0.
TEST(NullArgumentsTest, SchemaTypeDefinition) { runRows(k_SCHEMATYPEDEFINITION); }

// The getGroupId rows make its two output pointers null in turn, with the buffer set when the
// length is the null one, and expect k_CODE. setGroupId returns nothing; its second row passes a
// null groupId together with {} as the length, so the null must be reported even when the length
// is zero. The rows for the parts and the priority use a null options handle and expect 0, which
// is also why their text matters more than their value.
TEST(NullArgumentsTest, ServiceRegistrationOptions) { runRows(k_SERVICEREGISTRATIONOPTIONS); }

}  // namespace
}  // namespace qvlink::nullArgumentsTest
