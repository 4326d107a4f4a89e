#ifndef TESTING_LOWLEVELLOGCAPTURE_H
#define TESTING_LOWLEVELLOGCAPTURE_H

// Routes the low-level log into a list of messages for as long as the
// capture lives, and puts the previous handler back afterwards. Messages
// from any thread are recorded.

#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/lowlevellog.h"

namespace testing_support {

struct LowLevelMessage {
    int severity;
    std::string file;
    int line;
    std::string text;
};

class LowLevelLogCapture {
  public:
    LowLevelLogCapture() : d_previous(qvlink::foundation::LowLevelLog::setHandler(&record)) { clear(); }
    ~LowLevelLogCapture() { qvlink::foundation::LowLevelLog::setHandler(d_previous); }
    LowLevelLogCapture(const LowLevelLogCapture&) = delete;
    LowLevelLogCapture& operator=(const LowLevelLogCapture&) = delete;

    std::vector<LowLevelMessage> messages() const
    {
        std::lock_guard<std::mutex> guard(mutex());
        return store();
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex());
        store().clear();
    }

  private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<LowLevelMessage>& store()
    {
        static std::vector<LowLevelMessage> instance;
        return instance;
    }
    static void record(int severity, const char* file, int line, const char* text)
    {
        std::lock_guard<std::mutex> guard(mutex());
        store().push_back({severity, file ? file : "", line, text ? text : ""});
    }

    qvlink::foundation::LowLevelLog::Handler d_previous;
};

}  // namespace testing_support

#endif
