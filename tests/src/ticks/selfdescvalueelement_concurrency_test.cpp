// A self-describing value element read by several threads at once: every
// thread asking for its text gets the one kept text.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/schema/datatype.h"
#include "src/ticks/selfdescvalueelementimpl.h"
#include "testing/elementtrees.h"

namespace qvlink::selfDescValueElementConcurrencyTest {

// Holds eight threads at a barrier, then lets them all ask one const element for its text, so that
// making the text for the first time is contended.
TEST(SelfDescValueElementConcurrencyTest, ThreadsReadingTheTextGetOnePointer)
{
    testing_support::ElementSchema schema;
    const SchemaFieldDefImpl* definition =
        schema.complex("M", {{"f", schema.simple(DataType::FLOAT64)}})
            ->findElementDefinition(Name("f"));
    // An IEEE_DOUBLE record (type 7, length 12) of field 1 holding 1.5.
    const unsigned char record[] = {0x38, 0x0C, 0x00, 0x01, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
    // The element is given a bare pointer, so the record stays in scope until every thread has
    // been joined.
    const SelfDescValueElementImpl element(record, definition);

    constexpr int k_THREADS = 8;
    std::vector<const char*> texts(k_THREADS, nullptr);
    // A slot left at -1 fails the comparison with 0 below.
    std::vector<int> results(k_THREADS, -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Early threads yield here until the eighth arrives; otherwise the first could finish
            // before the last starts.
            ready.fetch_add(1);
            while (ready.load() < k_THREADS) {
                std::this_thread::yield();
            }
            std::size_t length = 0;
            // Each thread writes only its own slots of vectors that are never resized, so no lock
            // is needed.
            results[t] = element.getValueAsString(&texts[t], &length, 0);
            if (length != 8) {
                results[t] = -2;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < k_THREADS; ++t) {
        EXPECT_EQ(0, results[t]) << t;
        EXPECT_EQ(texts[0], texts[t]) << t;
    }
    EXPECT_STREQ("1.500000", texts[0]);
}

}  // namespace qvlink::selfDescValueElementConcurrencyTest
