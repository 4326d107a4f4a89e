/*
 * Formats a printf-style message, drops it when its severity is above the threshold, and passes
 * the rest to the handler held in one atomic pointer; the initial handler writes a line to
 * standard error. Formatted text lives in a stack object that falls back to malloc for long
 * messages. A separate function builds a stack trace text in the caller's buffer and shares no
 * state with the logging path.
 */
#include "foundation/system/lowlevellog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform/diagnostics.h"

namespace qvlink::foundation {

namespace {

constexpr int k_THRESHOLD = LowLevelLog::e_WARN;
constexpr std::size_t k_STACK_BUFFER = 1024;
constexpr int k_MAX_FRAMES = 100;
const char k_FAILURE_TEXT[] = "Low-level log failure.";

// Starts at the default handler, so logging works before any call to setHandler.
std::atomic<LowLevelLog::Handler> g_handler{&LowLevelLog::defaultHandler};

// A formatted text that lives on the stack when it fits in 1024 bytes and on
// the C run time's heap otherwise: the low-level log must work without any
// allocator object.
class FormattedText {
  public:
    // A null format fails without formatting. The characters behind text() are meaningful only
    // when ok() is true.
    FormattedText(const char* format, va_list args) { d_ok = format && formatInto(format, args); }
    ~FormattedText()
    {
        // The pointer leaves the local array only after a successful malloc, so this also frees
        // the block when the second formatting pass failed.
        if (d_text != d_local) {
            std::free(d_text);
        }
    }
    // A copied pointer would refer to the other object's array or free its heap block twice.
    FormattedText(const FormattedText&) = delete;
    FormattedText& operator=(const FormattedText&) = delete;

    bool ok() const { return d_ok; }
    const char* text() const { return d_text; }
    int length() const { return d_length; }

  private:
    bool formatInto(const char* format, va_list args)
    {
        va_list again;
        // The first vsnprintf uses up args, so a second pass needs its own copy.
        va_copy(again, args);
        d_length = std::vsnprintf(d_local, sizeof d_local, format, args);
        bool ok = d_length >= 0;
        // vsnprintf reports the full length even when it cuts the text. 1023 characters fit with
        // their terminator; 1024 need 1025 bytes and go to the heap.
        if (ok && static_cast<std::size_t>(d_length) + 1 > sizeof d_local) {
            const std::size_t size = static_cast<std::size_t>(d_length) + 1;
            char* heap = static_cast<char*>(std::malloc(size));
            if (!heap) {
                ok = false;
            } else {
                d_text = heap;
                ok = std::vsnprintf(heap, size, format, again) == d_length;
            }
        }
        va_end(again);
        return ok;
    }

    char d_local[k_STACK_BUFFER];
    char* d_text = d_local;
    int d_length = -1;
    bool d_ok = false;
};

// Writes one formatted line to standard error in a single write, so that
// the lines of concurrent threads do not interleave.
void writeLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormattedText line(format, args);
    va_end(args);
    // The lines of defaultHandler pass this length test, since the shortest severity names already
    // have four characters.
    if (line.ok() && line.length() >= 4) {
        std::fwrite(line.text(), 1, static_cast<std::size_t>(line.length()), stderr);
    } else {
        std::fputs("Low-level log failure.\n", stderr);
    }
    std::fflush(stderr);
}

}  // namespace

const char* LowLevelLog::severityName(int severity)
{
    switch (severity) {
    case e_FATAL: return "FATAL";
    case e_ERROR: return "ERROR";
    case e_WARN: return "WARN";
    case e_INFO: return "INFO";
    case e_DEBUG: return "DEBUG";
    case e_TRACE: return "TRACE";
    default: return "(* UNKNOWN *)";
    }
}

int LowLevelLog::threshold()
{
    return k_THRESHOLD;
}

void LowLevelLog::logFormatted(int severity, const char* file, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormattedText message(format, args);
    va_end(args);

    const char* text = message.text();
    if (!message.ok()) {
        // With WARN (2) against ERROR (1) this is false, so a formatting failure is reported,
        // whatever severity the message had.
        if (k_THRESHOLD < e_ERROR) {
            return;
        }
        severity = e_ERROR;
        file = __FILE__;
        line = __LINE__;
        text = k_FAILURE_TEXT;
    } else if (severity > k_THRESHOLD) {
        // Tested after formatting: a DEBUG message is still formatted before it is dropped.
        return;
    }
    // The acquire load pairs with the exchange in setHandler, so a new handler sees what the
    // installing thread wrote before the switch.
    g_handler.load(std::memory_order_acquire)(severity, file, line, text);
}

void LowLevelLog::defaultHandler(int severity, const char* file, int line, const char* message)
{
    // Without a console there is nowhere to write: Linux has no debugger
    // output channel.
    if (!platform::hasStandardError()) {
        return;
    }
    writeLine("%s %s:%d %s\n", severityName(severity), file ? file : "", line,
          message ? message : "");
}

LowLevelLog::Handler LowLevelLog::setHandler(Handler handler)
{
    return g_handler.exchange(handler, std::memory_order_acq_rel);
}

void stackTraceText(char* buffer, std::size_t size, const char* programName)
{
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    // One byte holds just the terminator, already written.
    if (size == 1) {
        return;
    }

    std::uint64_t addresses[k_MAX_FRAMES];
    const int count = platform::captureReturnAddresses(addresses, k_MAX_FRAMES);

    // Appends with a bounded write into the room left; once a write is cut,
    // the text ends there.
    std::size_t used = 0;
    bool full = false;
    auto append = [&](const char* text, std::size_t length) {
        if (full) {
            return;
        }
        // One byte stays reserved for the terminator. With size 20 and 15 used, room is 4: a
        // 10-character text is cut to 4, and later appends do nothing.
        const std::size_t room = size - 1 - used;
        if (length > room) {
            length = room;
            full = true;
        }
        std::memcpy(buffer + used, text, length);
        used += length;
        buffer[used] = '\0';
    };
    auto appendText = [&](const char* text) { append(text, std::strlen(text)); };

    appendText("Please run \"");
    appendText(platform::symbolizerCommand());
    appendText(" ");
    if (programName) {
        appendText(programName);
    } else {
        char path[1024];
        // The returned length bounds the copy, so no terminator is needed in path.
        append(path, platform::programPath(path, sizeof path));
    }
    // The first address is inside this function: the trace starts with its
    // caller.
    for (int i = 1; i < count; ++i) {
        // A blank, up to 16 hexadecimal digits and the terminator take 18 bytes, so snprintf never
        // cuts the number.
        char number[24];
        const int length = std::snprintf(number, sizeof number, " %llX",
                                         static_cast<unsigned long long>(addresses[i]));
        append(number, static_cast<std::size_t>(length));
    }
    appendText("\" to see the stack trace.\n");
}

}  // namespace qvlink::foundation
