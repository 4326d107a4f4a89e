/*
 * Queues log messages in memory and writes them from one background thread as base64 records that
 * carry a digest. `log` copies the text into a bounded queue under the mutex and signals; `run`
 * takes the whole queue at once and passes each message through `writeMessage` and `encodeRecord`
 * to the file appender. The digest mixes in an integrity value fixed once per process, from an
 * environment variable or a built-in default. Destruction lets the thread finish the queue before
 * joining it.
 */
#include "foundation/logging/encryptlogging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/logging/severity.h"
#include "foundation/system/md5.h"
#include "foundation/system/randomdevice.h"
#include "foundation/threads/once.h"
#include "foundation/time/datetime.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

const char k_INTEGRITY_VARIABLE[] = "QVLINK_SECURELOG_INTEGRITY";
const char k_DEFAULT_INTEGRITY[] = "qvlink-securelog";
// The default is copied as raw bytes without its terminating zero, so its length must match
// exactly.
static_assert(sizeof k_DEFAULT_INTEGRITY - 1 == EncryptLoggingHash::k_SIZE);

const char k_BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Frame bytes around the text: marker and length before, digest after.
constexpr std::size_t k_FRAME_OVERHEAD = 24;

// A text length whose encoded record (about 4/3 of the frame, plus 2 bytes
// per 76 characters) still fits an append's int length, with room for the
// record's header.
constexpr std::size_t k_MAX_TEXT_LENGTH = 1500000000;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends `frame` in base64 to `result`, with CR LF after every 76 output
// characters when more follow, and a final CR LF.
void appendBase64Lines(std::string* result, const unsigned char* frame, std::size_t length)
{
    // Each started group of three bytes gives four characters: a 28-byte frame gives 40.
    const std::size_t characters = (length + 2) / 3 * 4;
    result->reserve(result->size() + characters + 2 * (characters / EncryptLogging::k_LINE_LENGTH) +
                    2);
    int column = 0;
    auto put = [&](char c) {
        // Breaking before the next character, not after the 76th, keeps a full last line from
        // being followed by an empty one.
        if (column == EncryptLogging::k_LINE_LENGTH) {
            result->append("\r\n");
            column = 0;
        }
        result->push_back(c);
        ++column;
    };
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes make 24 bits, cut from the top into four 6-bit indexes: 01 00 00 gives 0,
        // 16, 0, 0, which is "AQAA".
        const std::uint32_t group =
            (std::uint32_t(frame[i]) << 16) | (std::uint32_t(frame[i + 1]) << 8) | frame[i + 2];
        put(k_BASE64[(group >> 18) & 63]);
        put(k_BASE64[(group >> 12) & 63]);
        put(k_BASE64[(group >> 6) & 63]);
        put(k_BASE64[group & 63]);
    }
    if (i < length) {
        // One or two bytes remain. The missing bits count as zero and '=' fills the group: two for
        // a single byte, one for two bytes.
        const bool two = i + 1 < length;
        const std::uint32_t group =
            (std::uint32_t(frame[i]) << 16) | (two ? std::uint32_t(frame[i + 1]) << 8 : 0);
        put(k_BASE64[(group >> 18) & 63]);
        put(k_BASE64[(group >> 12) & 63]);
        put(two ? k_BASE64[(group >> 6) & 63] : '=');
        put('=');
    }
    result->append("\r\n");
}

// A number from 0 to 32767 that differs between writers.
int drawInstanceNumber()
{
    unsigned char bytes[2];
    if (RandomDevice::getRandomBytes(bytes, sizeof bytes) == 0) {
        return ((bytes[0] << 8) | bytes[1]) & 0x7fff;
    }
    // Without random bytes the clock tells writers apart.
    return int(CurrentTime::now().nanoseconds() ^ CurrentTime::now().seconds()) & 0x7fff;
}

}  // namespace

// --- EncryptLoggingHash -----------------------------------------------------------

int EncryptLoggingHash::parse(std::string_view text)
{
    if (text.size() != 2 * k_SIZE) {
        return -1;
    }
    // Decoded into a local buffer first, so that a bad digit halfway leaves the current value
    // whole. `processValue` relies on this to keep its default.
    unsigned char bytes[k_SIZE];
    for (std::size_t i = 0; i < k_SIZE; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return -1;
        }
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(d_bytes, bytes, k_SIZE);
    return 0;
}

std::shared_ptr<const EncryptLoggingHash> EncryptLoggingHash::processValue()
{
    static Once once;
    static std::shared_ptr<const EncryptLoggingHash>* value = nullptr;
    OnceGuard guard(&once);
    while (guard.enter()) {
        auto hash = std::allocate_shared<EncryptLoggingHash>(
            StlAllocator<EncryptLoggingHash>(AllocatorDefaults::globalAllocator()));
        std::memcpy(hash->d_bytes, k_DEFAULT_INTEGRITY, k_SIZE);
        const char* setting = std::getenv(k_INTEGRITY_VARIABLE);
        // An unset variable keeps the default silently; one that is set but empty fails the length
        // test in `parse` and is reported.
        if (setting && hash->parse(setting) != 0) {
            const std::string message = std::string("Invalid ") + k_INTEGRITY_VARIABLE +
                                        " value (32 hexadecimal digits expected). "
                                        "Defaulting to the documented integrity value.\n";
            std::fwrite(message.data(), 1, message.size(), stderr);
            std::fflush(stderr);
        }
        // Kept until the process ends: writers may run during exit.
        value = new std::shared_ptr<const EncryptLoggingHash>(std::move(hash));
        guard.leave();
    }
    return *value;
}

// --- EncryptLogging ---------------------------------------------------------------

EncryptLogging::EncryptLogging(const std::string& name, const std::string& folder,
                               int sizeLimit, int backups, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_instanceNumber(drawInstanceNumber())
, d_integrity(EncryptLoggingHash::processValue())
, d_queue(StlAllocator<MessagePtr>(d_allocator_p))
, d_condition(e_REALTIME, d_allocator_p)
, d_appender(name, folder, sizeLimit, backups + 1, d_allocator_p)
, d_fileOpen(d_appender.isOpen())
{
    // Started last, when the members that `run` uses are built. If this fails, `log` refuses
    // messages and the destructor skips the join.
    d_running = ThreadUtil::createFunctorThread(&d_writer, [this] { run(); }) == 0;
}

EncryptLogging::~EncryptLogging()
{
    {
        LockGuard guard(&d_mutex);
        // Set under the mutex, so that the writer cannot miss it between testing the flag and
        // starting to wait.
        d_stopped = true;
        d_condition.signal();
    }
    if (d_running) {
        ThreadUtil::join(&d_writer);
    }
}

int EncryptLogging::log(int severity, const char* text)
{
    const std::size_t length = text ? std::strlen(text) : 0;
    LockGuard guard(&d_mutex);
    if (!d_fileOpen || !d_running || d_stopped || length > k_MAX_TEXT_LENGTH) {
        return 1;
    }
    if (d_queue.size() >= k_MAX_QUEUED_MESSAGES) {
        // A full queue gives up its oldest message for the new one, and the call still returns 0.
        // The lost message leaves a gap in the written ids.
        d_queue.pop_front();
    }
    MessagePtr message = std::allocate_shared<Message>(StlAllocator<Message>(d_allocator_p));
    message->d_text.assign(text ? text : "", length);
    message->d_severity = severity;
    message->d_id = d_nextMessageId++;
    d_queue.push_back(std::move(message));
    d_condition.signal();
    return 0;
}

void EncryptLogging::run()
{
    Queue batch{StlAllocator<MessagePtr>(d_allocator_p)};
    for (;;) {
        {
            LockGuard guard(&d_mutex);
            while (d_queue.empty() && !d_stopped) {
                d_condition.wait(&d_mutex);
            }
            if (d_queue.empty()) {
                return;  // stopped, and everything is written
            }
            // Leaves the queue empty and lets the batch be written without the mutex, so that file
            // output does not hold up `log`.
            batch.swap(d_queue);
        }
        for (const MessagePtr& message : batch) {
            writeMessage(*message);
        }
        batch.clear();
    }
}

void EncryptLogging::writeMessage(const Message& message)
{
    std::ostringstream text;
    // The time is that of writing, not of the `log` call.
    text << '\n' << CurrentTime::utc() << ' ' << d_instanceNumber << ' ' << message.d_id << '\n'
         << '[' << Severity::nameOf(message.d_severity) << "] " << message.d_text << '\n';
    std::string encoded;
    encodeRecord(&encoded, text.str(), *d_integrity);
    if (!encoded.empty()) {
        // The length limit in `log` keeps this size within int: 1500000000 bytes of text encode to
        // about 2.05 billion.
        d_appender.append(encoded.data(), int(encoded.size()));
    }
}

void EncryptLogging::encodeRecord(std::string* result, std::string_view text,
                                  const EncryptLoggingHash& integrity)
{
    result->clear();
    if (text.empty()) {
        return;
    }
    const std::size_t length = text.size();
    // Rounds up to a multiple of 4: 5 bytes of text take 8, the frame is then 32 bytes and the
    // size field holds 24.
    const std::size_t padded = (length + 3) / 4 * 4;
    std::string frame(padded + k_FRAME_OVERHEAD, '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&frame[0]);
    bytes[0] = 1;
    // Counts the padded text and the 16-byte digest, but not the 8 bytes before them; stored most
    // significant byte first.
    const std::uint32_t size = std::uint32_t(padded + 16);
    bytes[4] = static_cast<unsigned char>(size >> 24);
    bytes[5] = static_cast<unsigned char>(size >> 16);
    bytes[6] = static_cast<unsigned char>(size >> 8);
    bytes[7] = static_cast<unsigned char>(size);
    std::memcpy(bytes + 8, text.data(), length);
    Md5 digest;
    // The digest covers the unpadded text followed by the integrity value, so checking a record
    // takes the same value and the text without its zero padding.
    digest.update(text.data(), length);
    digest.update(integrity.bytes(), EncryptLoggingHash::k_SIZE);
    digest.finishDigest(bytes + 8 + padded);
    appendBase64Lines(result, bytes, frame.size());
}

}  // namespace qvlink::foundation
