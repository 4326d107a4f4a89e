/*
 * Maps severity numbers to names and back by searching one table in both directions, so a new
 * level needs a single entry there. A number without an entry still gets a printable text, whereas
 * an unknown name is an error.
 */
#include "foundation/logging/severity.h"

namespace qvlink::foundation {

namespace {

struct NamedSeverity {
    const char* d_name;
    int d_severity;
};

// The names must be upper case, because the comparison folds only the caller's text.
const NamedSeverity k_NAMES[] = {
    {"OFF", Severity::e_OFF},     {"FATAL", Severity::e_FATAL}, {"ERROR", Severity::e_ERROR},
    {"WARN", Severity::e_WARN},   {"INFO", Severity::e_INFO},   {"DEBUG", Severity::e_DEBUG},
    {"TRACE", Severity::e_TRACE}, {"NONE", Severity::e_NONE},
};

// Folds only A to Z, as every case-insensitive comparison of the system does.
char toUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(const char* text, const char* upperName)
{
    for (; *upperName; ++text, ++upperName) {
        // A shorter text fails here at its terminating null, so nothing past its end is read.
        if (toUpper(*text) != *upperName) {
            return false;
        }
    }
    return *text == '\0';
}

}  // namespace

const char* Severity::nameOf(int severity)
{
    for (const NamedSeverity& entry : k_NAMES) {
        if (entry.d_severity == severity) {
            return entry.d_name;
        }
    }
    return "(* UNKNOWN *)";
}

// On failure *result is left untouched, so a caller can preset a default.
int Severity::fromName(int* result, const char* name)
{
    if (!name) {
        return -1;
    }
    for (const NamedSeverity& entry : k_NAMES) {
        if (equalsIgnoringCase(name, entry.d_name)) {
            *result = entry.d_severity;
            return 0;
        }
    }
    return -1;
}

}  // namespace qvlink::foundation
