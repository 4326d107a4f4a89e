// The subscription registry and the snapshot context under concurrent use:
// a writer registering and removing data sets and taking snapshots against
// readers that look streams up under the read lock and walk snapshots; and
// requests added, removed and terminated on one context from several
// threads, every request accounted for exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationregistry.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/snapshotcontext.h"
#include "src/subscriptions/subscriptionregistry.h"

namespace qvlink::subscriptionRegistryConcurrencyTest {

TEST(SubscriptionRegistryConcurrencyTest, WriterAgainstReaders)
{
    constexpr int k_STREAMS = 16;
    constexpr int k_ROUNDS = 400;
    auto registry = std::make_shared<SubscriptionRegistry>();
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    std::vector<std::shared_ptr<const TickDeliveryInfo>> receivers;
    for (int i = 0; i < k_STREAMS; ++i) {
        receivers.push_back(std::make_shared<const TickDeliveryInfo>(CorrelationId(i + 1),
                                                                     service));
    }
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done.load()) {
                for (int i = 0; i < k_STREAMS; ++i) {
                    const SubscriptionRegistryStreamId key(i, ConnectionContext(1, r % 2));
                    std::vector<std::shared_ptr<const TickDeliveryInfo>> copied;
                    registry->lock();
                    if (const SubscriptionRegistryEntry* entry = registry->lookup(key)) {
                        copied = entry->d_receivers;
                    }
                    registry->unlock();
                    for (const auto& receiver : copied) {
                        // Each receiver of stream i is the data set i.
                        EXPECT_EQ(CorrelationId(i + 1), receiver->correlationId());
                        seen.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                // A snapshot needs no lock and never changes.
                const auto snapshot = registry->tickDeliveryInfo();
                const std::size_t size = snapshot->size();
                snapshot->lock();
                snapshot->unlock();
                EXPECT_EQ(size, snapshot->size());
            }
        });
    }

    for (int round = 0; round < k_ROUNDS; ++round) {
        for (int i = 0; i < k_STREAMS; ++i) {
            registry->insert(SubscriptionRegistryStreamId(i, ConnectionContext(1, round % 2)),
                             receivers[i], RequestGuid());
        }
        registry->tickDeliveryInfo();
        if (round % 2 == 0) {
            registry->removeAll(receivers);
        }
        else {
            for (const auto& receiver : receivers) {
                registry->remove(receiver.get());
            }
        }
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0u, registry->size());
    EXPECT_EQ(0, registry->serviceLoggerCount());
}

TEST(SnapshotContextConcurrencyTest, AddRemoveAndTerminateAccountForEveryRequest)
{
    constexpr int k_PER_THREAD = 300;
    auto registry = std::make_shared<CorrelationRegistry>();
    auto context = SnapshotContext::create(CorrelationId(1), registry);
    context->markAvailable();

    std::atomic<int> refused{0};
    // The ids each adding thread got accepted and never removed.
    std::vector<std::vector<std::uint64_t>> kept(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_PER_THREAD; ++i) {
                const CorrelationId id(static_cast<std::uint64_t>(1000 * (t + 1) + i));
                // Not registered: no generation to release.
                if (context->addWaitingRequest(id, 0) == 2) {
                    refused.fetch_add(1);
                    continue;
                }
                if (i % 3 == 0) {
                    context->removeRequests({id});
                }
                else {
                    kept[t].push_back(id.data().value.intValue);
                }
                if (i % 7 == 0) {
                    context->startServing();
                }
            }
        });
    }
    SnapshotContext::Ids terminated;
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            context->servedRequests();
            context->isCancelledAndIdle();
        }
        terminated = context->terminate();
    });
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(SnapshotContext::e_TERMINATED, context->state());
    EXPECT_TRUE(context->servedRequests().empty());
    EXPECT_EQ(2, context->addWaitingRequest(CorrelationId(7), 0));
    std::set<std::uint64_t> unique;
    for (const CorrelationId& id : terminated) {
        unique.insert(id.data().value.intValue);
    }
    EXPECT_EQ(unique.size(), terminated.size());
    // Every id that was accepted and never removed comes back from the
    // termination (waiting or served); a removed one may come back only
    // when the termination ran between its add and its removal.
    for (const std::vector<std::uint64_t>& ids : kept) {
        for (const std::uint64_t id : ids) {
            EXPECT_EQ(1u, unique.count(id)) << id;
        }
    }
    EXPECT_LE(terminated.size() + static_cast<std::size_t>(refused.load()),
              static_cast<std::size_t>(3 * k_PER_THREAD));
}

}  // namespace qvlink::subscriptionRegistryConcurrencyTest
