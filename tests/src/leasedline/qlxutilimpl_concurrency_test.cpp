// The leased-line options' result holder under concurrent results: a late
// result after the wait gave up is stored in a live holder (which keeps it
// until the callback goes), and a second result of one request (partial,
// then final) neither writes the holder the requester reads nor releases
// it twice.

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/requestguid.h"
#include "src/leasedline/pellixadapter.h"
#include "src/leasedline/qlxutilimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink::qlxutilimplConcurrencyTest {

foundation::TimeInterval secondsFromNow(double seconds)
{
    foundation::TimeInterval deadline = foundation::SystemTime::now(foundation::e_REALTIME);
    deadline.addInterval(0, static_cast<std::int64_t>(seconds * 1e9));
    return deadline;
}

api::MessageProlog prologOfType(std::uint16_t type)
{
    api::MessageProlog prolog;
    prolog.setMessageType(type);
    return prolog;
}

TEST(QlxUtilImplConcurrencyTest, ASecondResultChangesNothing)
{
    for (int round = 0; round < 20; ++round) {
        const auto holder = std::make_shared<PellixResponseHolder>();
        const foundation::Blob payload;
        const foundation::NullableValue<RequestGuid> requestId{RequestGuid()};
        std::thread answers([holder, &payload, &requestId] {
            responseCallback(holder, 1, prologOfType(1), payload, requestId);
            responseCallback(holder, 0, prologOfType(2), payload,
                             foundation::NullableValue<RequestGuid>());
        });
        ASSERT_EQ(0, holder->d_semaphore.timedWait(secondsFromNow(10)));
        // The requester reads while the second result may be arriving.
        EXPECT_EQ(1, holder->d_responseType);
        EXPECT_EQ(1, holder->d_prolog.messageType());
        EXPECT_FALSE(holder->d_requestId.isNull());
        answers.join();
        EXPECT_EQ(1, holder->d_responseType);
        // Released once only.
        EXPECT_NE(0, holder->d_semaphore.timedWait(secondsFromNow(0)));
    }
}

// A session that keeps the callback and answers only when told, after the
// requester gave up.
class LateSession : public QlxSession {
  public:
    int start() override { return 0; }

    int sendRequest(api::MessageProlog*, const foundation::Blob&, const CorrelationId&,
                    const QlxResponseCallback& callback,
                    const foundation::TimeInterval&) override
    {
        d_callback = callback;
        return 0;
    }

    QlxResponseCallback d_callback;
};

// A payload of one buffer whose ownership `watch` follows: it stays alive
// while a holder keeps the result that carried it.
foundation::Blob watchedPayload(std::weak_ptr<char>* watch)
{
    const std::shared_ptr<char> bytes(new char[8](), std::default_delete<char[]>());
    *watch = bytes;
    foundation::Blob payload;
    payload.appendDataBuffer(foundation::BlobBuffer(bytes, 8));
    return payload;
}

TEST(QlxUtilImplConcurrencyTest, ALateResultFindsItsHolder)
{
    const auto session = std::make_shared<LateSession>();
    {
        QlxUtilImpl util(session, std::make_shared<PellixAdapterImpl>(),
                         foundation::TimeInterval(0, 20000000),
                         foundation::TimeInterval(0, 20000000));
        SessionParametersImpl options;
        EXPECT_EQ(6, util.getOptionsForLeasedLines(&options, TlsOptionsImpl(),
                                                   QlxUtil::REMOTE_8194));
    }
    ASSERT_TRUE(session->d_callback);
    // The requester gave up; the results come on another thread.
    std::weak_ptr<char> late;
    std::weak_ptr<char> second;
    std::thread answers([session, &late, &second] {
        const foundation::NullableValue<RequestGuid> requestId{RequestGuid()};
        session->d_callback(0, api::MessageProlog(), watchedPayload(&late), requestId);
        session->d_callback(1, api::MessageProlog(), watchedPayload(&second), requestId);
    });
    answers.join();
    // The late result was stored in its holder, which keeps its payload;
    // the second result of the request was not.
    EXPECT_FALSE(late.expired());
    EXPECT_TRUE(second.expired());
    // The holder, and the result in it, go with the callback that holds it.
    session->d_callback = nullptr;
    EXPECT_TRUE(late.expired());
}

}  // namespace qvlink::qlxutilimplConcurrencyTest
