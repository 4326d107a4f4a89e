// Message formatters through their C functions: the refusals in their
// order, every value and stack function reaching its builder operation with
// its arguments and returning the builder's result unchanged, 12-byte
// date-times widened, the empty builder's refusals, copies and assignment
// counted, and a formatter that outlives the owner of its builder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "tests/src/messagebuilding/recordingbuilder.h"

namespace qvlink::messageFormatterFunctionsTest {
namespace {

using recordingBuilder::RecordingBuilder;

// A formatter handle with one reference over `builder`.
qvlink_MessageFormatter* formatterOver(std::shared_ptr<PublishMessageInfo> builder)
{
    // The caller's count moves into the formatter, so the parameter leaves no extra owner behind.
    // A test that passes a copy of its own pointer still shares the builder and can read what was
    // recorded.
    const auto formatter = std::make_shared<MessageFormatterImpl>(std::move(builder));
    // The local pointer ends with this function, so the returned handle alone has to keep the
    // formatter alive. The caller owes one destroy for the reference it gets here, and one more
    // for each reference it adds through copy or assign.
    return handleOf<qvlink_MessageFormatter>(SharedHandle::share(formatter, true));
}

// Reads the count from the SharedHandle behind the handle, which the C interface itself does not
// tell. Ask only while at least one reference is left, since the object goes with the last one.
int references(const qvlink_MessageFormatter* handle)
{
    return objectOf<SharedHandle>(handle)->numHandleReferences();
}

// Gives the text as a string of its own, so a later error cannot change it. With no error recorded
// it gives an empty string, and a failed expectation then prints a difference instead of reading
// through null.
std::string lastError()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    return info ? info->text : "";
}

// One call through a C function; `name` and `handle` as the row wants them.
using Call = std::function<int(qvlink_MessageFormatter* handle, const qvlink_Name* name)>;

// One table serves three tests: the same calls run over a recording builder, with null arguments,
// and over the empty builder. A function added to the table is therefore held to all three sets of
// rules at once.
struct Row {
    // Kept without the common prefix; RefusalsInTheirOrder puts "qvlink_MessageFormatter_" in
    // front to form the start of the expected error text.
    const char* d_function;
    Call d_call;
    // The form is operation, name and value with single spaces between. A call without a name
    // records "<null>", and one without a value keeps the trailing space, as in "popElement <null>
    // ".
    std::string d_recorded;  // what the builder sees with handle and name "A"
    // True where a null name is refused before the builder is reached. False both for the
    // functions that have no name argument and for pushElement, which has one but passes null on.
    bool d_takesName;
};

qvlink_Datetime datetime()
{
    // The braces zero what is not set below, so hours, minutes and seconds read as midnight and no
    // field holds a random value.
    qvlink_Datetime d{};
    d.parts = QVLINK_DATETIME_DATE_PART | QVLINK_DATETIME_TIME_PART;
    d.year = 2024;
    d.month = 3;
    d.day = 5;
    d.milliseconds = 250;
    return d;
}

// The temporary Name is gone when this returns, while the tests use the handle much later. They
// rely on a name's handle staying valid beyond the Name object it came from, and on equal texts
// giving the same name.
const qvlink_Name* nameOf(const char* text)
{
    return Name(text).handle();
}

// The lambdas capture nothing: they take the handle and name from the caller and reach the two
// date-times because these are static. Rows for functions without a name simply ignore the second
// argument, so the tests can call all rows alike.
std::vector<Row> rows()
{
    // Static because the rows are called after this function has returned; the address of an
    // ordinary local would dangle by then.
    static const qvlink_Datetime d = datetime();
    // Must follow `d`, which it copies. Only the 7 picoseconds differ, so the recorded texts tell
    // the two forms apart by "ps0" and "ps7" alone.
    static const qvlink_HighPrecisionDatetime hp{d, 7};
    // The number of the parts is taken from the value itself, so the expected text holds whatever
    // the two part constants add up to.
    const std::string dt = "2024-3-5 ms250 ps0 parts" + std::to_string(int(d.parts));
    const std::string hpt = "2024-3-5 ms250 ps7 parts" + std::to_string(int(d.parts));
    // The values are chosen to show a lost or changed argument. A bool of 2 must arrive as true; 1
    // << 40 is 1099511627776 and would become 0 if cut to 32 bits; 1.5, 2.25, 0.5 and -3 are exact
    // in binary, so their six decimals are certain. The plain and the high precision date-time
    // functions share one builder operation, which is why both rows of a pair expect the same
    // operation name.
    return {
        {"setValueBool", [](auto h, auto n) { return qvlink_MessageFormatter_setValueBool(h, n, 2); }, "setValueBool A true", true},
        {"setValueChar", [](auto h, auto n) { return qvlink_MessageFormatter_setValueChar(h, n, 'y'); }, "setValueChar A y", true},
        {"setValueInt32", [](auto h, auto n) { return qvlink_MessageFormatter_setValueInt32(h, n, -5); }, "setValueInt32 A -5", true},
        {"setValueInt64", [](auto h, auto n) { return qvlink_MessageFormatter_setValueInt64(h, n, 1LL << 40); }, "setValueInt64 A 1099511627776", true},
        {"setValueFloat32", [](auto h, auto n) { return qvlink_MessageFormatter_setValueFloat32(h, n, 1.5f); }, "setValueFloat32 A 1.500000", true},
        {"setValueFloat64", [](auto h, auto n) { return qvlink_MessageFormatter_setValueFloat64(h, n, 2.25); }, "setValueFloat64 A 2.250000", true},
        {"setValueDatetime", [](auto h, auto n) { return qvlink_MessageFormatter_setValueDatetime(h, n, &d); }, "setValueDatetime A " + dt, true},
        {"setValueHighPrecisionDatetime", [](auto h, auto n) { return qvlink_MessageFormatter_setValueHighPrecisionDatetime(h, n, &hp); }, "setValueDatetime A " + hpt, true},
        {"setValueString", [](auto h, auto n) { return qvlink_MessageFormatter_setValueString(h, n, "abc"); }, "setValueString A abc", true},
        {"setValueFromName", [](auto h, auto n) { return qvlink_MessageFormatter_setValueFromName(h, n, nameOf("BID")); }, "setValueFromName A BID", true},
        {"setValueNull", [](auto h, auto n) { return qvlink_MessageFormatter_setValueNull(h, n); }, "setValueNull A ", true},
        {"pushElement", [](auto h, auto n) { return qvlink_MessageFormatter_pushElement(h, n); }, "pushElement A ", false},
        {"popElement", [](auto h, auto) { return qvlink_MessageFormatter_popElement(h); }, "popElement <null> ", false},
        {"appendValueBool", [](auto h, auto) { return qvlink_MessageFormatter_appendValueBool(h, 0); }, "appendValueBool <null> false", false},
        {"appendValueChar", [](auto h, auto) { return qvlink_MessageFormatter_appendValueChar(h, 'x'); }, "appendValueChar <null> x", false},
        {"appendValueInt32", [](auto h, auto) { return qvlink_MessageFormatter_appendValueInt32(h, 7); }, "appendValueInt32 <null> 7", false},
        {"appendValueInt64", [](auto h, auto) { return qvlink_MessageFormatter_appendValueInt64(h, -(1LL << 40)); }, "appendValueInt64 <null> -1099511627776", false},
        {"appendValueFloat32", [](auto h, auto) { return qvlink_MessageFormatter_appendValueFloat32(h, 0.5f); }, "appendValueFloat32 <null> 0.500000", false},
        {"appendValueFloat64", [](auto h, auto) { return qvlink_MessageFormatter_appendValueFloat64(h, -3.0); }, "appendValueFloat64 <null> -3.000000", false},
        {"appendValueDatetime", [](auto h, auto) { return qvlink_MessageFormatter_appendValueDatetime(h, &d); }, "appendValueDatetime <null> " + dt, false},
        {"appendValueHighPrecisionDatetime", [](auto h, auto) { return qvlink_MessageFormatter_appendValueHighPrecisionDatetime(h, &hp); }, "appendValueDatetime <null> " + hpt, false},
        {"appendValueString", [](auto h, auto) { return qvlink_MessageFormatter_appendValueString(h, "t"); }, "appendValueString <null> t", false},
        {"appendValueFromName", [](auto h, auto) { return qvlink_MessageFormatter_appendValueFromName(h, nameOf("ASK")); }, "appendValueFromName <null> ASK", false},
        {"appendElement", [](auto h, auto) { return qvlink_MessageFormatter_appendElement(h); }, "appendElement <null> ", false},
    };
}

TEST(MessageFormatterFunctions, EveryOperationReachesItsBuilder)
{
    // The test keeps its own pointer beside the formatter's, to read the calls and to set the
    // result that the next operation returns.
    const auto builder = std::make_shared<RecordingBuilder>();
    qvlink_MessageFormatter* formatter = formatterOver(builder);
    const qvlink_Name* a = nameOf("A");
    for (const Row& row : rows()) {
        // The second call made for the previous row may have been recorded too. Without clearing,
        // the comparison with a one-element list below would count it.
        builder->d_calls.clear();
        // The previous row left the refusal code here, so success has to be set again.
        builder->d_result = 0;
        EXPECT_EQ(0, row.d_call(formatter, a)) << row.d_function;
        // Comparing with a list of exactly one entry also catches an operation that reaches the
        // builder twice.
        EXPECT_EQ(std::vector<std::string>{row.d_recorded}, builder->d_calls) << row.d_function;
        // The builder's refusal comes back unchanged.
        builder->d_result = QVLINK_ERROR_INVALID_CONVERSION;
        EXPECT_EQ(QVLINK_ERROR_INVALID_CONVERSION, row.d_call(formatter, a)) << row.d_function;
        // The text is expected without a function name in front: the C function neither replaces
        // nor extends what the builder reported.
        EXPECT_EQ("builder says no", lastError()) << row.d_function;
    }
    qvlink_MessageFormatter_destroy(formatter);
}

// The order under test is date-time value, then handle, then name. Each step passes several bad
// arguments together where it can, so the text shows which check came first.
TEST(MessageFormatterFunctions, RefusalsInTheirOrder)
{
    const auto builder = std::make_shared<RecordingBuilder>();
    qvlink_MessageFormatter* formatter = formatterOver(builder);
    const qvlink_Name* a = nameOf("A");
    for (const Row& row : rows()) {
        // Each refusal's text begins with the name of the function called.
        const std::string called = std::string("qvlink_MessageFormatter_") + row.d_function + ": ";
        // A null handle, whatever the name.
        for (const qvlink_Name* name : {a, static_cast<const qvlink_Name*>(nullptr)}) {
            // Clearing the last error first means that a text left by the previous call cannot
            // satisfy the expectation.
            ErrorUtil::setError(0, "");
            // The date-time rows pass valid values here, so the handle is the first thing wrong in
            // all rows, also when the name is null as well.
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, row.d_call(nullptr, name)) << row.d_function;
            EXPECT_EQ(called + "Null MessageFormatter", lastError());
        }
        // A null name with a handle: refused here, except by pushElement,
        // which leaves it to the builder.
        builder->d_calls.clear();
        ErrorUtil::setError(0, "");
        if (row.d_takesName) {
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, row.d_call(formatter, nullptr)) << row.d_function;
            EXPECT_EQ(called + "Null name", lastError());
            // A refused call must not leave a half-done operation in the builder, so nothing at
            // all may be recorded.
            EXPECT_TRUE(builder->d_calls.empty()) << row.d_function;
        }
    }
    builder->d_calls.clear();
    // The null name is valid input at this level. The result is 0 because this test leaves the
    // builder's result as it was created.
    EXPECT_EQ(0, qvlink_MessageFormatter_pushElement(formatter, nullptr));
    // "<null>" in the record shows that the null itself arrived and was not turned into an empty
    // name.
    EXPECT_EQ(std::vector<std::string>{"pushElement <null> "}, builder->d_calls);

    // The date-time functions check their value first of all.
    const qvlink_Name* none = nullptr;
    // The rows from rows() carry valid date-times, so the null values need calls of their own.
    // These hold the full function name, which is compared as it stands.
    const std::vector<std::pair<const char*, Call>> datetimes = {
        {"qvlink_MessageFormatter_setValueDatetime",
         [](auto h, auto n) { return qvlink_MessageFormatter_setValueDatetime(h, n, nullptr); }},
        {"qvlink_MessageFormatter_setValueHighPrecisionDatetime",
         [](auto h, auto n) { return qvlink_MessageFormatter_setValueHighPrecisionDatetime(h, n, nullptr); }},
        {"qvlink_MessageFormatter_appendValueDatetime",
         [](auto h, auto) { return qvlink_MessageFormatter_appendValueDatetime(h, nullptr); }},
        {"qvlink_MessageFormatter_appendValueHighPrecisionDatetime",
         [](auto h, auto) { return qvlink_MessageFormatter_appendValueHighPrecisionDatetime(h, nullptr); }},
    };
    builder->d_calls.clear();
    // Four functions, two handles and two names make 16 calls, and all must give the same refusal.
    // That the handle or name may be null too must not show in the text.
    for (const auto& [function, call] : datetimes) {
        for (qvlink_MessageFormatter* handle : {formatter, static_cast<qvlink_MessageFormatter*>(nullptr)}) {
            for (const qvlink_Name* name : {a, none}) {
                ErrorUtil::setError(0, "");
                EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, call(handle, name));
                EXPECT_EQ(std::string(function) + ": Null Datetime value", lastError());
            }
        }
    }
    EXPECT_TRUE(builder->d_calls.empty());
    qvlink_MessageFormatter_destroy(formatter);
}

TEST(MessageFormatterFunctions, TheEmptyBuilderRefusesEveryOperation)
{
    PublishMessageInfo& empty = PublishMessageInfoEmpty::instance();
    // The empty builder is a shared instance that no formatter may delete. A shared pointer built
    // from an empty owner and a raw address points to it without owning it, so releasing the
    // formatter leaves the instance in place.
    qvlink_MessageFormatter* formatter =
        formatterOver(std::shared_ptr<PublishMessageInfo>(std::shared_ptr<void>(), &empty));
    const qvlink_Name* a = nameOf("A");
    for (const Row& row : rows()) {
        ErrorUtil::setError(0, "");
        // All arguments are valid and pass the checks of the C function, so the refusal comes from
        // the builder, with a state error instead of an argument error and without a function name
        // in its text.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, row.d_call(formatter, a)) << row.d_function;
        EXPECT_EQ("Empty element stack", lastError()) << row.d_function;
    }
    qvlink_MessageFormatter_destroy(formatter);
}

TEST(MessageFormatterFunctions, CopyAndAssignCountReferences)
{
    qvlink_MessageFormatter* first = formatterOver(std::make_shared<RecordingBuilder>());
    qvlink_MessageFormatter* second = formatterOver(std::make_shared<RecordingBuilder>());

    // A plain pointer copy that takes no reference. It starts out non-null so that the null
    // written by the next call can be seen.
    qvlink_MessageFormatter* copy = second;
    // Copying null succeeds and writes null. The overwritten handle is not released: `second`
    // still has its single reference, as its count of 2 after the later assignment shows. To
    // replace a handle that is owned, use assign.
    EXPECT_EQ(0, qvlink_MessageFormatter_copy(&copy, nullptr));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0, qvlink_MessageFormatter_copy(&copy, first));
    // A copy is the same pointer with the count raised from 1 to 2, not a second formatter, so
    // both handles work on one builder.
    EXPECT_EQ(first, copy);
    EXPECT_EQ(2, references(first));

    // Assigning a handle to itself changes nothing.
    EXPECT_EQ(0, qvlink_MessageFormatter_assign(&copy, first));
    // Releasing before taking would pass through a lower count, and with a single reference it
    // would destroy the formatter that is about to be assigned.
    EXPECT_EQ(2, references(first));
    // Assigning another releases the old one and takes the new one.
    EXPECT_EQ(0, qvlink_MessageFormatter_assign(&copy, second));
    EXPECT_EQ(second, copy);
    // `first` goes from 2 to 1 and `second` from 1 to 2: one reference moves and none is lost.
    EXPECT_EQ(1, references(first));
    EXPECT_EQ(2, references(second));
    EXPECT_EQ(0, qvlink_MessageFormatter_assign(&copy, nullptr));
    // Assigning null is the way to give up a reference and clear the variable in one step;
    // `second` falls back to 1.
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(1, references(second));

    // The out and destination pointers are refused when null.
    ErrorUtil::setError(0, "");
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_MessageFormatter_copy(nullptr, first));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_MessageFormatter_assign(nullptr, first));
    // The source is valid in both refused calls, so a reference taken before the check of the
    // destination would show as 2 or 3 here.
    EXPECT_EQ(1, references(first));

    // A reference taken by copy keeps the formatter after the first is
    // released.
    ASSERT_EQ(0, qvlink_MessageFormatter_copy(&copy, first));
    // The count falls from 2 to 1. `first` and `copy` are the same address, so the call below
    // works on an object whose first handle has been given back.
    qvlink_MessageFormatter_destroy(first);
    EXPECT_EQ(0, qvlink_MessageFormatter_setValueInt32(copy, nameOf("A"), 1));
    qvlink_MessageFormatter_destroy(copy);
    qvlink_MessageFormatter_destroy(second);
}

// The builder belongs to an event that the application may release first;
// the formatter keeps the builder alive (the address sanitizer build sees
// any use after its release).
TEST(MessageFormatterFunctions, AFormatterOutlivesItsEvent)
{
    struct Event {
        std::shared_ptr<RecordingBuilder> d_builder = std::make_shared<RecordingBuilder>();
    };
    auto event = std::make_unique<Event>();
    // A weak pointer sees whether the builder lives without adding an owner. A shared one would
    // keep it alive and make the test pass for the wrong reason.
    std::weak_ptr<RecordingBuilder> watch = event->d_builder;
    // The builder now has two owners, the event and the formatter; resetting the event leaves one.
    qvlink_MessageFormatter* formatter = formatterOver(event->d_builder);
    event.reset();
    // Asserted, not just expected, because locking an expired pointer below would give null and
    // the test would read through it.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(0, qvlink_MessageFormatter_setValueString(formatter, nameOf("A"), "still here"));
    // The locked pointer lives only to the end of this statement, so it does not hold the builder
    // past the destroy that follows.
    EXPECT_EQ(std::vector<std::string>{"setValueString A still here"}, watch.lock()->d_calls);
    qvlink_MessageFormatter_destroy(formatter);
    // The formatter was the last owner, so destroying its only handle must release the builder as
    // well.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qvlink::messageFormatterFunctionsTest
