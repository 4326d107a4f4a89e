/*
 * Checks what a fresh set of options holds, and that copying and assigning carry over the group
 * id, priority and parts, using values that all differ from the defaults so that a forgotten
 * member shows.
 */
#include "src/qvlink_serviceregistrationoptionsimpl.h"

#include <gtest/gtest.h>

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
    // The parts form a bit mask: these two flags ORed give the 6 expected below, which leaves out
    // the default part, 1.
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

    // Going through a reference keeps compilers from warning about the self-assignment, which must
    // leave all three values intact.
    ServiceRegistrationOptionsImpl& self = assigned;
    assigned = self;
    EXPECT_EQ("group-7", assigned.groupId());
    EXPECT_EQ(12, assigned.servicePriority());
    EXPECT_EQ(6, assigned.partsToRegister());
}

}  // namespace
}  // namespace qvlink::serviceRegistrationOptionsImplTest
