// The leased-line options' result holder under concurrent results: a late
// result after the wait gave up lands in a live holder, and a second result
// of one request (partial, then final) neither writes the holder the
// requester reads nor releases it twice.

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
    std::thread late([session] {
        const foundation::Blob payload;
        const foundation::NullableValue<RequestGuid> requestId{RequestGuid()};
        session->d_callback(0, api::MessageProlog(), payload, requestId);
        session->d_callback(1, api::MessageProlog(), payload, requestId);
    });
    late.join();
    session->d_callback = nullptr;
}

}  // namespace qvlink::qlxutilimplConcurrencyTest
