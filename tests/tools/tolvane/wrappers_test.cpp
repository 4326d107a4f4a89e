// The wrapper layer: error codes to exceptions, the function table's
// availability rule (by index, so that both builds run the same cases), the
// fallbacks of the operations that have one, the "not supported" texts of
// those that have none, and the session's own argument check.

#include "tools/tolvane/wrappers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "src/capi/capi.h"
#include "src/capi/functiontable.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "testing/elementtrees.h"
#include "tools/tolvane/exception.h"
#include "tools/tolvane/functiontableaccess.h"
#include "tools/tolvane/sessionwrappers.h"

namespace qvlink::tolvane::wrappersTest {
namespace {

using Entries = std::array<qvlink_FunctionEntry, qvlink::FunctionTable::k_NUM_ENTRIES>;

// Gives a test its own copy of the library's table. Tests put fakes into the copy, so the
// library's entries stay as they are for the tests that follow.
Entries realEntries()
{
    Entries entries;
    std::memcpy(entries.data(), g_qvlinkFunctionEntries, sizeof entries);
    return entries;
}

// Brings functions of different signatures to the one entry type of the table, for comparing and
// for storing. A stored function may be called only after conversion back to its own type, so a
// fake needs the exact signature of the function whose entry it takes.
template <class FUNCTION>
qvlink_FunctionEntry entryOf(FUNCTION* function)
{
    return reinterpret_cast<qvlink_FunctionEntry>(function);
}

// The exception `call` throws: its type and description.
struct Thrown {
    // typeid(void) stands for "nothing was thrown". It equals no exception's type, so a call that
    // returns normally fails the type comparison in the tests.
    std::type_index type = typeid(void);
    std::string description;
};

// Runs the call and records a wrapper exception. Anything not derived from Exception passes
// through and fails the running test instead of being taken for a result.
Thrown thrownBy(const std::function<void()>& call)
{
    Thrown thrown;
    try {
        call();
    } catch (const Exception& exception) {
        // The exception is caught by reference and its class is polymorphic, so typeid gives the
        // type actually thrown, not the base.
        thrown.type = typeid(exception);
        thrown.description = exception.what();
    }
    return thrown;
}

TEST(TolvaneWrappers, ErrorCodesToExceptions)
{
    struct Row {
        int code;
        std::type_index type;
    };
    const std::vector<Row> rows = {
        {0x20005, typeid(DuplicateCorrelationIdException)},  // before its class, 2
        {0x10009, typeid(InvalidStateException)},
        {0x20002, typeid(InvalidArgumentException)},
        {0x20015, typeid(InvalidArgumentException)},
        {0x4000c, typeid(InvalidConversionException)},
        {0x5000b, typeid(IndexOutOfRangeException)},
        {0x6000d, typeid(NotFoundException)},
        {0x70001, typeid(FieldNotFoundException)},
        {0x80013, typeid(UnsupportedOperationException)},
        {0x3000e, typeid(Exception)},
        {0x00006, typeid(Exception)},
        {0x90001, typeid(Exception)},
        {0x1000009, typeid(Exception)},  // bits above 23 make no class
    };
    for (const Row& row : rows) {
        // Records a text for this very code, which the one-argument throwForErrorCode then looks
        // up. Code 0x00006 gives "failure 0x6" here, and the stream below builds the same, since
        // neither pads with zeros.
        qvlink::ErrorUtil::setErrorFormat(row.code, "failure %#x", unsigned(row.code));
        const Thrown thrown = thrownBy([&] { throwForErrorCode(row.code); });
        EXPECT_EQ(thrown.type, row.type) << std::hex << row.code;
        std::ostringstream text;
        text << "failure 0x" << std::hex << row.code;
        EXPECT_EQ(thrown.description, text.str());
    }

    // Without a record for the code, the library's fixed name; without any
    // text, "Unknown".
    qvlink::ErrorUtil::setError(0x20002, "another code's text");
    EXPECT_EQ(thrownBy([] { throwForErrorCode(0x3000e); }).description, "QVLINK_ERROR_IO_ERROR");
    // The null text changes only the description: the class bits of 0x50000 still choose
    // IndexOutOfRangeException.
    const Thrown unknown = thrownBy([] { throwForErrorCode(0x50000, nullptr); });
    EXPECT_EQ(unknown.type, std::type_index(typeid(IndexOutOfRangeException)));
    EXPECT_EQ(unknown.description, "Unknown");
}

TEST(TolvaneWrappers, TableFunctionsAreTheEntriesOfTheirNames)
{
    using namespace tableFunctions;
    // The lambda is generic, so it takes any descriptor with an index and a name. A wrong index
    // would make a wrapper call some other function through the wrong signature, which is why the
    // entry's address itself is compared.
    const auto check = [](auto function, qvlink_FunctionEntry exported) {
        EXPECT_EQ(g_qvlinkFunctionEntries[function.index], exported) << function.name;
    };
    // The reference add of events, which serves messages as well (the
    // message add itself is an export of its own, naming itself).
    check(messageAddRef, entryOf(&qvlink_Event_addRef));
    check(messageRelease, entryOf(&qvlink_Message_release));
    check(resubscribeWithId, entryOf(&qvlink_Session_resubscribeWithId));
    check(highResolutionClockNow, entryOf(&qvlink_HighResolutionClock_now));
    check(sendRequestTemplate, entryOf(&qvlink_Session_sendRequestTemplate));
    check(createSnapshotRequestTemplate, entryOf(&qvlink_Session_createSnapshotRequestTemplate));
    check(messagePrint, entryOf(&qvlink_Message_print));
    check(setTlsOptions, entryOf(&qvlink_SessionOptions_setTlsOptions));
    check(tlsCreateFromFiles, entryOf(&qvlink_TlsOptions_createFromFiles));
    check(tlsCreateFromBlobs, entryOf(&qvlink_TlsOptions_createFromBlobs));
    check(tlsCreate, entryOf(&qvlink_TlsOptions_create));
    check(tlsCopy, entryOf(&qvlink_TlsOptions_copy));
    check(tlsDestroy, entryOf(&qvlink_TlsOptions_destroy));
    check(generateManualToken, entryOf(&qvlink_AbstractSession_generateManualToken));
    check(getOptionsForLeasedLines, entryOf(&qvlink_QlxUtil_getOptionsForLeasedLines));
    check(serializeService, entryOf(&qvlink_TestUtil_serializeService));

    // Offsets are index x pointer size: 616 and 1184 in the 64-bit build,
    // 308 and 592 in the 32-bit one.
    const bool wide = sizeof(void*) == 8;
    // Both sizes give index 77: 616 / 8 and 308 / 4. The table size below likewise gives 1184 / 8
    // = 592 / 4 = 148 entries, so 147 is the last index.
    EXPECT_EQ(functionTableOffset(serializeService.index), wide ? 616u : 308u);
    EXPECT_EQ(g_qvlinkFunctionTableSize, wide ? 1184u : 592u);
}

TEST(TolvaneWrappers, AvailabilityRule)
{
    // With no ScopedFunctionTable alive, the wrappers see the library's own table and size.
    EXPECT_EQ(currentFunctionTable().entries, g_qvlinkFunctionEntries);
    EXPECT_EQ(currentFunctionTable().size, g_qvlinkFunctionTableSize);
    const Entries entries = realEntries();
    {
        // Size 0 is a case of its own. In unsigned arithmetic 0 - 1 wraps to the largest value, so
        // the rule size - 1 > offset alone would report every one of these entries as present.
        const ScopedFunctionTable table({entries.data(), 0});
        for (std::size_t index : {0u, 2u, 77u, 147u}) {
            EXPECT_EQ(findFunctionEntry(index), nullptr) << index;
        }
    }
    for (std::size_t index : {0u, 2u, 3u, 48u, 77u, 147u}) {
        const std::size_t offset = functionTableOffset(index);
        {
            // size - 1 > offset, not size > offset.
            const ScopedFunctionTable table({entries.data(), offset + 1});
            // For index 3 with 8-byte pointers the offset is 24 and the size 25: 24 > 24 is false,
            // so the entry counts as missing.
            EXPECT_EQ(findFunctionEntry(index), nullptr) << index;
        }
        {
            const ScopedFunctionTable table({entries.data(), offset + 2});
            // One byte more turns the answer: for index 3 the size is 26, and 25 > 24 holds. The
            // rule looks at where the entry starts, not at whether the whole pointer fits into the
            // size.
            EXPECT_EQ(findFunctionEntry(index), entries[index]) << index;
        }
    }
    // The real table: its last entry is there, the next one is not.
    EXPECT_EQ(findFunctionEntry(147), g_qvlinkFunctionEntries[147]);
    // In the 64-bit build, size - 1 is 1183: above 1176, the offset of entry 147, but below 1184,
    // the offset of entry 148.
    EXPECT_EQ(findFunctionEntry(148), nullptr);
}

TEST(TolvaneWrappers, MissingFunctionsWithoutFallbackAreNotSupported)
{
    const Entries entries = realEntries();
    TlsOptions tlsOptions;  // made while the table offers it
    // This one too must be made before the table is emptied, because the constructor itself throws
    // without its table function, as the qvlink_TlsOptions_create row shows.
    const TlsOptions otherTlsOptions;
    SessionOptions options;
    Session session(options.handle());
    std::ostringstream stream;
    const Service service;

    // Declared after the objects above, so it is destroyed before them: the real table is back in
    // place when their destructors run. Moving it up would leave those destructors with an empty
    // table.
    const ScopedFunctionTable table({entries.data(), 0});
    // The name in a row is the start of the description expected from its call, so it must be
    // spelled exactly as in the table descriptor.
    const std::vector<std::pair<std::string, std::function<void()>>> rows = {
        {"qvlink_HighResolutionClock_now", [] { HighResolutionClock::now(); }},
        {"qvlink_Session_sendRequestTemplate",
         [&] { session.sendRequest(static_cast<const qvlink_RequestTemplate*>(nullptr)); }},
        {"qvlink_Session_createSnapshotRequestTemplate",
         [&] { session.createSnapshotRequestTemplate("//a/b/c", CorrelationId()); }},
        {"qvlink_SessionOptions_setTlsOptions",
         [&] { SessionOptions::setTlsOptions(options.handle(), tlsOptions); }},
        {"qvlink_TlsOptions_createFromFiles", [] { TlsOptions::createFromFiles("a", "b", "c"); }},
        {"qvlink_TlsOptions_createFromBlobs",
         [] { TlsOptions::createFromBlobs("a", 1, "b", "c", 1); }},
        {"qvlink_TlsOptions_create", [] { TlsOptions made; }},
        {"qvlink_TlsOptions_copy", [&] { tlsOptions = otherTlsOptions; }},
        {"qvlink_AbstractSession_generateManualToken",
         [&] { session.generateManualToken("user", "10.0.0.1"); }},
        {"qvlink_QlxUtil_getOptionsForLeasedLines",
         [&] { QlxUtil::getOptionsForLeasedLines(8194, tlsOptions); }},
        {"qvlink_TestUtil_serializeService",
         [&] { TestUtil::serializeService(stream, service); }},
    };
    for (const auto& [name, call] : rows) {
        const Thrown thrown = thrownBy(call);
        EXPECT_EQ(thrown.type, std::type_index(typeid(UnsupportedOperationException))) << name;
        EXPECT_EQ(thrown.description, name + " not supported");
    }
    // The serializeService row threw before it wrote anything to the stream.
    EXPECT_EQ(stream.str(), "");
}

// Fakes that count their calls and forward to the library.
int g_addRefs = 0;
// The counters are globals because a plain function pointer in the table can carry no state. They
// outlive a test, so a test that uses them sets them to 0 first.
int g_releases = 0;
int g_prints = 0;
int g_resubscribesWithId = 0;
int g_lastResubscriptionId = 0;

// Forwarding keeps the message's real reference count right while the calls are counted; without
// it, a later release would give back a reference that was never taken.
int countingAddRef(const qvlink_Message* message)
{
    ++g_addRefs;
    return qvlink_Message_addRef(message);
}

int countingRelease(const qvlink_Message* message)
{
    ++g_releases;
    return qvlink_Message_release(message);
}

// Writes a fixed text of 25 characters in place of the message, so the output shows which way the
// print went: through the table or through the fallback.
int countingPrint(const qvlink_Message*, qvlink_StreamWriter writer, void* stream, int, int)
{
    ++g_prints;
    return writer("printed through the table", 25, stream);
}

// Records the id and reports success without touching the session. The wrapper therefore does not
// throw, although the session in the test was never started.
int countingResubscribeWithId(qvlink_Session*, const qvlink_SubscriptionList*, int id,
                              const char*, int)
{
    ++g_resubscribesWithId;
    g_lastResubscriptionId = id;
    return 0;
}

// An event of one message whose root "Quote" holds text = "abc".
qvlink_Event* eventWithOneMessage()
{
    using testing_support::ElementSchema;
    auto schema = std::make_shared<ElementSchema>();
    auto* type = schema->complex("Quote", {{"text", schema->simple(qvlink::DataType::STRING)}});
    auto root = testing_support::makeRoot(schema, schema->root("Quote", type));
    qvlink::FieldImpl* text = nullptr;
    // The checks here are EXPECT_ because Google Test's ASSERT_ forms return without a value and
    // do not compile in a function that returns one.
    EXPECT_EQ(0, root->getElement(&text, qvlink::Name("text")));
    EXPECT_EQ(0, text->setValueString("abc", 0));
    std::shared_ptr<qvlink::SimpleEventList> event =
        qvlink::SimpleEventList::create(qvlink::EventImpl::SERVICE_STATUS);
    event->appendMessage(qvlink::createMessageImpl(root, qvlink::CorrelationId(std::uint64_t(7))));
    // The local shared pointer ends with this function, so from here on the caller reaches the
    // event through the returned handle.
    return qvlink::handleOf<qvlink_Event>(qvlink::SharedHandle::share(event, true));
}

TEST(TolvaneWrappers, MessageFallbacks)
{
    g_addRefs = 0;
    g_releases = 0;
    g_prints = 0;
    Entries entries = realEntries();
    // Indices 2, 3 and 48 are the entries the wrappers use to add a reference, release one and
    // print a message.
    entries[2] = entryOf(&countingAddRef);
    entries[3] = entryOf(&countingRelease);
    entries[48] = entryOf(&countingPrint);
    // Made once and used by all three blocks below, each of which walks it with an iterator of its
    // own under a different table.
    const Event event(eventWithOneMessage());
    {
        const ScopedFunctionTable table({entries.data(), g_qvlinkFunctionTableSize});
        MessageIterator messages(event);
        ASSERT_TRUE(messages.next());
        {
            const Message cloned = messages.message(true);
            EXPECT_TRUE(cloned.isCloned());
            EXPECT_EQ(g_addRefs, 1);
            std::ostringstream printed;
            cloned.print(printed, 0, 4);
            EXPECT_EQ(printed.str(), "printed through the table");
            // A message taken with false holds no reference of its own, so the count of added
            // references stays at 1.
            const Message plain = messages.message(false);
            EXPECT_FALSE(plain.isCloned());
        }
        // The inner block has ended, so both message wrappers are destroyed by now and their
        // releases are counted.
        EXPECT_EQ(g_addRefs, 1);
        EXPECT_EQ(g_releases, 1);  // the cloned one only
        EXPECT_EQ(g_prints, 1);
    }
    {
        // Only entries 0 to 2 exist: no release, no print through the table.
        const ScopedFunctionTable table({entries.data(), functionTableOffset(3) + 1});
        MessageIterator messages(event);
        ASSERT_TRUE(messages.next());
        qvlink_Message* handle = nullptr;
        {
            const Message cloned = messages.message(true);
            // The handle is saved while the wrapper lives. Without entry 3 the wrapper's
            // destructor cannot give its reference back, so the test must do it afterwards.
            handle = cloned.handle();
            EXPECT_TRUE(cloned.isCloned());
            std::ostringstream printed;
            cloned.print(printed, 0, 4);  // the elements' print in its place
            EXPECT_NE(printed.str().find("text = \"abc\""), std::string::npos) << printed.str();
        }
        // One reference more was added, but releases stay at 1; the difference is the reference
        // given back below. The unchanged print count shows that the fake was passed by.
        EXPECT_EQ(g_addRefs, 2);
        EXPECT_EQ(g_releases, 1);
        EXPECT_EQ(g_prints, 1);
        qvlink_Message_release(handle);  // the reference the wrapper kept
    }
    {
        // No entries: messages are never cloned.
        const ScopedFunctionTable table({entries.data(), 0});
        MessageIterator messages(event);
        ASSERT_TRUE(messages.next());
        // Asking for a clone without the add function is no error: the result is a plain message,
        // which takes no reference and so has none to release.
        EXPECT_FALSE(messages.message(true).isCloned());
        EXPECT_EQ(g_addRefs, 2);
        // The event holds a single message, so the second step finds none.
        EXPECT_FALSE(messages.next());
    }
}

TEST(TolvaneWrappers, ResubscriptionIdDroppedWithoutTheTableFunction)
{
    g_resubscribesWithId = 0;
    g_lastResubscriptionId = 0;
    Entries entries = realEntries();
    entries[21] = entryOf(&countingResubscribeWithId);
    SessionOptions options;
    Session session(options.handle());
    // A raw handle of the C interface with no wrapper to free it, hence the destroy call at the
    // end. That call is reached because thrownBy catches the exception of the second block.
    qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
    {
        // The smallest size that offers entry 21: with 8-byte pointers the offset is 168 and the
        // size 170, and 169 > 168 holds.
        const ScopedFunctionTable table({entries.data(), functionTableOffset(21) + 2});
        session.resubscribe(list, 42);
        EXPECT_EQ(g_resubscribesWithId, 1);
        EXPECT_EQ(g_lastResubscriptionId, 42);
    }
    {
        // One byte less, and 168 > 168 fails: entry 21 is missing, though the fake still stands in
        // the array.
        const ScopedFunctionTable table({entries.data(), functionTableOffset(21) + 1});
        // The plain resubscription of the library answers (the session is
        // not started); the id never reaches the table.
        const Thrown thrown = thrownBy([&] { session.resubscribe(list, 43); });
        EXPECT_EQ(thrown.description, "Session Not Started");
        // Still 1 from the first block, so the fake was not called again.
        EXPECT_EQ(g_resubscribesWithId, 1);
    }
    qvlink_SubscriptionList_destroy(list);
}

TEST(TolvaneWrappers, NegativeTimeoutRefusedWithoutTheLibrary)
{
    SessionOptions options;
    Session session(options.handle());
    // Plants a record under a code of class 3. An InvalidArgumentException cannot come from that
    // code, so its type and text below must be the wrapper's own.
    qvlink::ErrorUtil::setError(0x3000e, "left by an earlier call");
    const Thrown thrown = thrownBy([&] { session.nextEvent(-1); });
    EXPECT_EQ(thrown.type, std::type_index(typeid(InvalidArgumentException)));
    EXPECT_EQ(thrown.description, "Timeout must be >= 0.");
    // The library was not called: its last error is the earlier one.
    EXPECT_STREQ(qvlink_getLastErrorDescription(0x3000e), "left by an earlier call");
}

TEST(TolvaneWrappers, WriterReportsAFailedStream)
{
    std::ostringstream good;
    // The text has a zero byte in the middle: the writer must go by the length 5 and not stop at
    // the zero after "abc".
    EXPECT_EQ(writeToStream("abc\0d", 5, &good), 0);
    EXPECT_EQ(good.str(), std::string("abc\0d", 5));

    std::ostringstream failed;
    // A stream already marked bad refuses further output, which is how the test makes the write
    // fail.
    failed.setstate(std::ios::badbit);
    EXPECT_NE(writeToStream("abc", 3, &failed), 0);
    // A negative length is reported as a failure even on a working stream and writes nothing: the
    // stream still holds its five characters afterwards.
    EXPECT_NE(writeToStream("abc", -1, &good), 0);
    EXPECT_EQ(good.str(), std::string("abc\0d", 5));
}

}  // namespace
}  // namespace qvlink::tolvane::wrappersTest
