#ifndef TESTS_SRC_SUBSCRIPTIONS_SUBSCRIPTIONMANAGERLOGS_TESTUTIL_H
#define TESTS_SRC_SUBSCRIPTIONS_SUBSCRIPTIONMANAGERLOGS_TESTUTIL_H

// The one log capture of the subscription manager's test program, and the
// messages it holds under the manager's category.

#include <string>
#include <vector>

#include "testing/logcapture.h"

namespace qvlink::subscriptionManagerTest {

// The log capture of this test program (one for all its files).
testing_support::LogRecordingObserver& logs();

// The messages logged under `category` (the manager's by default) at
// `severity`.
inline std::vector<std::string> loggedAt(int severity,
                                         const char* category =
                                             "qvlink.session.subscriptionmanager.{7}")
{
    std::vector<std::string> result;
    for (const testing_support::LoggedRecord& record : logs().recordsOf(category)) {
        if (record.d_severity == severity) {
            result.push_back(record.d_message);
        }
    }
    return result;
}

// Whether exactly `text` was logged under the manager's category at
// `severity`.
inline bool wasLogged(int severity, const std::string& text)
{
    for (const std::string& message : loggedAt(severity)) {
        if (message == text) {
            return true;
        }
    }
    return false;
}

}  // namespace qvlink::subscriptionManagerTest

#endif
