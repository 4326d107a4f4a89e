/*
 * Exercises message and request objects through their public calls, checking printed text,
 * correlation id storage, ownership of the element tree and the outcome of request initialisation.
 * Small builders supply the inputs: a filled tree, ids whose copies and releases are counted, and
 * a service with three operations. Counting allocators and the shared manager counters turn memory
 * and lifetime behaviour into numbers that are compared before and after an object's scope.
 * Messages come from createMessageImpl in each case, while requests are built directly and need
 * init() before they have any elements.
 */
#include "src/elements/messageimpl.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/servicedefinition.h"
#include "src/elements/fieldimpl.h"
#include "src/requests/requestimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/services/serviceimpl.h"
#include "testing/countingallocator.h"
#include "testing/elementtrees.h"

namespace qvlink::messageImplTest {
namespace {

using testing_support::CountingAllocator;
using testing_support::ElementSchema;

std::string printedId(const CorrelationId& id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

std::string header(const MessageImpl& message, int level = 0, int spacesPerLevel = 4)
{
    std::ostringstream text;
    message.printHeader(text, level, spacesPerLevel);
    return text.str();
}

// A root "Quote" { text, arr[] of INT32 } with text = "abc" and arr = 1, 2.
std::shared_ptr<FieldImpl> quoteRoot()
{
    // The checks in this helper are EXPECT_* because the ASSERT_* macros return without a value
    // and so can't be used in a function that returns one.
    auto schema = std::make_shared<ElementSchema>();
    auto* type = schema->complex(
        "Quote", {{"text", schema->simple(DataType::STRING)},
                  {"arr", schema->simple(DataType::INT32), true}});
    auto root = testing_support::makeRoot(schema, schema->root("Quote", type));
    FieldImpl* child = nullptr;
    EXPECT_EQ(0, root->getElement(&child, Name("text")));
    EXPECT_EQ(0, child->setValueString("abc", 0));
    EXPECT_EQ(0, root->getElement(&child, Name("arr")));
    // k_APPEND adds a value at the end on each call, so the order of these two calls gives the "1,
    // 2" that the header test expects.
    EXPECT_EQ(0, child->setValueInt32(1, FieldImpl::k_APPEND));
    EXPECT_EQ(0, child->setValueInt32(2, FieldImpl::k_APPEND));
    return root;
}

// Counts the copies and releases its manager makes of POINTER ids.
struct ManagerCounts {
    // Static because the manager is a plain function pointer and can't carry state of its own. The
    // counts run on across tests and are not reset, so each test takes a baseline and compares
    // differences. They must be atomic only if ids are handled on several threads.
    static std::atomic<int> s_copies;
    static std::atomic<int> s_releases;

    // Any operation other than k_MANAGER_COPY is counted as a release.
    static int manage(ManagedPtr*, const ManagedPtr*, int operation)
    {
        (operation == CorrelationId::k_MANAGER_COPY ? s_copies : s_releases)++;
        return 0;
    }
};
std::atomic<int> ManagerCounts::s_copies{0};
std::atomic<int> ManagerCounts::s_releases{0};

// Builds ids with the distinct values 1 to count. Filling the vector can itself copy and release
// ids as it grows, so callers must read the counters after this returns.
std::vector<CorrelationId> managedIds(int count)
{
    std::vector<CorrelationId> ids;
    for (int i = 0; i < count; ++i) {
        ManagedPtr pointer{};
        pointer.pointer.bits = std::uint64_t(i + 1);
        pointer.manager.function = &ManagerCounts::manage;
        ids.emplace_back(pointer);
    }
    return ids;
}

// ---------------------------------------------------------------------------
// Header print

TEST(MessageImplTest, HeaderByNumberOfIdsThenTheElementTree)
{
    const RequestGuid guid;
    const std::string guidText(guid.text());

    // No ids and no root: the three header lines only.
    EXPECT_EQ("CID:\nFragmentType: \nRequestId: " + guidText + "\n",
              header(*createMessageImpl(guid)));
    // Without a guid the RequestId line is still printed, with nothing after the blank.
    EXPECT_EQ("CID:\nFragmentType: \nRequestId: \n", header(*createMessageImpl(std::nullopt)));

    // One id, then the tree at the same level and spaces per level.
    const CorrelationId one(std::uint64_t(5));
    // With level 1 and 2 spaces per level, the header lines and "Quote" are indented by 1 * 2 = 2
    // spaces, the members by 4 and the array values by 6.
    auto single = createMessageImpl(quoteRoot(), one);
    EXPECT_EQ("  CID: {" + printedId(one) +
                  "}\n  FragmentType: \n  RequestId: \n"
                  "  Quote = {\n    text = \"abc\"\n    arr[] = {\n      1, 2\n    }\n  }\n",
              header(*single, 1, 2));

    // Several ids: numbered, each followed by a blank, one line end.
    const std::vector<CorrelationId> three = {CorrelationId(std::uint64_t(7)),
                                              makeAutogenCorrelationId(),
                                              CorrelationId(std::uint64_t(9), 3)};
    // The ids are passed as a pointer range whose end is one past the last id. With more than one
    // id the numbering starts at 0, and the blank after the last id stays in front of the line
    // end.
    auto several = createMessageImpl(nullptr, three.data(), three.data() + three.size());
    EXPECT_EQ("CID: 0 {" + printedId(three[0]) + "} CID: 1 {" + printedId(three[1]) +
                  "} CID: 2 {" + printedId(three[2]) + "} \nFragmentType: \nRequestId: \n",
              header(*several));
}

TEST(MessageImplTest, FragmentTypeNames)
{
    struct Row {
        std::uint8_t d_type;
        const char* d_name;
    };
    // Types 2 and 4 print the same name, and 0 prints an empty one, so the printed text alone does
    // not identify the type.
    const Row rows[] = {{0, ""},
                        {1, "FRAGMENT_START"},
                        {2, "FRAGMENT_INTERMEDIATE"},
                        {3, "FRAGMENT_END"},
                        {4, "FRAGMENT_INTERMEDIATE"}};
    // The failure message casts the type to int, since a std::uint8_t would be streamed as a
    // character.
    for (const Row& row : rows) {
        auto message = createMessageImpl(std::nullopt);
        message->setFragmentType(row.d_type);
        EXPECT_EQ(std::string("CID:\nFragmentType: ") + row.d_name + "\nRequestId: \n",
                  header(*message))
            << int(row.d_type);
    }
}

// ---------------------------------------------------------------------------
// Correlation ids

TEST(MessageImplTest, ThirtyTwoIdsStayInsideThirtyThreeGetHeapStorageOfExactlyThatSize)
{
    // The two counts sit on either side of the inline capacity: 32 ids must cause no allocation,
    // while 33 must cause a single one.
    for (const int count : {32, 33}) {
        SCOPED_TRACE(count);
        CountingAllocator allocator;
        const std::vector<CorrelationId> ids = managedIds(count);
        // Read after managedIds() so that copies made while building the vector are left out of
        // the difference.
        const int copiesBefore = ManagerCounts::s_copies;
        const int releasesBefore = ManagerCounts::s_releases;
        {
            auto message = createMessageImpl(nullptr, ids.data(), ids.data() + ids.size(),
                                             std::nullopt, std::nullopt, &allocator);
            // Each stored id is a copy made through its manager.
            EXPECT_EQ(copiesBefore + count, ManagerCounts::s_copies);
            ASSERT_EQ(std::size_t(count), message->numCorrelationIds());
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(ids[std::size_t(i)], message->correlationId(std::size_t(i))) << i;
            }
            // An index equal to the count is one past the last id and yields a default id rather
            // than an error.
            EXPECT_EQ(CorrelationId(), message->correlationId(std::size_t(count)));
            if (count == 32) {
                EXPECT_EQ(nullptr, message->correlationIdAllocator());
                EXPECT_EQ(0u, allocator.allocations());
            }
            else {
                EXPECT_EQ(&allocator, message->correlationIdAllocator());
                // Comparing the whole list of requests proves there was one allocation of exactly
                // 33 ids, with no spare room and no growing in steps.
                EXPECT_EQ(std::vector<std::uint64_t>{33 * sizeof(CorrelationId)},
                          allocator.requests());
            }
        }
        // Every copy released once, the heap storage given back.
        EXPECT_EQ(ManagerCounts::s_copies - copiesBefore, ManagerCounts::s_releases - releasesBefore);
        EXPECT_EQ(0u, allocator.outstanding());
    }
}

TEST(MessageImplTest, SetCorrelationIdLeavesExactlyTheNewId)
{
    // 5 ids are held inside the message and 33 on the heap, so replacement is checked for both
    // kinds of storage.
    for (const int count : {5, 33}) {
        SCOPED_TRACE(count);
        CountingAllocator allocator;
        const std::vector<CorrelationId> ids = managedIds(count);
        const int releasesBefore = ManagerCounts::s_releases;
        auto message = createMessageImpl(nullptr, ids.data(), ids.data() + ids.size(),
                                         std::nullopt, std::nullopt, &allocator);
        const CorrelationId replacement(std::uint64_t(99));
        message->setCorrelationId(replacement);
        // All the old ids must be released by the call itself, not later with the message. The
        // replacement is an integer id and the source vector is still alive, so neither adds to
        // the difference.
        EXPECT_EQ(releasesBefore + count, ManagerCounts::s_releases);
        ASSERT_EQ(1u, message->numCorrelationIds());
        EXPECT_EQ(replacement, message->correlationId());
        EXPECT_EQ("CID: {" + printedId(replacement) + "}\nFragmentType: \nRequestId: \n",
                  header(*message));
        // The message must be gone before the allocator is checked, so the test accepts heap
        // storage being given back either on replacement or on destruction.
        message.reset();
        EXPECT_EQ(0u, allocator.outstanding());
    }
}

// ---------------------------------------------------------------------------
// Construction and records

TEST(MessageImplTest, ConstructionDefaultsAndTheRootsViews)
{
    const RequestGuid guid;
    auto root = quoteRoot();
    auto message = createMessageImpl(root, CorrelationId(std::uint64_t(1)), 12345, guid);
    EXPECT_EQ(root, message->elements());
    EXPECT_EQ(root, message->fieldImpl());
    EXPECT_EQ("Quote", message->messageType().view());
    EXPECT_EQ(std::string(guid.text()), message->requestId());
    EXPECT_EQ(std::optional<qvlink_TimePoint>(12345), message->timeReceived());
    EXPECT_EQ(-1, message->topicId());
    EXPECT_EQ(0, message->fragmentType());
    EXPECT_FALSE(message->isRecap());
    EXPECT_FALSE(message->isSolicited());
    EXPECT_FALSE(message->userCredentials());
    EXPECT_EQ(nullptr, message->topicString());
    EXPECT_EQ(nullptr, message->privateData());
    EXPECT_EQ(nullptr, message->service());

    // The message keeps its tree alive.
    const IElement* elements = root.get();
    root.reset();
    // With the local reference dropped, the use count must read 2 here, and 2 - 1 = 1. A further
    // owner of the tree would make this fail.
    EXPECT_EQ(1, message->fieldImpl().use_count() - 1);  // elements() and fieldImpl()
    EXPECT_EQ(elements, message->elements().get());

    auto bare = createMessageImpl(std::nullopt);
    EXPECT_EQ(nullptr, bare->elements());
    EXPECT_EQ(nullptr, bare->fieldImpl());
    EXPECT_TRUE(bare->messageType().isNull());
    EXPECT_EQ(0u, bare->numCorrelationIds());
    EXPECT_EQ("", bare->requestId());
}

TEST(MessageImplTest, MessagesFromThePoolOnManyThreads)
{
    // Made and released concurrently; the pool is built once by whichever
    // thread comes first.
    std::vector<std::thread> threads;
    // Workers only count mismatches, and the main thread does the one check after they have
    // finished.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The counter is shared by reference, but t is copied because the loop changes it while
        // earlier threads are running.
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 500; ++i) {
                // Values don't overlap between threads: thread 3, for example, uses 3000 to 3499.
                // A message shared by two threads by mistake could therefore show up as a foreign
                // id.
                auto message = createMessageImpl(nullptr, CorrelationId(std::uint64_t(t * 1000 + i)));
                if (message->correlationId().asInteger() != std::uint64_t(t * 1000 + i)) {
                    ++wrong;
                }
            }
        });
    }
    // Joining must come before the counter is read and before the vector is destroyed, since
    // destroying a joinable std::thread ends the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

// ---------------------------------------------------------------------------
// Requests

// A service whose dictionary holds "RqGet" { ticker, fields[] } and
// "RqChoose" (a choice of "byName" and "byId"), with the operations "Get"
// (the whole RqGet), "Pick" (RqChoose with the selection "byId") and
// "Route" (known only for routing).
std::shared_ptr<ServiceImpl> requestService()
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto makeType = [&](int datatype, const char* name) {
        auto type = std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0);
        EXPECT_EQ(0, dictionary->insert(Name(name), type));
        return type;
    };
    auto text = makeType(DataType::STRING, "RqText");
    auto get = makeType(DataType::SEQUENCE, "RqGet");
    auto choose = makeType(DataType::CHOICE, "RqChoose");
    struct Member {
        SchemaTypeDefImpl* d_type;
        const char* d_name;
        std::uint64_t d_maxValues;
    };
    // Ids run on across both types while numElements() starts again for each: ticker gets 1 and 0,
    // fields 2 and 1, byName 3 and 0, byId 4 and 1.
    int id = 1;
    for (const Member& member : {Member{get.get(), "ticker", 1}, Member{get.get(), "fields", 5},
                                 Member{choose.get(), "byName", 1},
                                 Member{choose.get(), "byId", 1}}) {
        std::string error;
        EXPECT_EQ(0, member.d_type->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(
                             Name(member.d_name), id++, member.d_type->numElements(), text.get(),
                             "", 1, member.d_maxValues, 0, false, nullptr, nullptr),
                         &error))
            << error;
    }
    auto service = std::make_shared<ServiceImpl>("//test/requests", "", VersionNumber(),
                                                 dictionary, Name(), 1);
    api::servicedef::Operation operation;
    operation.name() = "Get";
    EXPECT_EQ(0, service->addOperation(operation, 0, false, "")->setRequestDefinition("RqGet", ""));
    operation.name() = "Pick";
    // The second argument names the alternative to select; "Get" passes an empty one and so has no
    // selection.
    EXPECT_EQ(0,
              service->addOperation(operation, 0, false, "")->setRequestDefinition("RqChoose", "byId"));
    // No request definition is set for this operation, and init() on it is expected to fail.
    service->addOperation("Route", 1);
    return service;
}

TEST(RequestImplTest, InitFindsTheOperationAndTheElementToFill)
{
    const auto service = requestService();
    CountingAllocator allocator;

    // Unknown operation, and one known only for routing: -1, nothing made.
    for (const char* name : {"Missing", "get", "Route"}) {
        // "get" differs from the known "Get" only in case, which pins the lookup as
        // case-sensitive.
        RequestImpl request(service, name, std::nullopt, &allocator);
        EXPECT_EQ(-1, request.init()) << name;
        EXPECT_EQ(nullptr, request.operation()) << name;
        EXPECT_EQ(nullptr, request.elements()) << name;
        EXPECT_EQ(nullptr, request.requestElement()) << name;
    }
    // A failed init() must give up before allocating, so even a root made and then freed would be
    // caught here.
    EXPECT_EQ(0u, allocator.allocations());

    {
        // No selection: the root itself is filled.
        RequestImpl request(service, "Get", std::nullopt, &allocator);
        // Construction alone makes no root; it appears only once init() has succeeded.
        EXPECT_EQ(nullptr, request.elements());
        ASSERT_EQ(0, request.init());
        EXPECT_EQ(service->findOperation("Get"), request.operation());
        ASSERT_NE(nullptr, request.elements());
        EXPECT_EQ(request.elements(), request.requestElement());
        EXPECT_EQ("RqGet", request.elements()->definition()->name().view());
        EXPECT_FALSE(request.elements()->isReadOnly());
        EXPECT_EQ(&allocator, request.elements()->allocator());
        // Shows that the root object itself, not just its contents, lies in memory from the
        // request's allocator.
        EXPECT_TRUE(allocator.owns(request.elements(), sizeof(FieldImpl)));
        EXPECT_EQ(0, request.requestElement()->setElementString(Name("ticker"), "IBM", true));
    }
    {
        // The selection is made on the root: the choice's alternative.
        RequestImpl request(service, "Pick", std::nullopt, &allocator);
        ASSERT_EQ(0, request.init());
        ASSERT_NE(nullptr, request.requestElement());
        EXPECT_NE(request.elements(), request.requestElement());
        EXPECT_EQ("byId", request.requestElement()->definition()->name().view());
        // Selecting "byId" leaves the choice with that one element, although its type defines two.
        EXPECT_EQ(1u, request.elements()->numElements());
    }
    // The roots went back to the request's allocator.
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(RequestImplTest, RequestIdTextAndPreferredRoute)
{
    const auto service = requestService();
    const RequestGuid guid;
    RequestImpl withId(service, "Get", guid);
    // Must be an ASSERT, because building a std::string from a null pointer below would be
    // undefined.
    ASSERT_NE(nullptr, withId.requestId());
    EXPECT_EQ(std::string(guid.text()), withId.requestId());
    EXPECT_EQ(std::size_t(RequestGuid::k_TEXT_LENGTH), std::strlen(withId.requestId()));

    RequestImpl withoutId(service, "Get");
    // A request without a guid reports a null id, unlike a message, which reports an empty string.
    EXPECT_EQ(nullptr, withoutId.requestId());
    EXPECT_EQ(CorrelationId(), withoutId.preferredRoute());
    const CorrelationId route = makeAutogenCorrelationId();
    withoutId.setPreferredRoute(route);
    EXPECT_EQ(route, withoutId.preferredRoute());
}

}  // namespace
}  // namespace qvlink::messageImplTest
