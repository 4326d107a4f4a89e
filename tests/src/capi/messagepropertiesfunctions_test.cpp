// Message properties through their C functions: the refusals in their
// order, recap and fragment ranges, copies and assignment (shared service,
// correlation ids copied and released through their managers), the request
// id, the test-service rule, and receive times judged by Python's
// calendar.timegm.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/elements/messageproperties.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "testing/judge.h"
#include "tests/src/common/highprecisiondatetime_testutil.h"

namespace qvlink::messagePropertiesFunctionsTest {
namespace {

// Refers to the record behind the handle, not to a copy, so a reference taken once shows later
// changes made through the C functions. It ends with the destroy of that handle.
MessageProperties& propertiesOf(qvlink_MessageProperties* handle)
{
    return *MessageProperties::fromHandle(handle);
}

// A properties record destroyed at the end of the scope.
struct Properties {
    qvlink_MessageProperties* d_handle = nullptr;
    // A constructor cannot use the asserting macros, which return from the function, so a failure
    // here is recorded and the test goes on with a null handle.
    Properties() { EXPECT_EQ(0, qvlink_MessageProperties_create(&d_handle)); }
    ~Properties() { qvlink_MessageProperties_destroy(d_handle); }
    // A copy would hold the same handle and destroy it a second time.
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;
};

// Copies and releases of managed pointers.
struct ManagerCounts {
    int d_copies = 0;
    int d_releases = 0;
};
// Global because the manager is a plain function with no argument for its own state. A test that
// counts must reset it first.
ManagerCounts g_counts;

// The pointee is not managed at all; only the calls are counted. Anything other than a copy counts
// as a release, so the two numbers are equal exactly when no copy is left over.
int countingManager(ManagedPtr* destination, const ManagedPtr* source, int operation)
{
    if (operation == CorrelationId::k_MANAGER_COPY) {
        *destination = *source;
        ++g_counts.d_copies;
    }
    else {
        ++g_counts.d_releases;
    }
    return 0;
}

qvlink_CorrelationId managedId(void* pointer)
{
    // Zeroed first, so the fields that are not set here do not carry random bytes into the id.
    ManagedPtr managed{};
    managed.pointer.pointer = pointer;
    managed.manager.function = &countingManager;
    // The id takes its counted copy here and gives it back when the function returns, so by itself
    // this function leaves copies and releases equal.
    const CorrelationId id(managed, 3);  // one copy, released at the end
    // The plain struct is copied out before the id is destroyed. It keeps the pointer and the
    // manager but owns no reference, which suffices because the tests point it at a local variable
    // that outlives its use.
    return id.data();
}

std::string lastIllegalArgText()
{
    return qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG);
}

TEST(MessagePropertiesTest, RefusalsComeInOrder)
{
    Properties p;
    const qvlink_CorrelationId ids[1] = {CorrelationId(std::uint64_t(5)).data()};
    const qvlink::HighPrecisionDatetime time{};
    // The call is an argument of this lambda and has finished before the body runs, so the text
    // read inside belongs to that call. Each refusal has a text of its own, so one left by the
    // previous row cannot pass for it.
    const auto check = [](const char* what, int rc, const std::string& text) {
        SCOPED_TRACE(what);
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, rc);
        EXPECT_EQ(text, lastIllegalArgText());
    };
    check("create", qvlink_MessageProperties_create(nullptr),
          "qvlink_MessageProperties_create: Null MessageProperties.");
    // With both arguments null the text shows which is checked first: copy looks at its source,
    // while assign below looks at its left side.
    check("copy, both null", qvlink_MessageProperties_copy(nullptr, nullptr),
          "qvlink_MessageProperties_copy: Null source.");
    check("copy", qvlink_MessageProperties_copy(nullptr, p.d_handle),
          "qvlink_MessageProperties_copy: Null destination.");
    check("assign, both null", qvlink_MessageProperties_assign(nullptr, nullptr),
          "qvlink_MessageProperties_assign: Null lhs.");
    check("assign", qvlink_MessageProperties_assign(p.d_handle, nullptr),
          "qvlink_MessageProperties_assign: Null rhs.");
    check("ids, both null", qvlink_MessageProperties_setCorrelationIds(nullptr, nullptr, 1),
          "qvlink_MessageProperties_setCorrelationIds: Null MessageProperties.");
    check("ids, null record", qvlink_MessageProperties_setCorrelationIds(nullptr, ids, 1),
          "qvlink_MessageProperties_setCorrelationIds: Null MessageProperties.");
    // The pointer is refused even with a count of 0. To empty the list, pass a valid pointer with
    // count 0, as DefaultsCopiesAndAssignment does.
    check("ids", qvlink_MessageProperties_setCorrelationIds(p.d_handle, nullptr, 0),
          "qvlink_MessageProperties_setCorrelationIds: Null CorrelationIds.");
    // Both 9s are out of range as well, yet the missing record is reported: it comes before the
    // range checks.
    check("recap", qvlink_MessageProperties_setRecapType(nullptr, 9, 9),
          "qvlink_MessageProperties_setRecapType: Null MessageProperties.");
    check("time, both null", qvlink_MessageProperties_setTimeReceived(nullptr, nullptr),
          "qvlink_MessageProperties_setTimeReceived: Null MessageProperties.");
    check("time, null record", qvlink_MessageProperties_setTimeReceived(nullptr, &time),
          "qvlink_MessageProperties_setTimeReceived: Null MessageProperties.");
    check("time", qvlink_MessageProperties_setTimeReceived(p.d_handle, nullptr),
          "qvlink_MessageProperties_setTimeReceived: Null TimeReceived.");
    check("service", qvlink_MessageProperties_setService(nullptr, nullptr),
          "qvlink_MessageProperties_setService: Null MessageProperties.");
    check("service, null service", qvlink_MessageProperties_setService(p.d_handle, nullptr),
          "qvlink_MessageProperties_setService: Null Service.");
    check("request id, both null", qvlink_MessageProperties_setRequestId(nullptr, nullptr),
          "qvlink_MessageProperties_setRequestId: Null MessageProperties.");
    check("request id", qvlink_MessageProperties_setRequestId(p.d_handle, nullptr),
          "qvlink_MessageProperties_setRequestId: Null requestId.");
    // This text carries no function name, unlike the refusal of a null id just above, and is
    // compared in full.
    check("empty request id", qvlink_MessageProperties_setRequestId(p.d_handle, ""),
          "Empty requestId.");
    // Nothing refused changed the record.
    const MessageProperties& record = propertiesOf(p.d_handle);
    EXPECT_TRUE(record.requestId().empty());
    EXPECT_TRUE(record.correlationIds().empty());
    EXPECT_FALSE(record.timeReceived());
}

TEST(MessagePropertiesTest, RecapAndFragmentRanges)
{
    struct Case {
        int recap;
        int fragment;
        const char* text;  // empty: accepted
    };
    // A recap may be 0 to 2 and a fragment 0 to 3, with the nearest values outside tested on each
    // side. The smallest int is written as a difference because 2147483648 alone does not fit an
    // int.
    const Case cases[] = {
        {0, 0, ""},
        {1, 3, ""},
        {2, 1, ""},
        {-1, 0, "Invalid recap (-1)"},
        {3, 0, "Invalid recap (3)"},
        {3, 9, "Invalid recap (3)"},  // the recap is checked first
        {2, 4, "Invalid fragment (4)"},
        {0, -1, "Invalid fragment (-1)"},
        {-2147483647 - 1, 0, "Invalid recap (-2147483648)"},
    };
    Properties p;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.recap) + "/" + std::to_string(c.fragment));
        // Sets 1 and 2 before each case, so a refused call can be seen to leave them and an
        // accepted one to replace them. The accepted pairs differ from this one.
        ASSERT_EQ(0, qvlink_MessageProperties_setRecapType(p.d_handle, 1, 2));
        const int rc = qvlink_MessageProperties_setRecapType(p.d_handle, c.recap, c.fragment);
        const MessageProperties& record = propertiesOf(p.d_handle);
        if (*c.text == '\0') {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(c.recap, record.recapType());
            EXPECT_EQ(c.fragment, record.fragmentType());
            // The two flags follow from the single recap number: 1 and 2 are recaps, and only 1 is
            // solicited.
            EXPECT_EQ(c.recap != 0, record.isRecap());
            EXPECT_EQ(c.recap == 1, record.isSolicitedRecap());
        }
        else {
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, rc);
            EXPECT_EQ(c.text, lastIllegalArgText());
            EXPECT_EQ(1, record.recapType()) << "a refusal changes nothing";
            // For {2, 4} the recap is valid and only the fragment fails. That the recap is still 1
            // shows that both are checked before either is stored.
            EXPECT_EQ(2, record.fragmentType());
        }
    }
}

TEST(MessagePropertiesTest, DefaultsCopiesAndAssignment)
{
    // The counters are shared by the whole program, so the balance at the end is meaningful only
    // from a fresh start.
    g_counts = ManagerCounts();
    // Only its address matters. It stands outside the block, so it outlives the ids that point to
    // it.
    int target = 0;
    {
        Properties p;
        const MessageProperties& record = propertiesOf(p.d_handle);
        EXPECT_TRUE(record.correlationIds().empty());
        EXPECT_EQ(0, record.recapType());
        EXPECT_EQ(0, record.fragmentType());
        EXPECT_FALSE(record.timeReceived());
        EXPECT_FALSE(record.service());
        EXPECT_TRUE(record.requestId().empty());

        qvlink_Service* service = nullptr;
        const std::string text =
            "<ServiceDefinition name=\"d\" version=\"1\"><service name=\"//t/a\"/><schema/>"
            "</ServiceDefinition>";
        // The service has to come from this function: setService accepts only test services, as
        // OnlyTestServicesAreAccepted shows. The caller gets a reference of its own and releases
        // it below.
        ASSERT_EQ(0, qvlink_TestUtil_deserializeService(text.data(), text.size(), &service));
        ASSERT_EQ(0, qvlink_MessageProperties_setService(p.d_handle, service));
        const qvlink_CorrelationId ids[2] = {managedId(&target),
                                             CorrelationId(std::uint64_t(77)).data()};
        // Making the managed id has already counted a copy, so the count is taken after it to see
        // the record's share alone.
        const int copiesBefore = g_counts.d_copies;
        ASSERT_EQ(0, qvlink_MessageProperties_setCorrelationIds(p.d_handle, ids, 2));
        // Exactly one more, because of the two ids only the pointer has a manager; the integer is
        // copied without a call.
        EXPECT_EQ(copiesBefore + 1, g_counts.d_copies) << "the record holds a copy of its own";
        ASSERT_EQ(0, qvlink_MessageProperties_setRecapType(p.d_handle, 2, 3));
        ASSERT_EQ(0, qvlink_MessageProperties_setRequestId(p.d_handle, "req-1"));
        // The epoch itself converts to 0 nanoseconds. This makes sure that a stored time of 0 is
        // kept apart from no time at all.
        qvlink::HighPrecisionDatetime epoch{};
        epoch.datetime.year = 1970;
        epoch.datetime.month = 1;
        epoch.datetime.day = 1;
        ASSERT_EQ(0, qvlink_MessageProperties_setTimeReceived(p.d_handle, &epoch));

        qvlink_MessageProperties* copy = nullptr;
        ASSERT_EQ(0, qvlink_MessageProperties_copy(&copy, p.d_handle));
        // Kept across the assignments below, which must fill the existing record and not put
        // another in its place.
        const MessageProperties& copied = propertiesOf(copy);
        ASSERT_EQ(2u, copied.correlationIds().size());
        EXPECT_EQ(&target, copied.correlationIds()[0].asPointer());
        EXPECT_EQ(77u, copied.correlationIds()[1].asInteger());
        EXPECT_EQ(2, copied.recapType());
        EXPECT_EQ(3, copied.fragmentType());
        // Compared as an optional, so a copy that lost the time would fail here instead of reading
        // as 0.
        EXPECT_EQ(std::optional<std::int64_t>(0), copied.timeReceived());
        EXPECT_EQ("req-1", copied.requestId());
        // The pointers must be equal: a copy takes another reference to the service and does not
        // duplicate it. The ids, in contrast, are copied one by one through their managers.
        EXPECT_EQ(record.service().get(), copied.service().get()) << "the service is shared";

        // Assignment of a fresh record empties it again; self-assignment
        // changes nothing.
        Properties fresh;
        ASSERT_EQ(0, qvlink_MessageProperties_assign(copy, fresh.d_handle));
        EXPECT_TRUE(copied.correlationIds().empty());
        EXPECT_FALSE(copied.service());
        EXPECT_FALSE(copied.timeReceived());
        // If assignment cleared the left side before reading the right one, the ids and the
        // request id would be gone here, since both sides are the same record.
        ASSERT_EQ(0, qvlink_MessageProperties_assign(p.d_handle, p.d_handle));
        EXPECT_EQ(2u, record.correlationIds().size());
        EXPECT_EQ("req-1", record.requestId());

        // Count 0 empties the list.
        ASSERT_EQ(0, qvlink_MessageProperties_assign(copy, p.d_handle));
        ASSERT_EQ(0, qvlink_MessageProperties_setCorrelationIds(copy, ids, 0));
        EXPECT_TRUE(copied.correlationIds().empty());

        // Gives back the copy's ids and its service reference; it is not covered by a scope
        // object, so without this call both the balance of copies and the count below would be
        // off.
        qvlink_MessageProperties_destroy(copy);
        qvlink_MessageProperties_destroy(nullptr);  // nothing
        // The record's reference and the caller's.
        EXPECT_EQ(2, propertiesOf(p.d_handle).service().use_count() - 1);
        // Gives back the caller's reference only; the record keeps its own until the end of the
        // block.
        qvlink_Service_release(service);
    }
    // Stands after the block, when both records have been destroyed and their ids released. A
    // missing release in copy, assign or setCorrelationIds would leave more copies than releases.
    EXPECT_EQ(g_counts.d_copies, g_counts.d_releases) << "every managed copy is released";
}

TEST(MessagePropertiesTest, OnlyTestServicesAreAccepted)
{
    Properties p;
    // Built directly and not through the test utility, so it lacks whatever marks a test service.
    // It is otherwise a valid service, so the refusal is about its kind and not about null.
    const auto fromSession = std::make_shared<ServiceImpl>("//t/session", 3);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_MessageProperties_setService(p.d_handle,
                                                  ServiceHandleUtil::handleOf(fromSession.get())));
    EXPECT_EQ("Non-test Service object used for mocking.", lastIllegalArgText());
    // The check comes before storing, so the record still has no service.
    EXPECT_FALSE(propertiesOf(p.d_handle).service());
}

// Builds a date-time from its fields; `fraction` sets the 0x80 part.
qvlink::HighPrecisionDatetime datetime(int year, int month, int day, int hours, int minutes,
                                       int seconds, bool fraction = false,
                                       int milliseconds = 0, std::uint32_t picoseconds = 0)
{
    // The offset is never applied.
    return testutil::makeDatetime(fraction ? 0xFF : 0x7F, year, month, day, hours, minutes,
                                  seconds, milliseconds, 120, picoseconds);
}

TEST(MessagePropertiesTest, ReceiveTimesMatchCalendarTimegm)
{
    struct Case {
        qvlink::HighPrecisionDatetime value;
        const char* judge;  // timegm's argument; 24:00:00 is judged as 00:00:00
        // Milliseconds times 1000000 plus picoseconds divided by 1000. For 250 ms and 500000 ps
        // that is 250000000 + 500 = 250000500.
        std::int64_t fractionNs;
        std::int64_t expected;  // the figures the format pins, -1 where none
    };
    // Each row stands for one edge. 24:00:00 counts as the start of the same day, not of the next.
    // The 999999999 ps row has 999 of them below a nanosecond, which are cut off: 999000000 +
    // 999999 = 999999999. One second before the epoch must come out negative, at -1000000000. The
    // 2106 row is 2^32 seconds after the epoch, one more than an unsigned 32-bit count holds.
    const Case cases[] = {
        {datetime(1970, 1, 1, 0, 0, 0), "1970,1,1,0,0,0", 0, 0},
        {datetime(1970, 1, 1, 0, 0, 0, true, 1, 500000), "1970,1,1,0,0,0", 1000500, 1000500},
        {datetime(2012, 2, 29, 10, 0, 0), "2012,2,29,10,0,0", 0, 1330509600000000000},
        {datetime(2012, 2, 29, 10, 0, 0, true, 250, 500000), "2012,2,29,10,0,0", 250000500,
         1330509600250000500},
        // Milliseconds without the fraction bit are not counted.
        {datetime(2012, 2, 29, 10, 0, 0, false, 250, 500000), "2012,2,29,10,0,0", 0,
         1330509600000000000},
        {datetime(2012, 3, 1, 24, 0, 0), "2012,3,1,0,0,0", 0, -1},
        {datetime(2000, 2, 29, 23, 59, 59, true, 999, 999999999), "2000,2,29,23,59,59",
         999999999, -1},
        {datetime(1969, 12, 31, 23, 59, 59), "1969,12,31,23,59,59", 0, -1},
        {datetime(2106, 2, 7, 6, 28, 16), "2106,2,7,6,28,16", 0, -1},
        // The last nanosecond since the epoch that 64 bits hold.
        {datetime(2262, 4, 11, 23, 47, 16, true, 854, 775807000), "2262,4,11,23,47,16",
         854775807, 9223372036854775807},
    };
    // One script for all cases, so Python is started once. It prints one line for each case, and
    // line i is later compared with case i.
    std::ostringstream script;
    script << "import calendar\n";
    for (const Case& c : cases) {
        // Zeros fill the tuple up to the nine fields of a Python time tuple. Python's integers do
        // not overflow, so the product is exact even at the 64-bit limit.
        script << "print(calendar.timegm((" << c.judge << ",0,0,0)) * 1000000000 + "
               << c.fractionNs << ")\n";
    }
    const std::vector<std::vector<std::string>> judged =
        testing_support::splitLines(testing_support::runPython(script.str()));
    // Asserted because the loop pairs results and cases by index; a missing line would shift them
    // or read past the end.
    ASSERT_EQ(std::size(cases), judged.size());

    Properties p;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.judge);
        ASSERT_EQ(0, qvlink_MessageProperties_setTimeReceived(p.d_handle, &c.value))
            << lastIllegalArgText();
        const std::optional<std::int64_t> stored = propertiesOf(p.d_handle).timeReceived();
        ASSERT_TRUE(stored);
        // Compared as text, so a figure from Python needs no conversion that could itself cut it
        // to 64 bits.
        EXPECT_EQ(judged[i].at(0), std::to_string(*stored));
        // The fixed figures are a second judge beside Python. The marker -1 is free for "none"
        // because no case here lies one nanosecond before the epoch.
        if (c.expected != -1) {
            EXPECT_EQ(c.expected, *stored);
        }
    }
}

// The receive time follows the proleptic Gregorian calendar over the whole
// range that 64-bit nanoseconds hold (1677-09-21 to 2262-04-11), also
// before 1752 where a Julian calendar would shift days and accept
// 1700-02-29. Python's datetime says which dates exist and
// calendar.timegm what they convert to; a value outside 64 bits is
// refused.
TEST(MessagePropertiesTest, ReceiveTimesFollowTheProlepticGregorianCalendar)
{
    struct Case {
        int d_year, d_month, d_day, d_hours, d_minutes, d_seconds;
        // Negative means that the case has no fraction at all; the picoseconds are then 0 and the
        // fraction part is not set.
        int d_milliseconds;
        std::uint32_t d_picoseconds;
    };
    // The lower limit is 00:12:43.145224192 on 1677-09-21. The next row is one nanosecond earlier,
    // and the bare second 43 lies before the limit too, so both must be refused, while second 44
    // is in range. 1677-09-11 is out of range, but a Julian reading would move it ten days on and
    // accept it. The 1752 rows surround and enter the days that Britain skipped, which count here
    // as ordinary days. The last two rows are one nanosecond apart, on either side of the upper
    // limit.
    std::vector<Case> cases = {
        // The first instant 64 bits hold, the second before it and after it.
        {1677, 9, 21, 0, 12, 43, 145, 224192000},
        {1677, 9, 21, 0, 12, 43, 145, 224191000},
        {1677, 9, 21, 0, 12, 43, -1, 0},
        {1677, 9, 21, 0, 12, 44, -1, 0},
        {1677, 9, 11, 0, 12, 44, -1, 0},
        {1700, 2, 28, 12, 0, 0, -1, 0},
        {1700, 3, 1, 0, 0, 0, -1, 0},
        {1752, 9, 2, 0, 0, 0, -1, 0},
        {1752, 9, 3, 0, 0, 0, -1, 0},
        {1752, 9, 13, 23, 59, 59, -1, 0},
        {1752, 9, 14, 0, 0, 0, -1, 0},
        {2262, 4, 11, 23, 47, 16, 854, 775807000},
        {2262, 4, 11, 23, 47, 16, 854, 775808000},
    };
    // A spread over the range: each year's first of March and 28 February.
    for (int year = 1677; year <= 2262; year += 7) {
        // Steps of 7 give 84 years, 1677 to 2258. Both days lie next to a possible leap day, so a
        // wrong leap rule would shift one of them. The pair for 1677 falls before the lower limit
        // and is judged invalid.
        cases.push_back({year, 3, 1, 0, 0, 0, -1, 0});
        cases.push_back({year, 2, 28, 23, 59, 59, -1, 0});
    }
    // Every 29 February of a century year the field can hold Python can judge.
    for (int year = 100; year <= 9900; year += 100) {
        // Only years divisible by 400 have this day, and of those only 2000 lies inside the 64-bit
        // range. The others must be refused, some for the missing date and some for the size.
        cases.push_back({year, 2, 29, 12, 0, 0, -1, 0});
    }

    std::ostringstream script;
    // The date is built first only to see whether it exists, since timegm does not check the day:
    // it would count 29 February of a common year as 1 March. Dates that do not exist and values
    // outside 64 bits both give "invalid", because the function under test has one refusal for
    // both.
    script << "import calendar, datetime\n"
              "def judge(y, mo, d, h, mi, s, fraction):\n"
              "    try:\n"
              "        datetime.date(y, mo, d)\n"
              "    except ValueError:\n"
              "        return 'invalid'\n"
              "    ns = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 10**9 + fraction\n"
              "    return str(ns) if -2**63 <= ns < 2**63 else 'invalid'\n";
    for (const Case& c : cases) {
        // The same sum as the library has to form: 145 ms and 224192000 ps give 145000000 + 224192
        // = 145224192 ns, added to the whole seconds. This also holds before the epoch, where the
        // fraction still counts forward.
        const std::int64_t fraction =
            c.d_milliseconds < 0
                ? 0
                : std::int64_t(c.d_milliseconds) * 1000000 + c.d_picoseconds / 1000;
        script << "print(judge(" << c.d_year << "," << c.d_month << "," << c.d_day << ","
               << c.d_hours << "," << c.d_minutes << "," << c.d_seconds << "," << fraction
               << "))\n";
    }
    const std::vector<std::vector<std::string>> judged =
        testing_support::splitLines(testing_support::runPython(script.str()));
    ASSERT_EQ(cases.size(), judged.size());

    Properties p;
    // Counts the accepted cases, so that a judge or a setter that refused nearly everything could
    // not pass unnoticed.
    int numValid = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.d_year) + "-" + std::to_string(c.d_month) + "-" +
                     std::to_string(c.d_day) + " " + std::to_string(c.d_hours) + ":" +
                     std::to_string(c.d_minutes) + ":" + std::to_string(c.d_seconds));
        // A negative marker becomes 0 milliseconds with the fraction part off, so the marker
        // itself does not reach the date-time.
        const qvlink::HighPrecisionDatetime value =
            datetime(c.d_year, c.d_month, c.d_day, c.d_hours, c.d_minutes, c.d_seconds,
                     c.d_milliseconds >= 0, c.d_milliseconds < 0 ? 0 : c.d_milliseconds,
                     c.d_picoseconds);
        const int rc = qvlink_MessageProperties_setTimeReceived(p.d_handle, &value);
        // The judge decides which branch applies, so a date accepted by mistake fails here and one
        // refused by mistake fails at the assertion below.
        if (judged[i].at(0) == "invalid") {
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, rc);
            EXPECT_EQ("Invalid timeStamp.", lastIllegalArgText());
            continue;
        }
        ++numValid;
        ASSERT_EQ(0, rc) << lastIllegalArgText();
        // The record is used again for all cases. Success must replace the earlier time, or the
        // comparison would meet the value of a previous case.
        const std::optional<std::int64_t> stored = propertiesOf(p.d_handle).timeReceived();
        ASSERT_TRUE(stored);
        EXPECT_EQ(judged[i].at(0), std::to_string(*stored));
    }
    // The table reaches both ends of the range and the one leap century year
    // inside it.
    EXPECT_GT(numValid, 150);
}

TEST(MessagePropertiesTest, AnInvalidReceiveTimeKeepsTheEarlierOne)
{
    // Hour 24 is allowed only as exactly 24:00:00, so one second or one minute more is refused,
    // and so is second 60. 2100 is divisible by 100 but not by 400 and has no 29 February.
    // 2262-04-11 23:47:17 is the first whole second past the upper limit, and the last row passes
    // it by one nanosecond.
    const qvlink::HighPrecisionDatetime invalid[] = {
        datetime(2013, 2, 29, 10, 0, 0),  datetime(2023, 2, 29, 0, 0, 0),
        datetime(2100, 2, 29, 0, 0, 0),   datetime(2012, 13, 1, 0, 0, 0),
        datetime(2012, 0, 1, 0, 0, 0),    datetime(2012, 4, 31, 0, 0, 0),
        datetime(2012, 4, 0, 0, 0, 0),    datetime(2012, 3, 1, 23, 60, 0),
        datetime(2012, 3, 1, 23, 0, 60),  datetime(2012, 3, 1, 24, 0, 1),
        datetime(2012, 3, 1, 24, 1, 0),   datetime(2012, 3, 1, 25, 0, 0),
        // Valid dates whose nanoseconds since the epoch do not fit in 64 bits.
        datetime(1600, 1, 1, 0, 0, 0),    datetime(2262, 4, 11, 23, 47, 17),
        datetime(2300, 1, 1, 0, 0, 0),    datetime(1, 1, 1, 0, 0, 0),
        datetime(2262, 4, 11, 23, 47, 16, true, 854, 775808000),
    };
    Properties p;
    // No time yet: a refusal leaves none.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              qvlink_MessageProperties_setTimeReceived(p.d_handle, &invalid[0]));
    EXPECT_EQ("Invalid timeStamp.", lastIllegalArgText());
    // Must be checked before a valid time is set below, as this is the only point where the record
    // has none.
    EXPECT_FALSE(propertiesOf(p.d_handle).timeReceived());

    // A valid leap day whose value, 1330509600000000000, is far from the limits and easy to
    // recognise if a refused call changes it.
    const qvlink::HighPrecisionDatetime earlier = datetime(2012, 2, 29, 10, 0, 0);
    ASSERT_EQ(0, qvlink_MessageProperties_setTimeReceived(p.d_handle, &earlier));
    for (const qvlink::HighPrecisionDatetime& value : invalid) {
        SCOPED_TRACE(std::to_string(value.datetime.year) + "-" +
                     std::to_string(value.datetime.month) + "-" +
                     std::to_string(value.datetime.day) + " " +
                     std::to_string(value.datetime.hours) + ":" +
                     std::to_string(value.datetime.minutes) + ":" +
                     std::to_string(value.datetime.seconds));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_MessageProperties_setTimeReceived(p.d_handle, &value));
        EXPECT_EQ("Invalid timeStamp.", lastIllegalArgText());
        // Checked after each refusal and not once at the end, so the trace names the date that
        // overwrote or cleared the stored time.
        EXPECT_EQ(std::optional<std::int64_t>(1330509600000000000),
                  propertiesOf(p.d_handle).timeReceived());
    }
}

}  // namespace
}  // namespace qvlink::messagePropertiesFunctionsTest
