// The authorization manager's answers to what the server pushes and to
// failed back-end requests: authorization updates (message type 1235: the
// destination address and GUID options, the parts, revocations and
// entitlement changes, the update message of the authorization service),
// the retry decision with its delayed resends on an injected clock, the
// IO-error cache, and the `DelayedRetry` strategy itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/system/byteorder.h"
#include "foundation/threads/schedulerclock.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/optiontype.h"
#include "src/auth/authorizationmanager.h"
#include "src/auth/authorizationretry.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/sessionutil.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"

namespace qvlink::authorizationManagerUpdatesTest {
namespace {

using testing_support::firstMessage;
using testing_support::ManagerRig;
using testing_support::valueAt;
using HandlePtr = AuthorizationManager_HandleRegistry::HandlePtr;
using Entitlement = UserHandleImpl::Entitlement;
using IntList = UserHandleImpl::IntList;

// The two contexts differ in their first argument. Most tests bring up k_P0 alone or both in turn,
// while the destination test uses k_P1 as a connection on which the identity holds no handle.
const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);

constexpr int k_AUTHORIZATION_UPDATE = 1235;

// The sixteen bytes count up from 0, so the text below shows where each one lands: the update's
// identifier is printed in plain byte order, in groups of 4, 2, 2, 2 and 6 bytes. A swapped or
// dropped byte would show in the request id comparisons.
const unsigned char k_GUID[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const char k_GUID_TEXT[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";

// The value of a DEST_ADDR option: one entry of `numWords` words (header
// included) of `kind`, the identity's tag first and zeros after it.
std::vector<unsigned char> destination(const UserHandleImpl& identity, int numWords = 3,
                                       int kind = 0)
{
    // The size is counted in 4-byte words. The default of 3 words gives 12 bytes: 2 for the word
    // count, 2 for the kind and 8 from offset 4 on for the tag. With 4 words, 12 bytes follow the
    // header, which the manager refuses. The copy has no bound of its own, so the tag has to fit
    // in the bytes after the header.
    std::vector<unsigned char> value(static_cast<std::size_t>(numWords) * 4, 0);
    foundation::storeBigEndian<std::uint16_t>(value.data(), static_cast<std::uint16_t>(numWords));
    foundation::storeBigEndian<std::uint16_t>(value.data() + 2, static_cast<std::uint16_t>(kind));
    std::copy(identity.tag().begin(), identity.tag().end(), value.begin() + 4);
    return value;
}

// The option's length is passed in 4-byte words, so a value should have a size that is a multiple
// of 4: the 16 GUID bytes are passed as 4, and a 12-byte destination as 3. A failed assertion
// leaves only this helper; the calling test records the failure and goes on.
void addOption(api::MessageProlog* prolog, int type, const std::vector<unsigned char>& value)
{
    ASSERT_TRUE(prolog->addOption(static_cast<std::uint16_t>(type), value.data(),
                                  static_cast<std::uint16_t>(value.size() / 4)));
}

// The prolog of an update addressed to `identity`, with the GUID option.
api::MessageProlog updateProlog(const UserHandleImpl& identity)
{
    api::MessageProlog prolog(k_AUTHORIZATION_UPDATE, 99);
    addOption(&prolog, api::OptionType::PROTOCOL_OPTION_DEST_ADDR, destination(identity));
    addOption(&prolog, api::OptionType::PROTOCOL_OPTION_GUID,
              std::vector<unsigned char>(std::begin(k_GUID), std::end(k_GUID)));
    return prolog;
}

// One part: the 40-byte header (the length at 0, a type at 8) and the data.
std::string part(const std::string& data)
{
    // The length field holds the size of the data alone, without the header: 4 bytes of data give
    // a 44-byte string whose first four bytes hold 4 in big-endian order. The data is not padded,
    // so a payload of several parts is made by joining the returned strings.
    std::string header(40, '\0');
    foundation::storeBigEndian<std::uint32_t>(reinterpret_cast<unsigned char*>(header.data()),
                                              static_cast<std::uint32_t>(data.size()));
    foundation::storeBigEndian<std::uint32_t>(reinterpret_cast<unsigned char*>(header.data()) + 8,
                                              1);
    return header + data;
}

// The buffers come from the rig's own factory, so a blob made here belongs with the rig that it is
// passed to.
foundation::Blob blobOf(ManagerRig& rig, const std::string& bytes)
{
    foundation::Blob blob(rig.d_blobBufferFactory.get());
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

template <class T>
std::string berOf(const T& value)
{
    // Buffers of 256 bytes are enough for any length, since a longer encoding runs on into further
    // buffers and is joined into one string at the end. The check inside is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob blob(&factory);
    EXPECT_EQ(0, SessionUtil::encodeBer(&blob, value));
    return testing_support::blobBytes(blob);
}

// Event id 1 is one the manager accepts; a test passes 42 to have the id refused. The reason value
// 3 is not looked at by the tests, which read the reason of the second part's event instead.
std::string revokedUpdate(int eventId = 1)
{
    api::protocol::AuthorizationUpdate update;
    update.eventId() = eventId;
    update.data().makeRevoked().reason() = 3;
    return berOf(update);
}

std::string eidChangedUpdate(bool removeAll, const IntList& newEids, const IntList& invalidEids,
                             const IntList& consumedServices)
{
    api::protocol::AuthorizationUpdate update;
    update.eventId() = 1;
    api::protocol::AuthorizationEidChangedValue& changed = update.data().makeEidChanged();
    changed.removeall() = removeAll;
    changed.neweids().assign(newEids.begin(), newEids.end());
    changed.invalideids().assign(invalidEids.begin(), invalidEids.end());
    changed.consumesvcs().assign(consumedServices.begin(), consumedServices.end());
    // The producing lists are filled with values found nowhere else in the tests. Should the
    // manager begin to read them, 900 or 901 would turn up in the identity's published lists and
    // fail the comparisons there.
    changed.produceeids().assign({900});
    changed.producesvcs().assign({901});
    return berOf(update);
}

// The BER of the service's "AuthorizationRevoked" event with a reason.
std::string revokedEvent(ManagerRig& rig, const char* text)
{
    // The event is built from the definition that the rig's service holds, so its encoding matches
    // what the manager decodes with the same service. Code 9 and the given text are what the
    // revocation test later reads back from the delivered message.
    FieldImpl event(rig.d_service->eventDefinition(Name("AuthorizationRevoked")), false);
    FieldImpl* reason = nullptr;
    EXPECT_EQ(0, event.getElement(&reason, Name("reason")));
    EXPECT_EQ(0, reason->setElementInt32(Name("code"), 9, true));
    EXPECT_EQ(0, reason->setElementString(Name("message"), text, true));
    return berOf(event);
}

// The records of the manager's category at `severity` starting with
// `prefix`, whatever the session number that qualifies the category.
std::vector<std::string> logged(const testing_support::LogRecordingObserver& observer,
                                int severity, const std::string& prefix)
{
    // Calling rfind with position 0 can match only at the start of the string, so a text that
    // merely contains the prefix further on is not counted. The records keep their logged order,
    // which lets callers take back() as the latest one.
    std::vector<std::string> found;
    for (const testing_support::LoggedRecord& record : observer.records()) {
        if (record.d_category.rfind("qvlink.session.authorizationmanager", 0) == 0 &&
            record.d_severity == severity && record.d_message.rfind(prefix, 0) == 0) {
            found.push_back(record.d_message);
        }
    }
    return found;
}

// A smaller number is a more severe record, so the comparison with k_WARN in the destination test
// takes errors and warnings and leaves information out.
constexpr int k_ERROR = 64;
constexpr int k_WARN = 96;
constexpr int k_INFO = 128;

// One identity with its request (correlation id 1) sent on P0.
struct UpdateRig {
    // The members are initialised before this body runs, so the identity exists by the time P0
    // comes up. With P0 already up, a request sent by a test goes out at once and leaves a handle
    // on that connection.
    explicit UpdateRig(int numPlatforms = 1)
    : d_rig(numPlatforms)
    {
        d_rig.d_manager->connectionUp(k_P0, [] {});
    }

    HandlePtr handleOn(const ConnectionContext& connection)
    {
        // The lookup needs both the identity's sequence number and the connection, so one identity
        // can hold a separate handle on each connection. The result is null when the identity has
        // none there, which the tests use as proof that a handle was removed.
        HandlePtr found;
        d_rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            found = handles.find(d_identity->sequenceNumber(), connection);
        });
        return found;
    }

    void update(const std::string& payload, const ConnectionContext& connection = k_P0)
    {
        d_rig.d_manager->processAuthorizationUpdate(updateProlog(*d_identity),
                                                    blobOf(d_rig, payload), connection);
    }

    // The rig must stay declared before the identity, because members are initialised in
    // declaration order and the identity is created by calling the rig.
    ManagerRig d_rig;
    std::shared_ptr<UserHandleImpl> d_identity = d_rig.newIdentity();
};

// ---- the prolog: destination and identity ----

TEST(AuthorizationUpdateTest, AMalformedOrMissingDestinationOrAnUnknownIdentityIgnoresTheUpdate)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        UpdateRig rig;
        ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1)));
        // The third list holds the consumed entitlement ids. The payload below asks to replace
        // them with 5, so finding {2} after a case shows that the update was dropped before its
        // parts were applied.
        rig.d_identity->setEntitlements({{1}, {}, {2}, {}, {}, {}});
        // No request is sent for this second identity, so its tag is well formed but leads to no
        // handle.
        const auto otherIdentity = rig.d_rig.newIdentity();
        const std::string payload = part(eidChangedUpdate(true, {5}, {}, {6}));

        // A refused entry sets both flags, since it does not count as a destination: the manager
        // logs that it is invalid and then, having found no other, that the option was not found.
        // The identity number is set for destinations that can be read but lead to no active
        // handle.
        struct Case {
            const char* d_name;
            std::vector<std::vector<unsigned char>> d_destinations;
            ConnectionContext d_connection;
            bool d_invalid;
            bool d_missing;
            std::optional<std::int32_t> d_ignoredIdentity;
        };
        const Case cases[] = {
            {"entry of type 1", {destination(*rig.d_identity, 3, 1)}, k_P0, true, true, {}},
            {"12 data bytes", {destination(*rig.d_identity, 4, 0)}, k_P0, true, true, {}},
            {"no option", {}, k_P0, false, true, {}},
            {"unknown identity", {destination(*otherIdentity)}, k_P0, false, false,
             otherIdentity->sequenceNumber()},
            {"no handle on that connection", {destination(*rig.d_identity)}, k_P1, false, false,
             rig.d_identity->sequenceNumber()},
        };
        // The cases share one rig, which is sound only because each must leave the identity and
        // the publisher as they were. The log is cleared for each case so that its records are
        // counted alone.
        for (const Case& each : cases) {
            SCOPED_TRACE(each.d_name);
            capture.observer().clear();
            api::MessageProlog prolog(k_AUTHORIZATION_UPDATE, 99);
            for (const auto& value : each.d_destinations) {
                addOption(&prolog, api::OptionType::PROTOCOL_OPTION_DEST_ADDR, value);
            }
            rig.d_rig.d_manager->processAuthorizationUpdate(
                prolog, blobOf(rig.d_rig, payload), each.d_connection);

            // The lines are put together in the order in which the manager writes them, as they
            // are compared by position below.
            std::vector<std::string> expected;
            if (each.d_invalid) {
                expected.push_back("ERROR Invalid destination address");
            }
            if (each.d_missing) {
                expected.push_back("ERROR PROTOCOL_OPTION_DEST_ADDR not found");
            }
            if (each.d_ignoredIdentity) {
                expected.push_back("WARN Ignoring authorization update for identity " +
                                   std::to_string(*each.d_ignoredIdentity) +
                                   " which does not have an active authorization request");
            }
            std::vector<std::string> seen;
            // Records of every category are taken, not just the manager's, so an unexpected error
            // or warning from elsewhere also breaks the size check. The severity's name is put in
            // front so that the level is compared along with the text.
            for (const auto& record : capture.observer().records()) {
                if (record.d_severity <= k_WARN) {
                    seen.push_back(std::string(foundation::Severity::nameOf(record.d_severity)) +
                                   " " + record.d_message);
                }
            }
            ASSERT_EQ(expected.size(), seen.size()) << capture.observer().namedText();
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(0u, seen[i].rfind(expected[i], 0)) << seen[i];
            }
            // Nothing changed, nothing delivered.
            EXPECT_EQ((IntList{2}),
                      rig.d_identity->entitlements(UserHandleImpl::e_CONSUMED_ENTITLEMENT_IDS));
            EXPECT_TRUE(rig.d_rig.d_publisher->events().empty());
        }
        // A later valid destination wins over an invalid one before it.
        api::MessageProlog prolog(k_AUTHORIZATION_UPDATE, 99);
        // The refused entry comes first on purpose: reaching {5} shows that the manager goes on
        // through the remaining destination options after a bad one. It also shows that the
        // payload ignored in the cases above does take effect once it is addressed properly.
        addOption(&prolog, api::OptionType::PROTOCOL_OPTION_DEST_ADDR,
                  destination(*rig.d_identity, 3, 1));
        addOption(&prolog, api::OptionType::PROTOCOL_OPTION_DEST_ADDR,
                  destination(*rig.d_identity));
        rig.d_rig.d_manager->processAuthorizationUpdate(prolog, blobOf(rig.d_rig, payload), k_P0);
        EXPECT_EQ((IntList{5}),
                  rig.d_identity->entitlements(UserHandleImpl::e_CONSUMED_ENTITLEMENT_IDS));
    });
}

TEST(AuthorizationUpdateTest, AnUpdateWithoutPartsOrWithAnUndecodableFirstPartChangesNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // The flag decides the type of the failure event: 4 for an ordinary identity and 11 for
        // one that the session generated. A new rig is made on each pass, so the event counts
        // start from zero.
        for (const bool sessionGenerated : {false, true}) {
            SCOPED_TRACE(sessionGenerated);
            capture.observer().clear();
            UpdateRig rig;
            rig.d_identity->setSessionGenerated(sessionGenerated);
            const auto queue = std::make_shared<EventQueueImpl>();
            ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1),
                                        queue));

            // An empty payload has no part to read, and that alone is reported to the application.
            // The event carries an empty correlation id, because it belongs to the update and not
            // to request 1, and it reaches the publisher even though the request was sent with a
            // queue of its own.
            rig.update("");
            ASSERT_EQ(1u, rig.d_rig.d_publisher->events().size());
            const auto event = rig.d_rig.d_publisher->events()[0];
            EXPECT_EQ(sessionGenerated ? 11 : 4, event->eventType());
            const auto message = firstMessage(*event);
            ASSERT_TRUE(message);
            EXPECT_EQ(CorrelationId(), message->correlationId());
            EXPECT_EQ(k_GUID_TEXT, message->requestId());
            const FieldImpl* root = message->fieldImpl().get();
            EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
            EXPECT_EQ("UNCLASSIFIED", valueAt(root, {"reason", "category"}));
            EXPECT_EQ("-1", valueAt(root, {"reason", "errorCode"}));
            EXPECT_EQ("Invalid authorization update response.",
                      valueAt(root, {"reason", "description"}));
            EXPECT_EQ(0, queue->events().length());

            // A first part that is no AuthorizationUpdate.
            rig.update(part("\x30\x03\x02\x01"));
            EXPECT_EQ(1u, logged(capture.observer(), k_ERROR,
                                 "Failed to decode entitlement update message.")
                              .size());
            // The count is still the one event left by the empty payload: a first part that cannot
            // be decoded is logged and not delivered. The handle stays and no failure function is
            // called, so the request goes on waiting for its answer.
            EXPECT_EQ(1u, rig.d_rig.d_publisher->events().size());
            EXPECT_TRUE(rig.handleOn(k_P0));
            EXPECT_TRUE(rig.d_rig.calls().empty());
        }
    });
}

// ---- entitlement changes ----

TEST(AuthorizationUpdateTest, EidChangedAddsOrReplacesTheEntitlementsAndInvalidEidsRemoveNothing)
{
    // The input fields come first, then the lists and the flag expected afterwards. In the first
    // case the consumed ids {3, 4} gain 5 and the services {1} gain 6, giving {3, 4, 5} and {1,
    // 6}; with removeall set, only {5} and {6} are left.
    struct Case {
        const char* d_name;
        bool d_removeAll;
        IntList d_invalidEids;
        IntList d_consumedServices;
        IntList d_consumedEids;
        bool d_hasEntitlements;
    };
    // Before: consumed services {1}, catalogs {2}, eids {3, 4}; published
    // {7}, {8}, {9}; entitlements flag clear. The update sends neweids {5}
    // and consumesvcs {6} (and producing lists, which are not read).
    const Case cases[] = {
        {"removeall false adds", false, {}, {1, 6}, {3, 4, 5}, false},
        {"invalideids remove nothing", false, {3, 4}, {1, 6}, {3, 4, 5}, false},
        {"removeall true replaces", true, {3}, {6}, {5}, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.d_name);
        UpdateRig rig;
        ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1)));
        // Adding entitlements does not set the flag, as the next line checks, so a true value at
        // the end can only come from the update. Each of the six lists gets values of its own,
        // which makes a mix-up between lists visible.
        rig.d_identity->addEntitlements({{1}, {2}, {3, 4}, {7}, {8}, {9}});
        ASSERT_FALSE(rig.d_identity->hasEntitlements());
        // The handle is taken before the update so that it can be compared by identity afterwards;
        // a handle replaced by an equal one would fail the check.
        const HandlePtr handle = rig.handleOn(k_P0);
        ASSERT_TRUE(handle);

        rig.update(part(eidChangedUpdate(each.d_removeAll, {5}, each.d_invalidEids, {6})));
        const UserHandleImpl& identity = *rig.d_identity;
        EXPECT_EQ(each.d_consumedServices,
                  identity.entitlements(UserHandleImpl::e_CONSUMED_SERVICE_CODES));
        EXPECT_EQ(each.d_consumedEids,
                  identity.entitlements(UserHandleImpl::e_CONSUMED_ENTITLEMENT_IDS));
        // Replacing empties even the lists for which the update brings nothing: the catalogs {2}
        // and the published {7}, {8} and {9} all become empty. Without it these four lists must
        // keep their values, as the update adds to the consumed services and ids alone.
        const bool replaced = each.d_removeAll;
        EXPECT_EQ(replaced ? IntList{} : IntList{2},
                  identity.entitlements(UserHandleImpl::e_CONSUMED_CATALOG_IDS));
        EXPECT_EQ(replaced ? IntList{} : IntList{7},
                  identity.entitlements(UserHandleImpl::e_PUBLISHED_SERVICE_CODES));
        EXPECT_EQ(replaced ? IntList{} : IntList{8},
                  identity.entitlements(UserHandleImpl::e_PUBLISHED_CATALOG_IDS));
        EXPECT_EQ(replaced ? IntList{} : IntList{9},
                  identity.entitlements(UserHandleImpl::e_PUBLISHED_ENTITLEMENT_IDS));
        EXPECT_EQ(each.d_hasEntitlements, identity.hasEntitlements());
        // The handle stays as it was; with one part nothing is delivered.
        EXPECT_EQ(handle, rig.handleOn(k_P0));
        EXPECT_EQ(AuthorizationHandle::e_SENT, handle->d_state);
        EXPECT_TRUE(rig.d_rig.d_publisher->events().empty());
        EXPECT_TRUE(rig.d_rig.calls().empty());
    }
}

// ---- revocations and the update message ----

TEST(AuthorizationUpdateTest, ARevocationFailsTheRequestThenSendsTheNextAndTheMessageGoesToThePublisher)
{
    for (const bool withMessage : {false, true}) {
        SCOPED_TRACE(withMessage);
        UpdateRig rig(2);
        rig.d_rig.d_manager->connectionUp(k_P1, [] {});
        const auto queue = std::make_shared<EventQueueImpl>();
        // With both connections up, the first request is sent twice, once on each. The second
        // request for the same identity only queues behind it, which is why the number sent is
        // still 2 after both calls.
        ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1), queue));
        ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(2), queue));
        ASSERT_EQ(2u, rig.d_rig.d_proxy->numSent());
        api::MessageProlog authorized(1228, 77);
        const unsigned char info[4] = {1, 2, 3, 4};
        authorized.addOption(UserHandleImpl::k_AUTH_USER_INFO_OPTION, info, 1);
        // The authorization is set by hand, without an answer from the back end. The request
        // therefore stays active while the identity counts as authorized on P0, and the check for
        // its loss after the revocation tests a real change.
        rig.d_identity->setAuthorization(k_P0, authorized);
        // The pointer is kept from before the update, because the handle can no longer be looked
        // up on P0 once it is revoked, and its context id is read after that.
        const HandlePtr revoked = rig.handleOn(k_P0);
        ASSERT_TRUE(revoked);

        std::string payload = part(revokedUpdate());
        if (withMessage) {
            payload += part(revokedEvent(rig.d_rig, "entitlements withdrawn"));
        }
        // The order matters here: the handle is revoked, the other connection's request is
        // withdrawn, the failure function of request 1 runs, and request 2 is started. The message
        // of the second part, when there is one, goes out as well without changing any of this.
        rig.update(payload);

        // The revoked handle is gone and the identity no longer authorized
        // there; the other handle was withdrawn (P1).
        EXPECT_FALSE(rig.d_identity->isAuthorizedOn(k_P0));
        // A context id of 0 means that the handle no longer refers to a back-end request. The
        // request on P0 is not among the cancelled ones; the single cancellation is for P1, where
        // the server has revoked nothing.
        EXPECT_EQ(0u, revoked->d_contextId);
        const auto cancelled = rig.d_rig.d_proxy->cancelled();
        ASSERT_EQ(1u, cancelled.size());
        EXPECT_EQ(k_P1, cancelled[0].d_context);
        // The failure function of the failed request, then the queued one
        // is sent on both connections.
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.d_rig.calls());
        // Entries 0 and 1 are the first request on its two connections, so 2 and 3 belong to the
        // second request. Which of the two connections comes first is left open.
        const auto sent = rig.d_rig.d_proxy->sent();
        ASSERT_EQ(4u, sent.size());
        EXPECT_EQ(1227, sent[2].d_prolog.messageType());
        EXPECT_EQ(1227, sent[3].d_prolog.messageType());
        rig.d_rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
            EXPECT_EQ(CorrelationId(2),
                      *requests.findByIdentity(rig.d_identity.get())->d_activeCorrelationId);
        });

        // The update message: type 11 to the publisher for each request the
        // identity had, never on their queue, though the identity is not
        // in authorized-identity mode.
        EXPECT_EQ(0, queue->events().length());
        // Both requests are told of the revocation: the first although it has just failed, and the
        // second although it was only queued when the update came. Event 0 carries correlation id
        // 1 and event 1 carries 2. Without a second part nothing is published, and the failure
        // function is the application's only notice.
        const auto published = rig.d_rig.d_publisher->events();
        ASSERT_EQ(withMessage ? 2u : 0u, published.size());
        for (std::size_t i = 0; i < published.size(); ++i) {
            EXPECT_EQ(11, published[i]->eventType());
            const auto message = firstMessage(*published[i]);
            ASSERT_TRUE(message);
            EXPECT_EQ(CorrelationId(static_cast<int>(i) + 1), message->correlationId());
            EXPECT_EQ(k_GUID_TEXT, message->requestId());
            EXPECT_TRUE(message->timeReceived());
            const FieldImpl* root = message->fieldImpl().get();
            EXPECT_EQ("9", valueAt(root, {"reason", "code"}));
            EXPECT_EQ("entitlements withdrawn", valueAt(root, {"reason", "message"}));
        }
    }
}

TEST(AuthorizationUpdateTest, ASecondPartOfNoEventOrUndecodableKeepsTheChangesAndCallsNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Each pass breaks one thing alone, so the logged error can be traced to it: first an
        // event id of 42 followed by a good event, then an accepted id followed by bytes that do
        // not decode.
        for (const bool badEventId : {true, false}) {
            SCOPED_TRACE(badEventId);
            capture.observer().clear();
            UpdateRig rig;
            ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1)));
            ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(2)));
            // There is one connection and the second request waits behind the first, so one send
            // is the starting point. The same count at the end shows that the queued request was
            // not started.
            ASSERT_EQ(1u, rig.d_rig.d_proxy->numSent());

            // The length is given outright, so the string holds exactly three bytes whatever they
            // are.
            const std::string second =
                badEventId ? revokedEvent(rig.d_rig, "x") : std::string("\x30\x05\x01", 3);
            rig.update(part(revokedUpdate(badEventId ? 42 : 1)) + part(second));

            // The revocation happened: the handle is gone, request 1
            // dropped, request 2 not started.
            EXPECT_FALSE(rig.handleOn(k_P0));
            // The record outlives its first request: one entry is left, for correlation id 2, and
            // no correlation id is active. The identity is thus between requests, unlike after a
            // complete revocation, where the next one is active at once.
            rig.d_rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
                const auto record = requests.findByIdentity(rig.d_identity.get());
                ASSERT_TRUE(record);
                ASSERT_EQ(1u, record->d_requests.size());
                EXPECT_EQ(CorrelationId(2), record->d_requests[0]->d_correlationId);
                EXPECT_FALSE(record->d_activeCorrelationId);
            });
            // No failure function, no next request.
            EXPECT_TRUE(rig.d_rig.calls().empty());
            EXPECT_EQ(1u, rig.d_rig.d_proxy->numSent());
            // The two failures differ in what the application sees. A bad event id is only logged,
            // while a second part that cannot be decoded is logged and also published as a failure
            // event of type 4 with the same text.
            const auto published = rig.d_rig.d_publisher->events();
            if (badEventId) {
                EXPECT_EQ(1u, logged(capture.observer(), k_ERROR, "Bad eventId 42").size())
                    << capture.observer().namedText();
                EXPECT_TRUE(published.empty());
            }
            else {
                EXPECT_EQ(1u, logged(capture.observer(), k_ERROR,
                                     "Failed to decode authorization update message.")
                                  .size());
                ASSERT_EQ(1u, published.size());
                EXPECT_EQ(4, published[0]->eventType());
                const auto message = firstMessage(*published[0]);
                ASSERT_TRUE(message);
                EXPECT_EQ("Failed to decode authorization update message.",
                          valueAt(message->fieldImpl().get(), {"reason", "description"}));
            }
        }
    });
}

TEST(AuthorizationUpdateTest, ARevocationOfAHandleAwaitedByAFailoverCompletesIt)
{
    // Only P0 is brought up by the rig, although there are two platforms. P1 has to come up after
    // the request was sent, so that the manager sends the request there too and holds back P1's
    // completion until that handle is settled.
    UpdateRig rig(2);
    ASSERT_EQ(0, rig.d_rig.send(rig.d_rig.request(), rig.d_identity, CorrelationId(1)));
    int completed = 0;
    // The function runs when the handles awaited on P1 have been dealt with. It counts its calls,
    // so a second completion of the same failover would be noticed as well as a missing one.
    rig.d_rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
    ASSERT_EQ(2u, rig.d_rig.d_proxy->numSent());
    const HandlePtr onP1 = rig.handleOn(k_P1);
    ASSERT_TRUE(onP1);
    rig.d_rig.d_manager->processAuthorizationUpdate(
        updateProlog(*rig.d_identity), blobOf(rig.d_rig, part(revokedUpdate())), k_P1);
    // Never to be answered now, the handle no longer holds up P1.
    EXPECT_EQ(1, completed);
    rig.d_rig.d_manager->inspect(
        [&](auto&, auto&, auto& failover) { EXPECT_TRUE(failover.empty()); });
}

// ---- retry, on an injected clock ----

// The recording scheduler, which can also refuse to schedule, and which
// records whether each cancel asked to wait.
class RecordingScheduler : public testing_support::RecordingTimerScheduler {
  public:
    using RecordingTimerScheduler::RecordingTimerScheduler;

    // A refused call returns a nonzero status before the base class sees it, so it is not recorded
    // and the handle is left untouched. That lets a test tell a refused timer from one that was
    // scheduled.
    int scheduleEvent(const foundation::TimeInterval& time, const Callback& callback,
                      Handle* handle) override
    {
        return d_refuse ? 1 : RecordingTimerScheduler::scheduleEvent(time, callback, handle);
    }

    // The flag is noted before the call is passed on, so the list of flags runs in step with the
    // cancellations made.
    int cancelEvent(Handle handle, bool wait) override
    {
        d_waits.push_back(wait);
        return RecordingTimerScheduler::cancelEvent(handle, wait);
    }

    void refuse() { d_refuse = true; }
    const std::vector<bool>& waits() const { return d_waits; }

  private:
    // There is no way to clear the flag, so from the first call to refuse() on, each later attempt
    // to schedule fails.
    bool d_refuse = false;
    std::vector<bool> d_waits;
};

// Rebuilds the rig's manager over `scheduler` (its retry strategies
// schedule there).
void useScheduler(ManagerRig* rig, const std::shared_ptr<ApiTimerEventScheduler>& scheduler)
{
    // The scheduler is stored first so that the manager built next picks it up. Call this before
    // bringing up connections or sending requests, since what the earlier manager knew does not
    // carry over to the new one.
    rig->d_scheduler = scheduler;
    rig->rebuild();
}

// Answers the back-end request that the proxy sent `index`-th with
// `result`, through the response function it was given.
void answerSent(ManagerRig& rig, std::size_t index, RequestResult::Type result,
                const api::MessageProlog& prolog = api::MessageProlog(1228, 99))
{
    // The request id and the context are those recorded for this very send, so the manager can
    // match the answer to the handle's current request. Index 0 is the first request sent. The
    // same index may be answered again, which the test without a retry strategy relies on.
    const auto sent = rig.d_proxy->sentAt(index);
    ASSERT_TRUE(sent.d_callback);
    sent.d_callback(result, prolog, foundation::Blob(rig.d_blobBufferFactory.get()),
                    sent.d_requestId, sent.d_context, nullptr);
}

// This is the same lookup as in UpdateRig, for the tests that build a ManagerRig themselves to
// choose its scheduler or its arguments. It yields null when the identity has no handle on that
// connection.
HandlePtr handleOf(ManagerRig& rig, const UserHandleImpl& identity,
                   const ConnectionContext& connection)
{
    HandlePtr handle;
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        handle = handles.find(identity.sequenceNumber(), connection);
    });
    return handle;
}

// An event without a message gives a placeholder, so the comparison fails with readable text and
// no null pointer is followed.
std::string failureDescription(const EventImpl& event)
{
    const auto message = firstMessage(event);
    return message ? valueAt(message->fieldImpl().get(), {"reason", "description"}) : "<none>";
}

TEST(AuthorizationRetryTest, TenResendsTenSecondsApartThenTheEleventhFailureIsFinal)
{
    testing_support::runInChild([] {
        // The three results are treated alike down to the text: a timeout, a communication error
        // and an authentication failure are all retried and all reported as ERROR_COMM.
        for (const RequestResult::Type result :
             {RequestResult::TIMEOUT, RequestResult::ERROR_COMM, RequestResult::AUTH_FAILURE}) {
            SCOPED_TRACE(RequestResult::toString(result));
            testing_support::LogCapture capture;
            // Starting at 1000 seconds makes the due times easy to follow: the first resend is due
            // at 1010, the second at 1020 and the tenth at 1100.
            foundation::ManualSchedulerClock clock(foundation::TimeInterval(1000, 0));
            const auto scheduler = std::make_shared<RecordingScheduler>(&clock);
            ManagerRig rig(1);
            useScheduler(&rig, scheduler);
            rig.d_manager->connectionUp(k_P0, [] {});
            const auto identity = rig.newIdentity();
            ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
            ASSERT_EQ(1u, rig.d_proxy->numSent());
            const HandlePtr handle = handleOf(rig, *identity, k_P0);
            ASSERT_TRUE(handle);

            for (int n = 1; n <= 10; ++n) {
                SCOPED_TRACE(n);
                // The original request has index 0 and the n-th resend has index n, so failure n
                // answers index n - 1. In round 3, for example, it is the second resend that
                // fails, and the third is then scheduled.
                answerSent(rig, static_cast<std::size_t>(n) - 1, result);
                const auto lines = logged(capture.observer(), k_INFO, "[0/1] --> ");
                ASSERT_EQ(static_cast<std::size_t>(n), lines.size());
                EXPECT_EQ("[0/1] --> authorization failed: ERROR_COMM (timeout?); scheduled "
                          "retry (retries: " + std::to_string(n) + ")",
                          lines.back());
                EXPECT_TRUE(rig.d_publisher->events().empty());
                EXPECT_TRUE(rig.calls().empty());
                // Due 10.0 s after now; nothing is resent before it fires.
                const auto scheduled = scheduler->scheduled();
                ASSERT_EQ(static_cast<std::size_t>(n), scheduled.size());
                EXPECT_EQ(foundation::TimeInterval(1000 + 10 * n, 0), scheduled.back().d_time);
                EXPECT_EQ(static_cast<std::size_t>(n), rig.d_proxy->numSent());
                // The clock has to move before the callback is called, as the next due time is
                // worked out from the current time. The callback is called by hand because the
                // scheduler only records; its list also keeps timers that have fired, so its size
                // equals the number of retries so far.
                clock.advanceTo(scheduled.back().d_time);
                scheduled.back().d_callback();
                ASSERT_EQ(static_cast<std::size_t>(n) + 1, rig.d_proxy->numSent());
                const auto resent = rig.d_proxy->sentAt(static_cast<std::size_t>(n));
                EXPECT_EQ(k_P0, resent.d_context);
                EXPECT_EQ(1227, resent.d_prolog.messageType());
                // The handle takes over the id of each resend. An answer is matched by that id, so
                // if the handle kept the old one, the next round's answer would not find it.
                EXPECT_EQ(resent.d_requestId, handle->d_contextId);
            }
            // Index 10 is the tenth resend and so the eleventh request. Its failure is counted as
            // 11 but schedules nothing, which leaves 10 timers and 11 sends. Only now do the
            // failure event and the failure function come, once each.
            answerSent(rig, 10, result);
            EXPECT_EQ("[0/1] --> authorization failed: ERROR_COMM (timeout?) (retries: 11)",
                      logged(capture.observer(), k_INFO, "[0/1] --> ").back());
            EXPECT_EQ(10u, scheduler->scheduled().size());
            EXPECT_EQ(11u, rig.d_proxy->numSent());
            const auto events = rig.d_publisher->events();
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(4, events[0]->eventType());
            EXPECT_EQ("authorization failed: ERROR_COMM (timeout?)",
                      failureDescription(*events[0]));
            EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        }
    });
}

TEST(AuthorizationRetryTest, AFailureOfAHandleWithoutRetryStrategyIsFinal)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // A VC answer of unknown type leaves the handle sent without a
        // strategy.
        ManagerRig rig(1, 4242);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        answerSent(rig, 0, RequestResult::FINAL_RESPONSE, api::MessageProlog(1236, 4242));
        ASSERT_FALSE(handleOf(rig, *identity, k_P0)->d_retryStrategy);

        // The first request is answered a second time, as the handle is still in the sent state
        // and no other request has gone out. With no strategy on the handle there is nothing to
        // ask for a retry, so the very first failure is final.
        answerSent(rig, 0, RequestResult::TIMEOUT);
        EXPECT_EQ(1u, logged(capture.observer(), k_INFO,
                             "Error processing: authorization failed: ERROR_COMM (timeout?) -- "
                             "no retry set")
                          .size())
            << capture.observer().namedText();
        const auto events = rig.d_publisher->events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ("authorization failed: ERROR_COMM (timeout?)", failureDescription(*events[0]));
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        EXPECT_EQ(1u, rig.d_proxy->numSent());
    });
}

TEST(AuthorizationRetryTest, AnIoErrorLeavesTheHandleWaitingDeliversNothingAndKeepsTheFailover)
{
    ManagerRig rig(1);
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    // No connection is up yet, so the call succeeds without sending anything and the request waits
    // for one. This makes P0's coming up a failover that has a handle to wait for.
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
    ASSERT_EQ(0u, rig.d_proxy->numSent());
    int completed = 0;
    rig.d_manager->connectionUp(k_P0, [&] { ++completed; });
    ASSERT_EQ(1u, rig.d_proxy->numSent());
    api::MessageProlog authorized(1228, 77);
    const unsigned char info[4] = {1, 2, 3, 4};
    authorized.addOption(UserHandleImpl::k_AUTH_USER_INFO_OPTION, info, 1);
    // The identity is marked as authorized before the error so that losing the authorization can
    // be observed.
    identity->setAuthorization(k_P0, authorized);
    const HandlePtr handle = handleOf(rig, *identity, k_P0);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->d_retryStrategy);
    // This is checked before the error so that finding the same entry afterwards means it was
    // kept. Without it, a failover that had never been set up would look the same as one with
    // nothing to complete.
    rig.d_manager->inspect(
        [&](auto&, auto&, auto& failover) { ASSERT_EQ(1u, failover.count(k_P0)); });

    // Unlike a timeout, an IO error is not retried on the same connection. The handle is taken off
    // P0, loses its strategy and goes to the waiting handles, where it can be sent on another
    // connection later.
    answerSent(rig, 0, RequestResult::IO_ERROR);
    EXPECT_FALSE(identity->isAuthorizedOn(k_P0));
    EXPECT_EQ(AuthorizationHandle::e_WAITING, handle->d_state);
    EXPECT_FALSE(handle->d_retryStrategy);
    // The handle must move as the same object: it leaves the map by connection, is the single
    // entry of the waiting list, and is still held by P0's failover. That last hold is why the
    // completion function has not run, while request 1 stays the active one.
    rig.d_manager->inspect([&](auto& handles, auto& requests, auto& failover) {
        const auto* pool = handles.pool(identity.get());
        ASSERT_TRUE(pool);
        EXPECT_TRUE(pool->d_handlesByConnection.empty());
        ASSERT_EQ(1u, pool->d_waitingHandles.size());
        EXPECT_EQ(handle, pool->d_waitingHandles.front());
        // The connection's failover still waits for it.
        ASSERT_EQ(1u, failover.count(k_P0));
        EXPECT_EQ(1u, failover.at(k_P0)->d_handles.count(handle));
        EXPECT_EQ(CorrelationId(1), *requests.findByIdentity(identity.get())->d_activeCorrelationId);
    });
    EXPECT_EQ(0, completed);
    EXPECT_EQ(0, queue->events().length());
    EXPECT_TRUE(rig.d_publisher->events().empty());
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_TRUE(rig.d_proxy->cancelled().empty());
    EXPECT_EQ(1u, rig.d_proxy->numSent());
}

// A resend whose timer dispatch already holds its strategy while the
// handle moves on (the test keeps the strategy, as such a dispatch does).
TEST(AuthorizationRetryTest, AStaleResendOfAHandleSentElsewhereSendsNothing)
{
    foundation::ManualSchedulerClock clock(foundation::TimeInterval(1000, 0));
    const auto scheduler = std::make_shared<RecordingScheduler>(&clock);
    ManagerRig rig(2);
    useScheduler(&rig, scheduler);
    rig.d_proxy->start(0);
    rig.d_proxy->start(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    ASSERT_EQ(1u, rig.d_proxy->numSent());
    const HandlePtr handle = handleOf(rig, *identity, k_P0);
    ASSERT_TRUE(handle);
    answerSent(rig, 0, RequestResult::TIMEOUT);
    ASSERT_EQ(1u, scheduler->scheduled().size());
    // The record is copied with its callback, so the test can fire it after the handle has moved
    // on, as a timer that was already running would.
    const auto due = scheduler->scheduled().back();
    // Dropping a strategy makes its callback do nothing, as the DelayedRetry test shows. Holding
    // it here lets the callback get through to the manager, so it is the manager's own check of
    // the handle that is tested.
    const std::shared_ptr<Authorization_RetryStrategy> held = handle->d_retryStrategy;

    // P0 goes down and P1 comes up: the handle is sent on P1.
    rig.d_manager->connectionDown(k_P0);
    rig.d_manager->connectionUp(k_P1, [] {});
    // The handle itself moves to P1 and is not replaced, so the stale resend still finds a live
    // handle in the sent state. What tells the two apart is the connection: the resend was meant
    // for P0.
    ASSERT_EQ(handle, handleOf(rig, *identity, k_P1));
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    const unsigned int sentOnP1 = rig.d_proxy->sentAt(1).d_requestId;

    // The stale resend for P0 fires; were it sent and refused, it would
    // take the handle off P1.
    rig.d_proxy->script({static_cast<int>(SendStatus::IO_ERROR)});
    // Attempts are compared as well as sends, because the next send is scripted to fail and a
    // refused one might not show among those sent.
    const int attempts = rig.d_proxy->numAttempts();
    clock.advanceTo(due.d_time);
    due.d_callback();
    EXPECT_EQ(attempts, rig.d_proxy->numAttempts());
    EXPECT_EQ(2u, rig.d_proxy->numSent());
    EXPECT_EQ(sentOnP1, handle->d_contextId);
    EXPECT_EQ(AuthorizationHandle::e_SENT, handle->d_state);
    EXPECT_EQ(k_P1, handle->d_connection);
    EXPECT_EQ(handle, handleOf(rig, *identity, k_P1));

    // The same for a handle that only waits, and one that was cancelled.
    rig.d_manager->connectionDown(k_P1);
    // The callback is fired once while the handle waits on no connection and once more after its
    // request was cancelled. The single comparison of attempts at the end covers both, since
    // either resend would raise the number.
    ASSERT_EQ(AuthorizationHandle::e_WAITING, handle->d_state);
    due.d_callback();
    rig.d_manager->cancel(CorrelationId(1));
    due.d_callback();
    EXPECT_EQ(attempts, rig.d_proxy->numAttempts());
    EXPECT_TRUE(held);
}

TEST(AuthorizationRetryTest, AStalePermissionResendSendsNothing)
{
    foundation::ManualSchedulerClock clock(foundation::TimeInterval(1000, 0));
    const auto scheduler = std::make_shared<RecordingScheduler>(&clock);
    ManagerRig rig(1, 4242);
    useScheduler(&rig, scheduler);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    // This answer makes the manager send a follow-up through the request provider, and it is that
    // second request whose resend is tested. Its timeout uses the same delayed strategy, so one
    // timer is scheduled on the recording scheduler.
    answerSent(rig, 0, RequestResult::FINAL_RESPONSE, api::MessageProlog(1058, 4242));
    const auto requests = rig.d_requestProvider->sent();
    ASSERT_EQ(1u, requests.size());
    requests[0].d_callback(RequestResult::TIMEOUT, api::MessageProlog(1214, 14871),
                           foundation::Blob(), nullptr);
    ASSERT_EQ(1u, scheduler->scheduled().size());
    const auto due = scheduler->scheduled().back();
    const HandlePtr handle = handleOf(rig, *identity, k_P0);
    ASSERT_TRUE(handle);
    const std::shared_ptr<Authorization_RetryStrategy> held = handle->d_retryStrategy;

    // The connection went down: the handle waits for another.
    rig.d_manager->connectionDown(k_P0);
    ASSERT_EQ(AuthorizationHandle::e_WAITING, handle->d_state);
    clock.advanceTo(due.d_time);
    due.d_callback();
    // The provider has still seen one request only. The handle left the connection for which the
    // follow-up was made, so the late timer must not repeat it.
    EXPECT_EQ(1u, rig.d_requestProvider->sent().size());
    EXPECT_TRUE(held);
}

TEST(DelayedRetryTest, APendingResendIsNotCountedAndADroppedStrategyCancelsAndIsNotReached)
{
    foundation::ManualSchedulerClock clock(foundation::TimeInterval(50, 500));
    const auto scheduler = std::make_shared<RecordingScheduler>(&clock);
    Authorization_DelayedRetryFactory factory(scheduler);
    int resent = 0;
    std::shared_ptr<Authorization_RetryStrategy> strategy = factory.create([&] { ++resent; });
    // The pending timer can be read only through the concrete class. The plain pointer does not
    // keep the strategy alive, so it may be used only until the strategy is reset further down.
    auto* delayed = dynamic_cast<DelayedRetry*>(strategy.get());
    ASSERT_NE(nullptr, delayed);
    EXPECT_EQ(0, strategy->retryCount());
    EXPECT_EQ(-1, delayed->pendingTimer());

    // The second call comes while the first timer is pending: it schedules nothing and leaves the
    // count at 1, so repeated failures before a resend use up one retry. The due time is exactly
    // ten seconds on, from 50 to 60, with the smaller unit unchanged.
    EXPECT_EQ(Authorization_RetryStrategy::e_SCHEDULED, strategy->retry());
    EXPECT_EQ(Authorization_RetryStrategy::e_ALREADY_SCHEDULED, strategy->retry());
    EXPECT_EQ(1, strategy->retryCount());
    ASSERT_EQ(1u, scheduler->scheduled().size());
    EXPECT_EQ(foundation::TimeInterval(60, 500), scheduler->scheduled()[0].d_time);
    EXPECT_EQ(scheduler->scheduled()[0].d_handle, delayed->pendingTimer());

    // Firing clears the pending timer before resending.
    scheduler->scheduled()[0].d_callback();
    EXPECT_EQ(1, resent);
    // The value -1 stands for no pending timer, as it did before the first retry. Had it not been
    // cleared, the next call would be taken as already scheduled and no further resend would
    // follow.
    EXPECT_EQ(-1, delayed->pendingTimer());

    // Dropped with a resend pending: the timer is cancelled without waiting
    // (strategies are dropped under the manager's mutex, which a resend
    // takes), and firing it anyway reaches nothing.
    EXPECT_EQ(Authorization_RetryStrategy::e_SCHEDULED, strategy->retry());
    const auto pending = scheduler->scheduled().back();
    strategy.reset();
    // Only the second timer is cancelled. The first one has fired and is no longer pending, so
    // dropping the strategy has nothing to do for it.
    EXPECT_EQ(std::vector<ApiTimerEventScheduler::Handle>{pending.d_handle},
              scheduler->cancelled());
    EXPECT_EQ(std::vector<bool>{false}, scheduler->waits());
    pending.d_callback();
    EXPECT_EQ(1, resent);

    // Exhausted past ten counted calls; the count keeps growing.
    strategy = factory.create([&] { ++resent; });
    // Each timer is fired before the next call, since a call made with a resend pending would not
    // be counted. The new strategy starts from zero, so all ten calls are scheduled whatever the
    // dropped one had used.
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(Authorization_RetryStrategy::e_SCHEDULED, strategy->retry()) << i;
        scheduler->scheduled().back().d_callback();
    }
    EXPECT_EQ(Authorization_RetryStrategy::e_EXHAUSTED, strategy->retry());
    EXPECT_EQ(Authorization_RetryStrategy::e_EXHAUSTED, strategy->retry());
    // Ten scheduled calls and two refused ones make 12. The resends come to 11: one from the first
    // strategy, ten from this one, and none from the timer that fired after its strategy was
    // dropped or from the two exhausted calls.
    EXPECT_EQ(12, strategy->retryCount());
    EXPECT_EQ(11, resent);

}

TEST(DelayedRetryTest, ARefusedTimerEndsTheRetriesWithAWarning)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        foundation::ManualSchedulerClock clock(foundation::TimeInterval(50, 500));
        const auto scheduler = std::make_shared<RecordingScheduler>(&clock);
        Authorization_DelayedRetryFactory factory(scheduler);
        // No resend will come, so the request is not kept waiting for one.
        scheduler->refuse();
        const auto strategy = factory.create([] {});
        // The refusal gives the same result as running out of retries, so a caller needs no
        // separate case for it and can treat the failure as final. The attempt is counted even so,
        // which is why the warning speaks of retry 1.
        EXPECT_EQ(Authorization_RetryStrategy::e_EXHAUSTED, strategy->retry());
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "WARN qvlink.session.authorizationretry The resend of an authorization "
                         "request could not be scheduled (retry 1); it is not retried"))
            << capture.observer().namedText();
    });
}

}  // namespace
}  // namespace qvlink::authorizationManagerUpdatesTest
