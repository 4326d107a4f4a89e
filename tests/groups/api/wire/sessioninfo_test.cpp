// The session information record: initial values, features, copies and the
// one-line print.

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/sessioninfo.h"
#include "testing/countingallocator.h"

namespace {

using qvlink::api::SessionInfo;
using qvlink::foundation::IPv4Address;
using testing_support::CountingAllocator;

// Checks the session record in memory: its starting state, the wording and order of its one-line
// print, its map of features, and copies made on other allocators. printed and featureList turn a
// record into plain values that can be compared, and fill gives the print and copy tests the same
// well-filled record. The copy test runs its records inside a block, so that both allocators can
// be asked afterwards whether everything came back.
std::string printed(const SessionInfo& info)
{
    std::ostringstream out;
    // Comparing addresses shows that print returns the very stream it was given, so that calls can
    // be chained.
    EXPECT_EQ(&out, &info.print(out));
    return out.str();
}

// The features as sorted (name, value) pairs.
std::vector<std::pair<std::string, std::string>> featureList(const SessionInfo& info)
{
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& [name, value] : info.features()) {
        list.emplace_back(std::string(name), std::string(value));
    }
    // The map is hashed and promises no order among its entries. Pairs sort by name and then by
    // value, so two maps with the same entries give equal lists even when a name is repeated.
    std::sort(list.begin(), list.end());
    return list;
}

TEST(SessionInfoTest, InitialValuesAndTheirPrint)
{
    const SessionInfo info;
    EXPECT_EQ("e_NONE", info.compressionUsedName());
    EXPECT_EQ(0, info.compressionUsed());
    EXPECT_TRUE(info.features().empty());
    // Buckets times load factor is the number of entries the map can hold before it has to rehash,
    // so a new record has room for 100 features.
    EXPECT_GE(info.features().bucket_count() * info.features().max_load_factor(), 100.0f);
    EXPECT_TRUE(info.reportedPeerAddress().isNull());
    EXPECT_TRUE(info.reportedHostName().isNull());
    EXPECT_TRUE(info.reportedTaskName().isNull());
    // -1 means that no alternative of the choice is selected; fill selects one.
    EXPECT_EQ(-1, info.identification().productSpecific().selectionId());
    EXPECT_FALSE(info.isSdk());
    EXPECT_FALSE(info.instanceHandleNotification());
    EXPECT_EQ(0, info.authorizationState());
    // The reported address, host and task, the identification, the cipher and the two lists of
    // compression schemes have no label here at all, while an empty UserAgentInfo keeps its label
    // and leaves two blanks. The double blank after Alive Interval belongs to the form and stays
    // with other values.
    EXPECT_EQ("Application Version = 0.0.0.0 Protocol Version = 0.0.0.0 Alive Interval =  0 "
              "ASID = 0 Serial Number = 0 Product Type = 0 Connection Type = 0 SID = 0 "
              "SID Type = 0 Cust Number = 0 Firm Number = 0 Sales Region = 0 IsJQA = No "
              "AuthorizationId = 0 Local Address = 0.0.0.0:0 Peer Address = 0.0.0.0:0 Pid = 0 "
              "UserAgentInfo =  instanceHandleSize = 0 instanceHandleNotification = 0 "
              "authorizationState = 0 compressionUsed = e_NONE isSDK = 0",
              printed(info));
}

// A record with every printed member away from its initial value.
void fill(SessionInfo* info)
{
    info->applicationVersion() = {3, 2, 1, 255};
    info->protocolVersion() = {1, 6, 0, 0};
    info->aliveInterval() = 30;
    // The largest 32-bit unsigned value; passing through a signed int on the way to the print
    // would turn it into -1. authorizationId does the same below for 64 bits.
    info->asid() = 4294967295U;
    info->serialNumber() = 2;
    info->productType() = 11;
    info->connectionType() = 4;
    info->sid() = 5;
    info->sidType() = 6;
    info->customerNumber() = 7;
    info->firmNumber() = 8;
    info->salesRegion() = 9;
    info->isJqa() = 1;
    info->authorizationId() = 18446744073709551615ULL;
    info->localAddress() = IPv4Address("10.0.0.1", 50000);
    info->peerAddress() = IPv4Address("192.168.1.20", 8194);
    info->reportedPeerAddress().makeValue(IPv4Address("10.1.2.3", 8196));
    info->reportedHostName().makeValue(qvlink::api::String("server-host"));
    info->reportedTaskName().makeValue(qvlink::api::String("task7"));
    info->processId() = 4321;
    info->userAgentInfo() = "agent text";
    // Selects an alternative and sets a member of it in one step. This is the only change made to
    // the identification, and it is enough to bring the whole Identification part into the print.
    info->identification().productSpecific().makeServerIdentity().asid() = 12;
    info->addFeature("QUENDO_SUPPORTED", "1");
    info->instanceHandle().assign({1, 2, 3});
    info->instanceHandleNotification() = true;
    info->setAuthorizationState(2);
    info->negotiatedCipher() = "TLS_AES_256_GCM_SHA384";
    info->compressionSchemesAsked() = 0xB;  // codes 0, 1 and 3
    info->compressionSchemesGranted() = 0x80000012U;  // codes 1, 4 and 31
    info->compressionUsed() = 1;
    // The code and its name are set one by one, and the print shows the name.
    info->compressionUsedName() = "e_ZLIB";
    info->isSdk() = true;
}

TEST(SessionInfoTest, PrintWithEveryOptionalPart)
{
    SessionInfo info;
    fill(&info);
    // The scheme masks print one word for each set bit, from the lowest up. 0xB gives the names of
    // codes 0, 1 and 3; in 0x80000012 codes 4 and 31 have no name and each print as UNKNOWN, so
    // the number of schemes can still be read.
    EXPECT_EQ("Application Version = 3.2.1.255 Protocol Version = 1.6.0.0 Alive Interval =  30 "
              "ASID = 4294967295 Serial Number = 2 Product Type = 11 Connection Type = 4 "
              "SID = 5 SID Type = 6 Cust Number = 7 Firm Number = 8 Sales Region = 9 "
              "IsJQA = Yes AuthorizationId = 18446744073709551615 "
              "Local Address = 10.0.0.1:50000 Peer Address = 192.168.1.20:8194 "
              "Reported Peer Address = 10.1.2.3:8196 Reported Hostname = server-host "
              "Reported Taskname = task7 Pid = 4321 UserAgentInfo = agent text "
              "Identification = [ peerAddr = 0 peerPort = 0 firmNumber = 0 customerNumber = 0 "
              "meteringUserType = 0 productType = -1 productSpecific = [ serverIdentity = [ "
              "asid = 12 asidSN = 0 ] ] taskName = NULL appVersion = NULL reserved1 = 0 "
              "reserved2 = unknown creator = NULL ] "
              "QUENDO_SUPPORTED = 1 instanceHandleSize = 3 instanceHandleNotification = 1 "
              "authorizationState = 2 negotiatedCipher = TLS_AES_256_GCM_SHA384 "
              "compressionSchemesAsked = [ e_NONE e_ZLIB e_LZ4 ] "
              "compressionSchemesGranted = [ e_ZLIB UNKNOWN UNKNOWN ] "
              "compressionUsed = e_ZLIB isSDK = 1",
              printed(info));
}

TEST(SessionInfoTest, EveryFeatureIsPrintedAfterTheIdentification)
{
    SessionInfo info;
    info.addFeature("A", "1");
    info.addFeature("B", "two words");
    const std::string text = printed(info);
    // pid holds the place of the UserAgentInfo label, the last fixed part before the features, as
    // this record prints no identification.
    const std::size_t pid = text.find(" UserAgentInfo = ");
    const std::size_t a = text.find(" A = 1 ");
    const std::size_t b = text.find(" B = two words ");
    const std::size_t handle = text.find(" instanceHandleSize = ");
    // find returns the largest size_t when it finds nothing, which would pass the "pid before a"
    // check below, so a missing feature has to stop the test here.
    ASSERT_NE(std::string::npos, a);
    ASSERT_NE(std::string::npos, b);
    EXPECT_LT(pid, a);
    EXPECT_LT(pid, b);
    EXPECT_LT(a, handle);
    EXPECT_LT(b, handle);
}

TEST(SessionInfoTest, FeaturesKeepRepeatedNamesAndLookUpByExactName)
{
    SessionInfo info;
    info.addFeature("CLUSTER_INSTANCE_ID", "17");
    info.addFeature("CLUSTER_INSTANCE_ID", "18");
    info.addFeature("Cluster_Instance_Id", "lower");
    // The two spellings are separate keys: three entries in all, two of them under the upper-case
    // name, and none under the all lower-case name looked up below.
    EXPECT_EQ(3U, info.features().size());
    EXPECT_EQ(2U, info.features().count(std::string_view("CLUSTER_INSTANCE_ID")));
    const auto range = info.features().equal_range(std::string_view("CLUSTER_INSTANCE_ID"));
    std::vector<std::string> values;
    for (auto it = range.first; it != range.second; ++it) {
        values.emplace_back(it->second);
    }
    // Entries with the same name come in no promised order, so the values are sorted before they
    // are compared.
    std::sort(values.begin(), values.end());
    EXPECT_EQ((std::vector<std::string>{"17", "18"}), values);
    EXPECT_EQ(info.features().end(), info.features().find(std::string_view("cluster_instance_id")));
    ASSERT_NE(info.features().end(), info.features().find(std::string_view("Cluster_Instance_Id")));
}

TEST(SessionInfoTest, CopiesAreMemberWiseOnTheirOwnAllocator)
{
    // Both allocators stand outside the block, so all records are gone when the outstanding blocks
    // are counted at the end.
    CountingAllocator first;
    CountingAllocator second;
    {
        SessionInfo original(&first);
        fill(&original);
        // A short text can live inside the string object itself and take no memory, so only a long
        // one shows which allocator is used.
        original.rawFeatureText() = "the raw feature text, long enough to allocate";
        original.extraText() = "an extra text, long enough to allocate memory";
        original.extraValue() = 99;
        const std::size_t firstBlocks = first.outstanding();

        const SessionInfo copy(original, &second);
        // Copying onto the second allocator must leave the first one's count of held blocks as it
        // was.
        EXPECT_EQ(firstBlocks, first.outstanding());
        EXPECT_EQ(printed(original), printed(copy));
        EXPECT_EQ(featureList(original), featureList(copy));
        EXPECT_EQ(original.rawFeatureText(), copy.rawFeatureText());
        EXPECT_EQ(original.extraText(), copy.extraText());
        EXPECT_EQ(99U, copy.extraValue());
        EXPECT_EQ(&second, copy.allocator());
        for (const auto& [name, value] : copy.features()) {
            // The record's allocator has to reach each string in the map as well, not just the
            // map's own nodes.
            EXPECT_EQ(&second, name.get_allocator().allocator());
            EXPECT_EQ(&second, value.get_allocator().allocator());
        }
        EXPECT_EQ(&second, copy.reportedHostName().value().get_allocator().allocator());

        // (One feature each, so that the prints do not depend on the map's
        // iteration order.)
        SessionInfo assigned(&second);
        // Assignment has to replace the features. If it merged them, this entry would turn up in
        // the comparison of the lists.
        assigned.addFeature("AN OLD ENTRY THAT GOES AWAY", "old value");
        assigned = original;
        EXPECT_EQ(printed(original), printed(assigned));
        EXPECT_EQ(featureList(original), featureList(assigned));
        // The target keeps the allocator it was made with and does not take over that of the
        // source.
        EXPECT_EQ(&second, assigned.allocator());
        for (const auto& [name, value] : assigned.features()) {
            EXPECT_EQ(&second, name.get_allocator().allocator());
        }

        // Going through a reference avoids the compiler warning for a plain self-assignment. An
        // assignment that cleared its target before reading the source would lose the features
        // here.
        const SessionInfo& self = assigned;
        assigned = self;
        EXPECT_EQ(printed(original), printed(assigned));
    }
    EXPECT_EQ(0U, first.outstanding());
    EXPECT_EQ(0U, second.outstanding());
}

}  // namespace
