// The identity records of the message layer: members, defaults, the
// product-specific selection rules, copy, assignment, reset, member lookup
// by id and the generated-record print layout.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/identificationoption.h"
#include "groups/api/wire/useridentitydata.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace {

using qvlink::api::CreatorInfo;
using qvlink::api::DesktopIdentity;
using qvlink::api::FanoutNodeIdentity;
using qvlink::api::FeedClientIdentity;
using qvlink::api::HostedIdentity;
using qvlink::api::IdentificationOption;
using qvlink::api::ProductSpecific;
using qvlink::api::ServerIdentity;
using qvlink::api::UserIdentityData;
using qvlink::api::Version;
using api_test::printed;
using testing_support::CountingAllocator;

// "id name formatting" for every member, in declaration order, through the
// codec traversal contract.
template <class T>
std::vector<std::string> memberRows()
{
    std::vector<std::string> rows;
    const T object;
    // The visitor takes a generic parameter because the members have different types, and it
    // returns 0 so that the traversal goes on to the next one.
    object.accessAttributes([&](const auto&, const qvlink::api::AttributeInfo& info) {
        std::ostringstream row;
        // std::hex comes after the id, so ids stay decimal (10 and 11, not a and b) and only the
        // formatting mode is printed in hex. A fresh stream for each member keeps that setting
        // from reaching the next id.
        row << info.id() << ' ' << info.name() << ' ' << std::hex << info.formattingMode();
        rows.push_back(row.str());
        return 0;
    });
    return rows;
}

// ---- members and defaults ----

TEST(IdentityRecordsTest, MembersInDeclarationOrder)
{
    // Ids are the BER context tags of the identification option.
    EXPECT_EQ((std::vector<std::string>{"0 peerAddr 1", "1 peerPort 1", "2 firmNumber 1",
                                        "3 customerNumber 1", "4 meteringUserType 1",
                                        "5 productType 1", "6 productSpecific 0",
                                        "7 taskName 4", "8 appVersion 0", "9 reserved1 1",
                                        "10 reserved2 0", "11 creator 0"}),
              memberRows<IdentificationOption>());
    // Ids start again at 0 in every record. In these rows numbers carry mode 1, texts 4, and
    // nested records 0.
    EXPECT_EQ((std::vector<std::string>{"0 major 1", "1 minor 1", "2 patch 1", "3 build 1"}),
              memberRows<Version>());
    EXPECT_EQ((std::vector<std::string>{"0 instanceName 4", "1 hostName 4"}),
              memberRows<CreatorInfo>());
    EXPECT_EQ((std::vector<std::string>{"0 uuid 1", "1 sid 1", "2 serialNumber 1", "3 tuid 1",
                                        "4 primarySerialNumber 1", "5 primaryTuid 1"}),
              memberRows<DesktopIdentity>());
    EXPECT_EQ((std::vector<std::string>{"0 asid 1", "1 asidSN 1"}), memberRows<ServerIdentity>());
    EXPECT_EQ((std::vector<std::string>{"0 hostName 4"}), memberRows<FanoutNodeIdentity>());
    // The spelling differs between the records: hostname here and in FeedClientIdentity, hostName
    // in FanoutNodeIdentity and CreatorInfo. These names also appear in the printed form, so
    // making them uniform would change the output.
    EXPECT_EQ((std::vector<std::string>{"0 hostname 4"}), memberRows<HostedIdentity>());
    EXPECT_EQ((std::vector<std::string>{"0 hostname 4"}), memberRows<FeedClientIdentity>());
    EXPECT_EQ((std::vector<std::string>{"0 U 1", "1 A 1", "2 P 1", "3 NU 4", "4 NA 4", "5 NS 4",
                                        "6 DA 4", "7 T 1"}),
              memberRows<UserIdentityData>());

    const char* const selections[] = {"desktopIdentity", "serverIdentity", "fanoutNodeIdentity",
                                      "hostedIdentity", "feedClientIdentity"};
    // Fatal, because the loop below runs over exactly five names and ids.
    ASSERT_EQ(5, ProductSpecific::NUM_SELECTIONS);
    for (int id = 0; id < 5; ++id) {
        const qvlink::api::SelectionInfo* info = ProductSpecific::lookupSelectionInfo(id);
        // Fatal as well, since the next line dereferences the pointer.
        ASSERT_NE(nullptr, info) << id;
        EXPECT_STREQ(selections[id], info->name());
    }
}

TEST(IdentityRecordsTest, LookupById)
{
    // A null d_name marks an id that must not be found.
    struct Case {
        const qvlink::api::AttributeInfo* d_info;
        const char* d_name;
    };
    // The refused ids sit just outside the valid range: for IdentificationOption, with members 0
    // to 11, they are 12 and -1.
    const Case cases[] = {
        {IdentificationOption::lookupAttributeInfo(0), "peerAddr"},
        {IdentificationOption::lookupAttributeInfo(6), "productSpecific"},
        {IdentificationOption::lookupAttributeInfo(11), "creator"},
        {IdentificationOption::lookupAttributeInfo(12), nullptr},
        {IdentificationOption::lookupAttributeInfo(-1), nullptr},
        {Version::lookupAttributeInfo(3), "build"},
        {Version::lookupAttributeInfo(4), nullptr},
        {CreatorInfo::lookupAttributeInfo(1), "hostName"},
        {DesktopIdentity::lookupAttributeInfo(5), "primaryTuid"},
        {ServerIdentity::lookupAttributeInfo(1), "asidSN"},
        {FanoutNodeIdentity::lookupAttributeInfo(0), "hostName"},
        {HostedIdentity::lookupAttributeInfo(1), nullptr},
        {FeedClientIdentity::lookupAttributeInfo(0), "hostname"},
        {UserIdentityData::lookupAttributeInfo(7), "T"},
        {UserIdentityData::lookupAttributeInfo(8), nullptr},
    };
    for (const Case& c : cases) {
        // These rows are settled first, because the checks below dereference d_info, which is
        // expected to be null here.
        if (!c.d_name) {
            EXPECT_EQ(nullptr, c.d_info);
            continue;
        }
        ASSERT_NE(nullptr, c.d_info) << c.d_name;
        EXPECT_STREQ(c.d_name, c.d_info->name());
    }
    EXPECT_EQ(nullptr, ProductSpecific::lookupSelectionInfo(5));

    // Member access by id answers -1 for an id that names no member.
    IdentificationOption option;
    // The visitor answers 7, which is neither the usual 0 nor the -1 for an unknown id, so the
    // first check proves that its result is passed through to the caller.
    auto visitor = [](auto&, const qvlink::api::AttributeInfo&) { return 7; };
    EXPECT_EQ(7, option.manipulateAttribute(visitor, 10));
    EXPECT_EQ(-1, option.manipulateAttribute(visitor, 12));
}

TEST(IdentityRecordsTest, DefaultIdentificationOptionPrint)
{
    // A new record is not all zeros: productType starts at -1, no product-specific alternative is
    // selected and the optional members are null.
    const IdentificationOption option;
    EXPECT_EQ("[\n"
              "    peerAddr = 0\n"
              "    peerPort = 0\n"
              "    firmNumber = 0\n"
              "    customerNumber = 0\n"
              "    meteringUserType = 0\n"
              "    productType = -1\n"
              "    productSpecific = [\n"
              "SELECTION UNDEFINED\n"
              "    ]\n"
              "    taskName = NULL\n"
              "    appVersion = NULL\n"
              "    reserved1 = 0\n"
              "    reserved2 = unknown\n"
              "    creator = NULL\n"
              "]\n",
              printed(option, 0, 4));
    // A negative third argument prints on one line. The line break after SELECTION UNDEFINED stays
    // even in this layout, and the closing bracket has no line break after it, unlike in the
    // multi-line form above.
    EXPECT_EQ("[ peerAddr = 0 peerPort = 0 firmNumber = 0 customerNumber = 0 "
              "meteringUserType = 0 productType = -1 productSpecific = [SELECTION UNDEFINED\n ] "
              "taskName = NULL appVersion = NULL reserved1 = 0 reserved2 = unknown "
              "creator = NULL ]",
              printed(option, 0, -1));
    EXPECT_EQ(IdentificationOption(), option);
}

// An identification with every member away from its default.
IdentificationOption filledOption(qvlink::foundation::Allocator* allocator = nullptr)
{
    // Members that allocate take their memory from this allocator; with the default null argument
    // the record chooses its own. The copy and reset tests pass a counting allocator to follow
    // that memory.
    IdentificationOption option(allocator);
    // The largest unsigned 32-bit value; printed through a signed type it would come out as -1.
    option.peerAddr() = 4294967295U;
    option.peerPort() = 65535;
    option.firmNumber() = 12;
    option.customerNumber() = -34;
    option.meteringUserType() = 5;
    option.productType() = 9;
    // Making the alternative selects it and returns a reference to the new value, which the lines
    // below fill in. primarySerialNumber is not set, so the printed form shows a null optional
    // beside primaryTuid, which is present.
    DesktopIdentity& desktop = option.productSpecific().makeDesktopIdentity();
    desktop.uuid() = 5;
    desktop.sid() = 6;
    desktop.serialNumber() = 7;
    desktop.tuid() = 8;
    desktop.primaryTuid().makeValue(-9);
    option.taskName().makeValue(qvlink::api::String("task one, with a name long enough to allocate"));
    // makeDefaultValue() turns a null member into a present one with default contents and returns
    // a reference to it, so the parts can be set in place.
    Version& version = option.appVersion().makeDefaultValue();
    version.major() = 3;
    version.minor() = 1;
    version.patch() = 4;
    version.build() = 15;
    // Above 2^31 - 1, so this also needs unsigned printing. The next member, reserved2, is not set
    // in this function and prints as unknown.
    option.reserved1() = 4000000000U;
    CreatorInfo& creator = option.creator().makeDefaultValue();
    creator.instanceName() = "instance name long enough to leave the string object";
    creator.hostName() = "host.example";
    return option;
}

TEST(IdentityRecordsTest, FilledIdentificationOptionPrint)
{
    const IdentificationOption option = filledOption();
    // The optional taskName is printed without quotes, while the plain strings inside creator have
    // them. The expected text fixes this difference.
    EXPECT_EQ("[ peerAddr = 4294967295 peerPort = 65535 firmNumber = 12 customerNumber = -34 "
              "meteringUserType = 5 productType = 9 productSpecific = [ desktopIdentity = [ "
              "uuid = 5 sid = 6 serialNumber = 7 tuid = 8 primarySerialNumber = NULL "
              "primaryTuid = -9 ] ] taskName = task one, with a name long enough to allocate "
              "appVersion = [ major = 3 minor = 1 patch = 4 build = 15 ] reserved1 = 4000000000 "
              "reserved2 = unknown creator = [ instanceName = \"instance name long enough to "
              "leave the string object\" hostName = \"host.example\" ] ]",
              printed(option, 0, -1));
    // Level 1 with 4 spaces for each level: the brackets are indented by 4 and the member by 8.
    // The lambda is called on the spot and only builds a record with one member set.
    EXPECT_EQ("    [\n"
              "        hostName = \"h\"\n"
              "    ]\n",
              printed(FanoutNodeIdentity([] {
                          FanoutNodeIdentity identity;
                          identity.hostName() = "h";
                          return identity;
                      }()),
                      1, 4));

    // The alternative is printed one level deeper under its selection name. asid was not touched
    // and shows its default 0.
    ProductSpecific server;
    server.makeServerIdentity().asidSN() = 77;
    EXPECT_EQ("[\n"
              "    serverIdentity = [\n"
              "        asid = 0\n"
              "        asidSN = 77\n"
              "    ]\n"
              "]\n",
              printed(server, 0, 4));
}

TEST(IdentityRecordsTest, ResetRestoresEveryDefault)
{
    // The option is still alive when the outstanding memory is checked at the end, so reset()
    // itself has to free the long texts. Clearing the strings but keeping their capacity would
    // fail.
    CountingAllocator allocator;
    IdentificationOption option = filledOption(&allocator);
    option.reset();
    EXPECT_EQ(IdentificationOption(), option);
    EXPECT_EQ(0U, option.peerAddr());
    EXPECT_EQ(-1, option.productType());
    EXPECT_EQ(-1, option.productSpecific().selectionId());
    EXPECT_TRUE(option.taskName().isNull());
    EXPECT_TRUE(option.appVersion().isNull());
    EXPECT_TRUE(option.creator().isNull());
    EXPECT_EQ(qvlink::api::IdentificationReserved::UNKNOWN, option.reserved2());
    // Compares the printed forms in addition to equality, so a member left over from before would
    // also show in the text.
    EXPECT_EQ(printed(IdentificationOption(), 0, 4), printed(option, 0, 4));
    // The texts of the optional members and of the alternative are gone.
    EXPECT_EQ(0U, allocator.outstanding());
}

// ---- product-specific selection ----

TEST(ProductSpecificTest, MakeSelectionById)
{
    struct Case {
        int d_initial;  // selection made before, -1 none
        int d_id;
        int d_result;
        int d_selected;
    };
    // Id -1 is a valid request that clears the selection and returns 0. Ids from 5 up and below -1
    // are refused with -1 and leave the earlier selection in place: from 1, asking for 5 keeps 1.
    const Case cases[] = {
        {-1, 0, 0, 0}, {-1, 4, 0, 4},  {2, 3, 0, 3},   {3, -1, 0, -1}, {-1, -1, 0, -1},
        {1, 5, -1, 1}, {-1, 5, -1, -1}, {4, -2, -1, 4}, {0, 100, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d_initial) + " -> " + std::to_string(c.d_id));
        ProductSpecific choice;
        // A d_initial of -1 goes through the same call, which accepts it and leaves the object
        // undefined.
        ASSERT_EQ(0, choice.makeSelection(c.d_initial));
        EXPECT_EQ(c.d_result, choice.makeSelection(c.d_id));
        EXPECT_EQ(c.d_selected, choice.selectionId());
    }
}

TEST(ProductSpecificTest, RefusedIdKeepsTheAlternativeAndItsValue)
{
    ProductSpecific choice;
    // The value is set so that the test can tell a selection left alone from one that was
    // destroyed and made again: the second would have an empty hostName.
    choice.makeFanoutNodeIdentity().hostName() = "node-7";
    EXPECT_EQ(-1, choice.makeSelection(5));
    ASSERT_TRUE(choice.isFanoutNodeIdentityValue());
    EXPECT_EQ("node-7", choice.fanoutNodeIdentity().hostName());

    EXPECT_EQ(0, choice.makeSelection(-1));
    EXPECT_TRUE(choice.isUndefinedValue());
}

TEST(ProductSpecificTest, SwitchingStartsEmptyAndReselectingResets)
{
    ProductSpecific choice;
    // Long enough to need allocated memory, so the switch really has a value to destroy before the
    // next alternative takes its place.
    choice.makeFanoutNodeIdentity().hostName() = "a fan-out host name longer than fifteen";
    ASSERT_EQ(0, choice.makeSelection(ProductSpecific::SELECTION_ID_HOSTED_IDENTITY));
    ASSERT_TRUE(choice.isHostedIdentityValue());
    EXPECT_EQ("", choice.hostedIdentity().hostname());

    choice.hostedIdentity().hostname() = "h1";
    // Selecting the id that is already held is not a no-op: the value goes back to its default and
    // "h1" is lost. Code that wants to keep the value must check the selection first.
    ASSERT_EQ(0, choice.makeSelection(ProductSpecific::SELECTION_ID_HOSTED_IDENTITY));
    EXPECT_EQ("", choice.hostedIdentity().hostname());

    DesktopIdentity& desktop = choice.makeDesktopIdentity();
    // Sets one optional and one plain member, so the comparison below catches a reset that reaches
    // only one of the two kinds.
    desktop.primarySerialNumber().makeValue(3);
    desktop.uuid() = 4;
    ASSERT_EQ(0, choice.makeSelection(ProductSpecific::SELECTION_ID_DESKTOP_IDENTITY));
    EXPECT_EQ(DesktopIdentity(), choice.desktopIdentity());
}

TEST(ProductSpecificTest, SettersSelectAndAssign)
{
    ProductSpecific choice;
    FeedClientIdentity feed;
    feed.hostname() = "feed-1";
    choice.makeFeedClientIdentity(feed);
    ASSERT_TRUE(choice.isFeedClientIdentityValue());
    EXPECT_EQ("feed-1", choice.feedClientIdentity().hostname());

    // Assigning to the held alternative keeps the selection.
    feed.hostname() = "feed-2";
    FeedClientIdentity& held = choice.feedClientIdentity();
    // The same address shows that the held value is assigned in place, so a reference taken
    // earlier stays usable. This holds only while the selection is the same; the switch to
    // ServerIdentity further down ends the life of this object.
    EXPECT_EQ(&held, &choice.makeFeedClientIdentity(feed));
    EXPECT_EQ("feed-2", held.hostname());

    ServerIdentity server;
    server.asid() = 1;
    choice.makeServerIdentity(server);
    ASSERT_TRUE(choice.isServerIdentityValue());
    EXPECT_EQ(1, choice.serverIdentity().asid());
}

TEST(ProductSpecificTest, AssignmentTakesTheSourceSelection)
{
    CountingAllocator allocator;
    {
        // Only the target uses the counting allocator. The sources are built without it, so memory
        // taken over from them would show up as foreign.
        ProductSpecific target(&allocator);
        target.makeHostedIdentity().hostname() = "target host name, long enough to allocate";

        ProductSpecific sameKind;
        sameKind.makeHostedIdentity().hostname() = "source host name, long enough to allocate";
        // Both sides hold the same alternative, and the text is long enough to need memory of the
        // target's own.
        target = sameKind;
        ASSERT_TRUE(target.isHostedIdentityValue());
        EXPECT_EQ(sameKind.hostedIdentity().hostname(), target.hostedIdentity().hostname());

        ProductSpecific otherKind;
        otherKind.makeServerIdentity().asid() = 42;
        // Here the alternatives differ: the held text has to be destroyed before the target takes
        // over the server identity.
        target = otherKind;
        ASSERT_TRUE(target.isServerIdentityValue());
        EXPECT_EQ(42, target.serverIdentity().asid());

        // An undefined source is copied as such and clears the target's selection.
        target = ProductSpecific();
        EXPECT_TRUE(target.isUndefinedValue());

        target.makeFanoutNodeIdentity().hostName() = "the fan-out node that keeps its text";
        const ProductSpecific& self = target;
        // Assigns the object to itself through a const reference. An assignment that cleared the
        // target before reading the source would lose the text here.
        target = self;
        EXPECT_EQ("the fan-out node that keeps its text", target.fanoutNodeIdentity().hostName());
        // The target kept its allocator through every change.
        EXPECT_TRUE(api_test::findForeignMemory(target, allocator).empty());
    }
    // Checked after the scope, once the target is destroyed, because until then it still holds the
    // text of its last alternative.
    EXPECT_EQ(0U, allocator.outstanding());
}

// ---- copies ----

TEST(IdentityRecordsTest, CopiesHaveTheirOwnTextsOnTheGivenAllocator)
{
    CountingAllocator first;
    CountingAllocator second;
    {
        const IdentificationOption original = filledOption(&first);
        // filledOption() returns by value, so this also confirms that the texts are still on the
        // allocator it was given.
        EXPECT_TRUE(api_test::findForeignMemory(original, first).empty());

        IdentificationOption copy(original, &second);
        EXPECT_EQ(original, copy);
        const std::vector<std::string> foreign = api_test::findForeignMemory(copy, second);
        // front() is safe to write here because the message is evaluated only when the check
        // fails, and then the list is not empty.
        EXPECT_TRUE(foreign.empty()) << foreign.front();

        // Replaces, clears and shortens texts in the copy; if any storage were shared, the
        // comparisons with the original below would show it.
        copy.creator().value().instanceName() = "changed in the copy";
        copy.creator().value().hostName().clear();
        copy.taskName().value() = "changed";
        EXPECT_EQ("instance name long enough to leave the string object",
                  original.creator().value().instanceName());
        EXPECT_EQ("host.example", original.creator().value().hostName());
        EXPECT_EQ("task one, with a name long enough to allocate", original.taskName().value());

        // Assigning an absent creator over a present one makes it absent.
        IdentificationOption withoutCreator(original);
        withoutCreator.creator().reset();
        // The source was built without an allocator argument. The copy takes its value but must
        // stay on the second allocator, which the check below confirms.
        copy = withoutCreator;
        EXPECT_TRUE(copy.creator().isNull());
        EXPECT_EQ(withoutCreator, copy);
        EXPECT_TRUE(api_test::findForeignMemory(copy, second).empty());

        const IdentificationOption& self = copy;
        // Self-assignment once more, this time on a whole record with nested optionals and an
        // absent creator.
        copy = self;
        EXPECT_EQ(withoutCreator, copy);
    }
    // Both records are gone by now, so each allocator must have got back everything it gave out.
    EXPECT_EQ(0U, first.outstanding());
    EXPECT_EQ(0U, second.outstanding());
}

// ---- UserIdentityData ----

TEST(UserIdentityDataTest, DefaultsAndPrint)
{
    const UserIdentityData data;
    EXPECT_EQ(0U, data.u());
    EXPECT_EQ(0U, data.a());
    // Two defaults are not zero: p starts at -1 and t at 2147483647, the largest signed 32-bit
    // value. Zero-filling the record would therefore not give a default one.
    EXPECT_EQ(-1, data.p());
    EXPECT_TRUE(data.nu().isNull());
    EXPECT_TRUE(data.na().isNull());
    EXPECT_TRUE(data.ns().isNull());
    EXPECT_TRUE(data.da().isNull());
    EXPECT_EQ(2147483647, data.t());
    // The print layout writes each name with its first letter in lower case.
    EXPECT_EQ("[ u = 0 a = 0 p = -1 nU = NULL nA = NULL nS = NULL dA = NULL t = 2147483647 ]",
              printed(data, 0, -1));
}

TEST(UserIdentityDataTest, CopyAssignAndReset)
{
    CountingAllocator allocator;
    {
        UserIdentityData data;
        data.u() = 4294967295U;
        data.a() = 17;
        // Zero is a real change for this member, whose default is -1.
        data.p() = 0;
        // Two of the four optional texts are set and two stay null, so both forms appear in the
        // printed line. This one is long enough to allocate, the other is short.
        data.nu().makeValue(qvlink::api::String("user name, long enough to allocate memory"));
        data.da().makeValue(qvlink::api::String("DA"));
        data.t() = 3;
        EXPECT_EQ("[ u = 4294967295 a = 17 p = 0 nU = user name, long enough to allocate memory "
                  "nA = NULL nS = NULL dA = DA t = 3 ]",
                  printed(data, 0, -1));

        UserIdentityData copy(data, &allocator);
        EXPECT_EQ(data, copy);
        EXPECT_TRUE(api_test::findForeignMemory(copy, allocator).empty());

        // Assignment has to bring the texts over to the target's allocator, just as the copy
        // constructor above does with the one it is given.
        UserIdentityData assigned(&allocator);
        assigned = data;
        EXPECT_EQ(data, assigned);
        assigned.reset();
        EXPECT_EQ(UserIdentityData(), assigned);
        copy.reset();
    }
    // Both objects were reset and then destroyed, so this catches a text that was never freed.
    EXPECT_EQ(0U, allocator.outstanding());
}

}  // namespace
