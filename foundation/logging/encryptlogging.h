#ifndef FOUNDATION_LOGGING_ENCRYPTLOGGING_H
#define FOUNDATION_LOGGING_ENCRYPTLOGGING_H

// The writer of a secure log: a tamper-evident record of selected messages
// in files of their own. Each message handed to `log` is queued; a writer
// thread turns it into a framed record that carries an MD5 digest of its
// text mixed with a 16-byte integrity value, encodes the record in base64
// with CR LF line breaks and appends it through a `RollingOverFileAppender`.
// Nothing is enciphered: the text can be read back by decoding the base64,
// and the digest shows whether it was altered by someone who does not know
// the integrity value.
//
// Record frame, for a text of L bytes and P = L rounded up to a multiple of
// 4 (P + 24 bytes in all):
//   01 00 00 00          record marker (the 32-bit value 1, least significant byte first)
//   P + 16               32-bit, big-endian
//   the text, then P - L zero bytes
//   MD5 (text bytes followed by the 16-byte integrity value)
// In the file the frame is base64 (RFC 4648, "=" padding) with CR LF after
// every 76 characters when more follow, and a final CR LF.
//
// The text of a record is "\n" <UTC time, DDMONYYYY_hh:mm:ss.ffffff> " "
// <instance number> " " <message id> "\n[" <severity name> "] " <text> "\n".
// Message ids count 0, 1, 2 ... in the order `log` accepts messages; the
// instance number (0 to 32767) is drawn at random for each writer.
//
// The integrity value is a setting, read once per process: the environment
// variable QVLINK_SECURELOG_INTEGRITY holding 32 hexadecimal digits (the 16
// bytes in order). Unset, it is the default: the 16 ASCII bytes of
// "qvlink-securelog". A value that is not 32 hexadecimal digits is reported
// on standard error (without the value) and the default is used. Whoever
// verifies the files uses the same setting.
//
// The queue holds at most 262,144 messages; a message arriving at a full
// queue pushes the oldest one out, which leaves a gap in the ids. When the
// writer stops (destruction), what is still queued is written before the
// thread ends; `log` then refuses further messages.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/logging/rollingoverfileappender.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

// The 16-byte integrity value, the same for every writer of the process.
class EncryptLoggingHash {
  public:
    static constexpr std::size_t k_SIZE = 16;

    // The value of the setting (see above), established on first use.
    static std::shared_ptr<const EncryptLoggingHash> processValue();

    // Parses 32 hexadecimal digits (either case): 0, or -1 when `text` is
    // anything else (the value is then unchanged).
    int parse(std::string_view text);

    const unsigned char* bytes() const { return d_bytes; }

  private:
    unsigned char d_bytes[k_SIZE] = {};
};

class EncryptLogging {
  public:
    // The most messages that wait for the writer.
    static constexpr std::size_t k_MAX_QUEUED_MESSAGES = 262144;

    // Base64 characters per line of an encoded record.
    static constexpr int k_LINE_LENGTH = 76;

    struct Message {
        std::string d_text;
        int d_severity;
        int d_id;
    };

    // Opens the appender on "<folder><name>.log" with `sizeLimit` bytes and
    // `backups` numbered backups, and starts the writer thread.
    EncryptLogging(const std::string& name, const std::string& folder, int sizeLimit,
                   int backups, Allocator* allocator = nullptr);

    // Stops the writer after it has written every queued message, then
    // closes the files.
    ~EncryptLogging();

    EncryptLogging(const EncryptLogging&) = delete;
    EncryptLogging& operator=(const EncryptLogging&) = delete;

    // Queues `text` at `severity` under the next message id: 0; 1 when the
    // log file is not open or the writer has stopped (the message is
    // dropped and takes no id).
    int log(int severity, const char* text);

    int instanceNumber() const { return d_instanceNumber; }

    // Writes the encoded record of `text` (the whole text of a record) with
    // the integrity value `integrity` to `result`; an empty text gives an
    // empty result.
    static void encodeRecord(std::string* result, std::string_view text,
                             const EncryptLoggingHash& integrity);

  private:
    using MessagePtr = std::shared_ptr<Message>;
    using Queue = std::deque<MessagePtr, StlAllocator<MessagePtr>>;

    // The writer thread's loop.
    void run();

    void writeMessage(const Message& message);

    Allocator* d_allocator_p;
    int d_instanceNumber;
    int d_nextMessageId = 0;                        // under d_mutex
    std::shared_ptr<const EncryptLoggingHash> d_integrity;
    Queue d_queue;                                  // under d_mutex
    Mutex d_mutex;
    Condition d_condition;
    ThreadHandle d_writer;
    bool d_stopped = false;                         // under d_mutex
    bool d_running = false;                         // the writer thread was started
    RollingOverFileAppender d_appender;             // the writer thread's, after construction
    bool d_fileOpen;                                // the appender opened at construction
};

}  // namespace qvlink::foundation

#endif
