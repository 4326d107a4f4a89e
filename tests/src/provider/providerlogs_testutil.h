#ifndef TESTS_SRC_PROVIDER_PROVIDERLOGS_TESTUTIL_H
#define TESTS_SRC_PROVIDER_PROVIDERLOGS_TESTUTIL_H

// One logger manager for the whole provider test program, recording every
// record from TRACE up. Components that bind their category when built
// must be built after the first call.

#include "testing/logcapture.h"

namespace qvlink::providerTestUtil {

inline testing_support::LogRecordingObserver& providerLogs()
{
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

}  // namespace qvlink::providerTestUtil

#endif
