// The ServiceRegistrationOptions functions of the C interface: defaults,
// copies, the group id's 64-byte cut, the priority's refusal with its
// last-error text, range checks and null handles.

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink::serviceRegistrationOptionsFunctionsTest {
namespace {

// Exercises the C functions on handles and reads the results back in two ways: through the C
// getters, and through impl(), which looks at the C++ object behind a handle. A case creates its
// handles, sets values, compares and destroys them at its end. Where error texts are compared, the
// body runs on a thread joined before the case returns, and two cases first overwrite the last
// error so that an older text can't pass. This helper reads the text by the illegal-argument code.
const char* lastText() { return qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG); }

// The handle and the C++ object share one address, so this is a view and no copy; the reference
// ends with the handle's destroy call.
const ServiceRegistrationOptionsImpl& impl(qvlink_ServiceRegistrationOptions* options)
{
    return *reinterpret_cast<ServiceRegistrationOptionsImpl*>(options);
}

TEST(ServiceRegistrationOptionsFunctionsTest, CreateGivesTheDefaults)
{
    qvlink_ServiceRegistrationOptions* options = qvlink_ServiceRegistrationOptions_create();
    ASSERT_NE(nullptr, options);
    char buffer[64];
    // Starts at -1, so a getter that returned 0 without writing the length would fail the check
    // below.
    int length = -1;
    EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_getGroupId(options, buffer, &length));
    EXPECT_EQ(0, length);
    // The largest int, 2^31 - 1, is the priority of a handle on which none was set.
    EXPECT_EQ(2147483647, qvlink_ServiceRegistrationOptions_getServicePriority(options));
    EXPECT_EQ(1, qvlink_ServiceRegistrationOptions_getPartsToRegister(options));
    EXPECT_EQ(0u, impl(options).numActiveSubServiceCodeRanges());
    qvlink_ServiceRegistrationOptions_destroy(options);
    qvlink_ServiceRegistrationOptions_destroy(nullptr);
}

TEST(ServiceRegistrationOptionsFunctionsTest, GroupIdKeepsAtMost64Bytes)
{
    qvlink_ServiceRegistrationOptions* options = qvlink_ServiceRegistrationOptions_create();
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        // The letters repeat after 26 bytes, so a cut at the wrong end shows: the first 64 bytes
        // begin with 'a', the last 64 with 'k', at index 36.
        hundred += char('a' + i % 26);
    }
    qvlink_ServiceRegistrationOptions_setGroupId(options, hundred.data(), 100);
    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    int length = 0;
    EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_getGroupId(options, buffer, &length));
    EXPECT_EQ(64, length);
    EXPECT_EQ(hundred.substr(0, 64), std::string(buffer, 64));
    EXPECT_EQ('#', buffer[64]);  // no terminating NUL written

    // Bytes need no NUL; a shorter length takes only those bytes.
    qvlink_ServiceRegistrationOptions_setGroupId(options, "group-without-nul", 5);
    EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_getGroupId(options, buffer, &length));
    // The buffer still holds the rest of the longer id behind these 5 bytes, so the string must be
    // cut by the returned length.
    EXPECT_EQ("group", std::string(buffer, std::size_t(length)));
    qvlink_ServiceRegistrationOptions_destroy(options);
}

TEST(ServiceRegistrationOptionsFunctionsTest, PriorityRefusesNegativeWithAText)
{
    std::thread([] {
        qvlink_ServiceRegistrationOptions* options = qvlink_ServiceRegistrationOptions_create();
        struct Case {
            int priority;
            int rc;
            // What the getter returns after the call; for a refused priority it is the value from
            // the row before.
            int stored;
        };
        // The rows run on one handle in this order: 7 is stored, -5 leaves 7, 0 replaces it, -1
        // leaves 0. The last row writes the smallest int as a difference, because 2147483648 by
        // itself does not fit an int.
        const Case cases[] = {
            {7, 0, 7}, {-5, -1, 7}, {0, 0, 0}, {-1, -1, 0}, {2147483647, 0, 2147483647},
            {-2147483647 - 1, -1, 2147483647},
        };
        for (const Case& c : cases) {
            // An earlier failure must not pass for the reason of this one.
            ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "earlier failure");
            EXPECT_EQ(c.rc, qvlink_ServiceRegistrationOptions_setServicePriority(options, c.priority))
                << c.priority;
            EXPECT_EQ(c.stored, qvlink_ServiceRegistrationOptions_getServicePriority(options));
            if (c.rc != 0) {
                EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code) << c.priority;
                EXPECT_STREQ("Invalid service priority specified", lastText()) << c.priority;
            }
            else {
                // A success leaves the last failure in place.
                EXPECT_STREQ("earlier failure",
                             qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE));
            }
        }
        // A null handle returns the error code itself, unlike a negative priority, which returns
        // -1.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_ServiceRegistrationOptions_setServicePriority(nullptr, 1));
        EXPECT_STREQ("qvlink_ServiceRegistrationOptions_setServicePriority: Null "
                     "ServiceRegistrationOptions",
                     lastText());
        qvlink_ServiceRegistrationOptions_destroy(options);
    }).join();
}

TEST(ServiceRegistrationOptionsFunctionsTest, RangesAreCheckedThenMerged)
{
    std::thread([] {
        qvlink_ServiceRegistrationOptions* options = qvlink_ServiceRegistrationOptions_create();
        struct Case {
            // Both ends belong to the range, as the merge below shows: adding 5 to 14 leaves 0 to
            // 4 and 15 to 19 of what was there.
            int begin, end, priority;
            int rc;
            const char* text;
        };
        // 16777215 is 2^24 - 1, the highest end accepted; one more is refused, as are a negative
        // begin and an end below its begin. The last row has a valid range, so its text can come
        // only from the priority.
        const Case cases[] = {
            {0, 16777215, 0, 0, nullptr},
            {-1, 5, 0, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
            {0, 16777216, 0, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
            {5, 4, 0, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code range specified"},
            {0, 0, -1, QVLINK_ERROR_ILLEGAL_ARG, "Invalid sub-service code priority specified"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.rc, qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(
                                options, c.begin, c.end, c.priority))
                << c.begin << "," << c.end;
            if (c.text) {
                EXPECT_STREQ(c.text, lastText());
            }
        }
        EXPECT_EQ(1u, impl(options).numActiveSubServiceCodeRanges());

        // The first row covered the codes from 0 to 16777215 and would show up in the list
        // compared below, so it is removed before the merge is tried.
        qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges(options);
        EXPECT_EQ(0u, impl(options).activeSubServiceCodeRanges().total());
        EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(options, 0, 9, 1));
        EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(options, 10, 19, 1));
        // This range overlaps both earlier ones and takes the codes they share with it: 0 to 9
        // shrinks to 0 to 4, and 10 to 19 to 15 to 19.
        EXPECT_EQ(0, qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(options, 5, 14, 2));
        EXPECT_EQ((std::vector<SubServiceCodeActivation>{{0, 4, 1}, {5, 14, 2}, {15, 19, 1}}),
                  ServiceRegistrationOptionsImplUtil::activeRangeList(impl(options)));
        qvlink_ServiceRegistrationOptions_destroy(options);
    }).join();
}

TEST(ServiceRegistrationOptionsFunctionsTest, DuplicateAndCopy)
{
    std::thread([] {
        qvlink_ServiceRegistrationOptions* source = qvlink_ServiceRegistrationOptions_create();
        qvlink_ServiceRegistrationOptions_setGroupId(source, "g1", 2);
        qvlink_ServiceRegistrationOptions_setPartsToRegister(source, 6);
        qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(source, 3, 4, 9);

        qvlink_ServiceRegistrationOptions* duplicate =
            qvlink_ServiceRegistrationOptions_duplicate(source);
        qvlink_ServiceRegistrationOptions* copy = qvlink_ServiceRegistrationOptions_create();
        qvlink_ServiceRegistrationOptions_copy(copy, source);
        for (qvlink_ServiceRegistrationOptions* options : {duplicate, copy}) {
            EXPECT_EQ("g1", impl(options).groupId());
            EXPECT_EQ(6, impl(options).partsToRegister());
            EXPECT_EQ(impl(source).activeSubServiceCodeRanges(),
                      impl(options).activeSubServiceCodeRanges());
        }
        // Copying a handle onto itself must not clear the group id before reading it.
        qvlink_ServiceRegistrationOptions_copy(copy, copy);
        EXPECT_EQ("g1", impl(copy).groupId());

        ErrorUtil::setError(0, "");
        EXPECT_EQ(nullptr, qvlink_ServiceRegistrationOptions_duplicate(nullptr));
        EXPECT_STREQ("qvlink_ServiceRegistrationOptions_duplicate: Null ServiceRegistrationOptions",
                     lastText());
        ErrorUtil::setError(0, "");
        qvlink_ServiceRegistrationOptions_copy(nullptr, source);
        EXPECT_STREQ("qvlink_ServiceRegistrationOptions_copy: Null ServiceRegistrationOptions",
                     lastText());
        // Both null cases of copy give the same text, so without this reset the second could pass
        // on the text left by the first.
        ErrorUtil::setError(0, "");
        qvlink_ServiceRegistrationOptions_copy(copy, nullptr);
        EXPECT_STREQ("qvlink_ServiceRegistrationOptions_copy: Null ServiceRegistrationOptions",
                     lastText());
        ErrorUtil::setError(0, "");
        qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges(nullptr);
        EXPECT_STREQ("qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges: "
                     "Null ServiceRegistrationOptions",
                     lastText());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(nullptr, 0, 1, 1));
        int length = 0;
        char buffer[8];
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_ServiceRegistrationOptions_getGroupId(nullptr, buffer, &length));

        for (auto* options : {source, duplicate, copy}) {
            qvlink_ServiceRegistrationOptions_destroy(options);
        }
    }).join();
}

}  // namespace
}  // namespace qvlink::serviceRegistrationOptionsFunctionsTest
