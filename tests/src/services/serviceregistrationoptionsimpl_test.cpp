/*
 * Checks the option object's defaults and copies, the range container it holds, the steps that
 * turn one set of ranges into another, and the text form of unique ids. The range tests read a
 * container back through entriesOf and compare the list with a literal one, so the order and
 * merging of entries count as well as the codes covered. A random run then compares the same
 * container with a plain map holding one value per code. The difference tests feed what difference
 * returns into applyChange and expect to arrive at the new set.
 */
#include "src/services/serviceregistrationoptionsimpl.h"

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/logcapture.h"

namespace qvlink::serviceRegistrationOptionsImplTest {
namespace {

TEST(ServiceRegistrationOptionsImplTest, Defaults)
{
    const ServiceRegistrationOptionsImpl options;
    EXPECT_EQ("", options.groupId());
    EXPECT_EQ(2147483647, options.servicePriority());
    EXPECT_EQ(1, options.partsToRegister());
}

TEST(ServiceRegistrationOptionsImplTest, CopyAndAssignmentTakeEveryOption)
{
    ServiceRegistrationOptionsImpl source;
    source.setGroupId("group-7");
    source.setServicePriority(12);
    // The two flags combine to 6, so the lowest bit, which is the default value 1, is not set. A
    // copy that fell back to the default would therefore show.
    source.setPartsToRegister(ServiceRegistrationOptionsImpl::PART_PUBLISHING |
                              ServiceRegistrationOptionsImpl::PART_OPERATIONS);

    const ServiceRegistrationOptionsImpl copy(source);
    ServiceRegistrationOptionsImpl assigned;
    assigned = source;
    const ServiceRegistrationOptionsImpl* const copies[] = {&copy, &assigned};
    for (const ServiceRegistrationOptionsImpl* options : copies) {
        EXPECT_EQ("group-7", options->groupId());
        EXPECT_EQ(12, options->servicePriority());
        EXPECT_EQ(6, options->partsToRegister());
    }

    // The copies are independent of their source.
    source.setGroupId("other");
    EXPECT_EQ("group-7", copy.groupId());

    // Going through a reference assigns the object to itself without spelling it out, which
    // compilers may warn about. An assignment that cleared its target before reading the source
    // would lose the values here.
    ServiceRegistrationOptionsImpl& self = assigned;
    assigned = self;
    EXPECT_EQ("group-7", assigned.groupId());
    EXPECT_EQ(12, assigned.servicePriority());
    EXPECT_EQ(6, assigned.partsToRegister());
}

using Ranges = SubServiceCodeRanges;
using Entries = std::vector<Ranges::Entry>;

// Keeps the order in which forEachEntry visits. The expected lists are written with ascending
// codes, so a visit in another order fails the comparisons.
Entries entriesOf(const Ranges& ranges)
{
    Entries entries;
    ranges.forEachEntry([&entries](const Ranges::Entry& entry) { entries.push_back(entry); });
    return entries;
}

TEST(RangeSetTest, InsertionMergesEqualNeighboursAndSplitsOverlaps)
{
    Ranges ranges;
    // Both ends of a range are inclusive: 9 and 10 are neighbours, and with equal values the two
    // ranges become one entry of 20 codes.
    ranges.add(0, 9, 1);
    ranges.add(10, 19, 1);
    EXPECT_EQ((Entries{{0, 19, 1}}), entriesOf(ranges));
    EXPECT_EQ(20u, ranges.total());

    // The later insertion wins where ranges overlap. Its codes were all present already, so the
    // total stays at 20 while one entry becomes three.
    ranges.add(5, 14, 2);
    EXPECT_EQ((Entries{{0, 4, 1}, {5, 14, 2}, {15, 19, 1}}), entriesOf(ranges));
    EXPECT_EQ(20u, ranges.total());

    // Giving the middle its old value back leaves one entry again.
    ranges.add(5, 14, 1);
    EXPECT_EQ((Entries{{0, 19, 1}}), entriesOf(ranges));

    // An insertion spanning several entries replaces them all.
    ranges.add(30, 39, 3);
    // This cuts 15 to 19 off the first entry and 30 to 35 off the last, and fills the gap from 20
    // to 29. The total is 15 + 21 + 4 = 40 codes.
    ranges.add(15, 35, 4);
    EXPECT_EQ((Entries{{0, 14, 1}, {15, 35, 4}, {36, 39, 3}}), entriesOf(ranges));
    EXPECT_EQ(40u, ranges.total());
}

TEST(RangeSetTest, RemovalKeepsTheOutsideParts)
{
    Ranges ranges;
    ranges.add(0, 9, 1);
    // Removing from the middle splits the entry, and both remainders keep its value: 3 codes on
    // each side, 6 in total.
    ranges.remove(3, 6);
    EXPECT_EQ((Entries{{0, 2, 1}, {7, 9, 1}}), entriesOf(ranges));
    EXPECT_EQ(6u, ranges.total());

    ranges.remove(20, 30);  // nothing there
    EXPECT_EQ(6u, ranges.total());
    ranges.remove(0, Ranges::k_MAX_CODE);
    EXPECT_TRUE(ranges.empty());
    EXPECT_EQ(0u, ranges.total());
}

TEST(RangeSetTest, MalformedRangeIsLoggedAndIgnored)
{
    // The capture has to exist before the insertions, since their log lines are what is counted
    // below.
    testing_support::LogCapture capture;
    Ranges ranges;
    ranges.add(5, 4, 1);
    // The top code is logged as the word max, not as its number.
    ranges.add(Ranges::k_MAX_CODE, 3, 1);
    EXPECT_TRUE(ranges.empty());
    EXPECT_EQ(1, capture.observer().countLinesWith("Not adding malformed range: (5,4)"));
    EXPECT_EQ(1, capture.observer().countLinesWith("Not adding malformed range: (max,3)"));
}

TEST(RangeSetTest, TopCodeMergesWithoutOverflow)
{
    Ranges ranges;
    // The top code has no successor, so looking for a right neighbour must not rely on end + 1
    // here.
    ranges.add(Ranges::k_MAX_CODE - 1, Ranges::k_MAX_CODE, 7);
    // This range ends just below the entry already there, so the two join from the left into one
    // entry of six codes.
    ranges.add(Ranges::k_MAX_CODE - 5, Ranges::k_MAX_CODE - 2, 7);
    EXPECT_EQ((Entries{{Ranges::k_MAX_CODE - 5, Ranges::k_MAX_CODE, 7}}), entriesOf(ranges));
    // Codes 0 and 1 merge with each other but not with the top entry of the same value, as the
    // code space does not wrap round. That leaves two entries.
    ranges.add(0, 0, 7);
    ranges.add(1, 1, 7);
    EXPECT_EQ(2u, ranges.numEntries());
}

TEST(RangeSetTest, SegmentsCoverExactlyTheSpan)
{
    Ranges ranges;
    ranges.add(5, 9, 1);
    ranges.add(10, 12, 2);
    ranges.add(20, 25, 3);
    std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> segments;
    // Entries are clipped to the span, so 5 to 9 is reported as 7 to 9, and the gap from 13 to 19
    // comes as a segment without a value. The -1 marks such gaps and is free for that because the
    // values used here are all positive.
    ranges.forEachSegment(7, 22, [&segments](const Ranges::Segment& segment) {
        segments.emplace_back(segment.begin, segment.end, segment.value.value_or(-1));
    });
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> expected = {
        {7, 9, 1}, {10, 12, 2}, {13, 19, -1}, {20, 22, 3}};
    EXPECT_EQ(expected, segments);

    int visits = 0;
    // A span whose end lies before its begin yields no segment at all.
    ranges.forEachSegment(9, 8, [&visits](const Ranges::Segment&) { ++visits; });
    EXPECT_EQ(0, visits);
}

// Random insertions and removals over codes 0..63 against a model holding
// each code's value: the entries must describe the model exactly, with no
// two touching entries of equal value.
TEST(RangeSetTest, RandomSequencesMatchAPerCodeModel)
{
    // The fixed seed and the plain modulo draws give the same sequences on every run, so the
    // sequence number in a failure message is enough to reproduce it.
    std::mt19937 random(20261215);
    for (int sequence = 0; sequence < 10000; ++sequence) {
        Ranges ranges;
        std::map<std::uint64_t, int> model;
        // Few steps over 64 codes with only three values make overlaps, exact repeats and equal
        // neighbours frequent.
        const int steps = 1 + int(random() % 8);
        for (int step = 0; step < steps; ++step) {
            std::uint64_t begin = random() % 64;
            std::uint64_t end = random() % 64;
            if (end < begin) {
                std::swap(begin, end);
            }
            const int value = int(random() % 3);
            if (random() % 4 == 0) {
                ranges.remove(begin, end);
                for (std::uint64_t code = begin; code <= end; ++code) {
                    model.erase(code);
                }
            }
            else {
                ranges.add(begin, end, value);
                for (std::uint64_t code = begin; code <= end; ++code) {
                    model[code] = value;
                }
            }
        }
        std::map<std::uint64_t, int> described;
        // Points into the local entries vector, which is not changed during the loop, so the
        // pointer stays valid from one round to the next.
        const Ranges::Entry* previous = nullptr;
        Entries entries = entriesOf(ranges);
        for (const Ranges::Entry& entry : entries) {
            ASSERT_LE(entry.begin, entry.end);
            if (previous) {
                // Overlapping or unordered entries must be caught here, because writing them into
                // the described map would silently overwrite one with the other.
                ASSERT_LT(previous->end, entry.begin);
                ASSERT_FALSE(previous->end + 1 == entry.begin && previous->value == entry.value)
                    << "unmerged neighbours in sequence " << sequence;
            }
            for (std::uint64_t code = entry.begin; code <= entry.end; ++code) {
                described[code] = entry.value;
            }
            previous = &entry;
        }
        ASSERT_EQ(model, described) << "sequence " << sequence;
        // The model has one element per code, so its size is the number of codes covered, which
        // total must report however the entries are cut.
        ASSERT_EQ(model.size(), ranges.total()) << "sequence " << sequence;
    }
}

TEST(ServiceRegistrationOptionsImplTest, CopiesCarryTheRanges)
{
    ServiceRegistrationOptionsImpl source;
    source.activeSubServiceCodeRanges().add(1, 4, 2);
    source.activeSubServiceCodeRanges().add(8, 9, 3);
    const ServiceRegistrationOptionsImpl copy(source);
    ServiceRegistrationOptionsImpl assigned;
    // This range must be gone after the assignment: assigning replaces the ranges and does not add
    // to them. The expected total is 4 + 2 = 6 codes.
    assigned.activeSubServiceCodeRanges().add(100, 200, 1);
    assigned = source;
    for (const ServiceRegistrationOptionsImpl* options :
         {static_cast<const ServiceRegistrationOptionsImpl*>(&copy), &static_cast<const ServiceRegistrationOptionsImpl&>(assigned)}) {
        EXPECT_EQ((std::vector<SubServiceCodeActivation>{{1, 4, 2}, {8, 9, 3}}),
                  ServiceRegistrationOptionsImplUtil::activeRangeList(*options));
        EXPECT_EQ(6u, options->activeSubServiceCodeRanges().total());
    }
}

TEST(ServiceRegistrationOptionsImplUtilTest, DifferenceTurnsTheOldSetIntoTheNew)
{
    struct Case {
        const char* name;
        Entries oldSet;
        Entries newSet;
        std::vector<SubServiceCodeActivation> activate;
        std::vector<SubServiceCodeDeactivation> deactivate;
    };
    // A code whose value changes is only activated again, never deactivated first. In the first
    // case 5 to 9 is in both sets with a new value, so it is part of the activation 5 to 14, and
    // only 0 to 4 is deactivated. In the third case 0 to 3 keeps its value and appears in neither
    // list.
    const Case cases[] = {
        {"moved and repriced", {{0, 9, 1}}, {{5, 14, 2}}, {{5, 14, 2}}, {{0, 4}}},
        {"equal", {{0, 9, 1}}, {{0, 9, 1}}, {}, {}},
        {"new priority inside", {{0, 9, 1}}, {{0, 3, 1}, {4, 9, 5}}, {{4, 9, 5}}, {}},
        {"all removed", {{0, 2, 1}, {7, 9, 4}}, {}, {}, {{0, 2}, {7, 9}}},
        {"from nothing", {}, {{3, 3, 0}}, {{3, 3, 0}}, {}},
    };
    for (const Case& c : cases) {
        Ranges oldSet, newSet;
        for (const Ranges::Entry& e : c.oldSet) {
            oldSet.add(e.begin, e.end, e.value);
        }
        for (const Ranges::Entry& e : c.newSet) {
            newSet.add(e.begin, e.end, e.value);
        }
        std::vector<SubServiceCodeActivation> activate;
        std::vector<SubServiceCodeDeactivation> deactivate;
        ServiceRegistrationOptionsImplUtil::difference(&activate, &deactivate, oldSet, newSet);
        EXPECT_EQ(c.activate, activate) << c.name;
        EXPECT_EQ(c.deactivate, deactivate) << c.name;

        // Applying the difference to the old set gives the new one.
        ServiceRegistrationOptionsImpl options;
        // The non-const accessor returns a reference, so the whole set can be replaced at once.
        options.activeSubServiceCodeRanges() = oldSet;
        std::vector<SubServiceCodeActivation> activated;
        std::vector<SubServiceCodeDeactivation> deactivated;
        ServiceRegistrationOptionsImplUtil::applyChange(&options, &activated, &deactivated,
                                                        activate, deactivate);
        EXPECT_EQ(newSet, options.activeSubServiceCodeRanges()) << c.name;
        EXPECT_EQ(activate, activated) << c.name;
    }
}

TEST(ServiceRegistrationOptionsImplUtilTest, ApplyingDeactivatesBeforeActivating)
{
    ServiceRegistrationOptionsImpl options;
    options.activeSubServiceCodeRanges().add(0, 9, 1);
    std::vector<SubServiceCodeActivation> activated;
    std::vector<SubServiceCodeDeactivation> deactivated;
    // The two lists overlap on purpose. Removing 0 to 9 first and then adding 2 to 4 leaves that
    // range with value 7; the other order would leave nothing.
    ServiceRegistrationOptionsImplUtil::applyChange(&options, &activated, &deactivated,
                                                    {{2, 4, 7}}, {{0, 9}});
    EXPECT_EQ((std::vector<SubServiceCodeActivation>{{2, 4, 7}}),
              ServiceRegistrationOptionsImplUtil::activeRangeList(options));
    EXPECT_EQ(1u, deactivated.size());
}

TEST(ServiceRegistrationOptionsImplUtilTest, UniqueIdsAreUpperCaseHexWithRisingTimes)
{
    // Separate statements fix the order of the two calls. The second time value must be strictly
    // greater even if both calls fall within the same microsecond.
    const std::string first = ServiceRegistrationOptionsImplUtil::makeUniqueId();
    const std::string second = ServiceRegistrationOptionsImplUtil::makeUniqueId();
    for (const std::string& id : {first, second}) {
        // 16 bytes at two digits each.
        ASSERT_EQ(32u, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
    }
    std::uint64_t firstTime = 0, secondTime = 0;
    ASSERT_TRUE(ServiceRegistrationOptionsImplUtil::timeValueOfUniqueId(&firstTime, first));
    ASSERT_TRUE(ServiceRegistrationOptionsImplUtil::timeValueOfUniqueId(&secondTime, second));
    EXPECT_LT(firstTime, secondTime);
    // The time value is microseconds since 1970: after 2020, before 2100.
    EXPECT_GT(firstTime, 1577836800000000ull);
    EXPECT_LT(firstTime, 4102444800000000ull);

    // Each of the 16 bytes lands in its own place.
    const std::string zero = ServiceRegistrationOptionsImplUtil::formatUniqueId(0, 0, 0);
    EXPECT_EQ(std::string(32, '0'), zero);
    // The last argument carries the time value. Its eight bytes all differ, so a byte that is
    // dropped, repeated or swapped on only one side changes the value read back.
    const std::string timeOnly =
        ServiceRegistrationOptionsImplUtil::formatUniqueId(0, 0, 0x0102030405060708ull);
    std::uint64_t back = 0;
    ASSERT_TRUE(ServiceRegistrationOptionsImplUtil::timeValueOfUniqueId(&back, timeOnly));
    EXPECT_EQ(0x0102030405060708ull, back);
    // Each byte may stand anywhere in the text, so this leaves the byte order open.
    for (const char* digits : {"01", "02", "03", "04", "05", "06", "07", "08"}) {
        EXPECT_NE(std::string::npos, timeOnly.find(digits)) << timeOnly;
    }
}

}  // namespace
}  // namespace qvlink::serviceRegistrationOptionsImplTest
