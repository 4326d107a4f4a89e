/*
 * Gathers facts about the running process and machine, keeps them as keyed texts grouped by
 * section, and writes them out as one text. UserAgentDefaults::collect asks the platform,
 * addDefaults turns the answers into entries through add, and encode later walks the sections.
 * Command-line arguments pass through maskedCommandLine before they are stored, so the entries
 * addDefaults makes hold the masked form. Escaping happens only in encode, so stored entries keep
 * their raw text and one object can be encoded either way.
 */
#include "groups/api/wire/useragentinfo.h"

#include <cctype>
#include <cstdio>

#include "foundation/logging/log.h"
#include "foundation/platform/processes.h"
#include "foundation/socket/socketimputil.h"

namespace qvlink::api {
namespace {

// The escape sets of one level; empty when escaping is off.
struct LevelOptions {
    char d_entrySeparator;
    char d_keyValueSeparator;
    std::string_view d_keyEscapes;
    std::string_view d_valueEscapes;
};

constexpr char k_ESCAPE = '?';

// Appends `text`, every character of `escapes` written as the escape
// character and its code in two upper-case hexadecimal digits.
template <class Out>
void appendEscaped(Out& out, std::string_view text, std::string_view escapes)
{
    for (const char c : text) {
        if (escapes.find(c) == std::string_view::npos) {
            out.push_back(c);
            continue;
        }
        char code[3];
        // Goes through unsigned char, since a negative char would widen to a value such as
        // FFFFFFE9 and be cut to FF. A semicolon gives 3B, so it is written as ?3B.
        std::snprintf(code, sizeof code, "%02X", unsigned(static_cast<unsigned char>(c)));
        out.push_back(k_ESCAPE);
        out.push_back(code[0]);
        out.push_back(code[1]);
    }
}

// Writes into a stream through the same interface as a string.
struct StreamAppender {
    std::ostream& d_stream;
    void push_back(char c) { d_stream.put(c); }
};

// Kept in lower case, because namesSecret lowers the name before it searches for them.
constexpr std::string_view k_SECRET_WORDS[] = {"password", "pwd", "secret", "key", "token"};

// Matches anywhere in the name, so --API_KEY counts as secret, and so does --keyboard.
bool namesSecret(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower) {
        // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string_view word : k_SECRET_WORDS) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

constexpr std::string_view k_MASK = "****";

}  // namespace

// ---- UserAgentDefaults ----

UserAgentDefaults UserAgentDefaults::collect()
{
    UserAgentDefaults result;
    result.d_processId = foundation::platform::currentProcessId();

    // As much as the Windows module path may hold.
    std::string path(65536, '\0');
    const long length = foundation::platform::executablePath(path.data(), path.size());
    if (length > 0) {
        // Cuts off the unused zero characters, which would otherwise become part of the process
        // name.
        path.resize(std::size_t(length));
        result.d_processName.swap(path);
    }

    if (foundation::platform::commandLineArguments(&result.d_arguments) != 0) {
        // Drops whatever a failed call may have left, so that an empty list means not known.
        result.d_arguments.clear();
    }

    // On Windows the host name can be read only after the socket library has been started.
    foundation::SocketImpUtil::startup();
    if (foundation::SocketImpUtil::getHostName(&result.d_hostName) != 0) {
        result.d_hostName.clear();
    }

    result.d_hasOperatingSystem =
        foundation::platform::operatingSystemVersion(&result.d_operatingSystem) == 0;
    return result;
}

// ---- UserAgentInfo ----

UserAgentInfo::UserAgentInfo(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_sections(d_allocator_p)
, d_sectionIndex(d_allocator_p)
{
}

UserAgentInfo::~UserAgentInfo() = default;

int UserAgentInfo::add(std::string_view key, std::string_view value, std::string_view section)
{
    auto found = d_sectionIndex.find(section);
    if (found == d_sectionIndex.end()) {
        d_sections.push_back(Section{String(section, d_allocator_p), EntryList(d_allocator_p)});
        // The map holds an index rather than a pointer, since growing the vector moves its
        // sections; indexes stay right because sections are only appended.
        found = d_sectionIndex.emplace(String(section, d_allocator_p), d_sections.size() - 1)
                    .first;
    }
    d_sections[found->second].d_entries.push_back(
        Entry{String(key, d_allocator_p), String(value, d_allocator_p)});
    return 0;
}

void UserAgentInfo::addDefaults()
{
    addDefaults(UserAgentDefaults::collect());
}

void UserAgentInfo::addDefaults(const UserAgentDefaults& defaults)
{
    QV_LOG_SET_CATEGORY("UserAgentInfo::addDefaults");
    constexpr std::string_view userAgent = "UserAgent";
    constexpr std::string_view os = "OS";

    add("Pid", std::to_string(defaults.d_processId), userAgent);

    if (defaults.d_processName.empty()) {
        QV_LOG_DEBUG << "Failed to get Process Name";
    }
    else {
        add("Pname", defaults.d_processName, userAgent);
    }

    const std::string commandLine = maskedCommandLine(defaults.d_arguments);
    if (commandLine.empty()) {
        QV_LOG_DEBUG << "Failed to get CommandLine";
    }
    else {
        add("CmdLine", commandLine, userAgent);
    }

    if (defaults.d_hostName.empty()) {
        QV_LOG_DEBUG << "Failed to get local host name";
    }
    else {
        add("Hostname", defaults.d_hostName, userAgent);
    }

    if (!defaults.d_hasOperatingSystem) {
        QV_LOG_DEBUG << "Failed to get OS information";
        return;
    }
    const foundation::platform::OperatingSystemVersion& version = defaults.d_operatingSystem;
    // Two ints of at most 11 characters each, a dot and the terminator need 24 bytes.
    char number[32];
    std::snprintf(number, sizeof number, "%d.%d", version.d_majorVersion,
                  version.d_minorVersion);
    add("Name", version.d_name, os);
    add("Version", number, os);
    // Added even when the service-pack text is empty, which encodes as Patch: with no value.
    add("Patch", version.d_servicePack, os);
}

int UserAgentInfo::encode(std::ostream& out, std::ostream& errorStream, bool escape) const
{
    (void)errorStream;
    const LevelOptions inner{';', ':', escape ? ":;?%" : "", escape ? ":;?%" : ""};
    // A section's value is inner text that already holds escapes, so ? is left alone here. In
    // section OS, the entry Name with value a;b=c becomes Name:a?3Bb=c at the inner level and
    // OS=Name:a?3Bb?3Dc at the outer one.
    const LevelOptions outer{'&', '=', escape ? "=&?%" : "", escape ? "=&" : ""};

    StreamAppender appender{out};
    bool firstSection = true;
    for (const Section& section : d_sections) {
        String text(d_allocator_p);
        bool firstEntry = true;
        for (const Entry& entry : section.d_entries) {
            if (!firstEntry) {
                text.push_back(inner.d_entrySeparator);
            }
            firstEntry = false;
            appendEscaped(text, entry.d_key, inner.d_keyEscapes);
            text.push_back(inner.d_keyValueSeparator);
            appendEscaped(text, entry.d_value, inner.d_valueEscapes);
        }
        if (!firstSection) {
            appender.push_back(outer.d_entrySeparator);
        }
        firstSection = false;
        appendEscaped(appender, section.d_name, outer.d_keyEscapes);
        appender.push_back(outer.d_keyValueSeparator);
        appendEscaped(appender, text, outer.d_valueEscapes);
    }
    return 0;
}

// For example, app --password abc --token=xyz -v gives app --password **** --token=**** -v.
std::string UserAgentInfo::maskedCommandLine(const std::vector<std::string>& arguments)
{
    std::string result;
    bool maskNext = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i != 0) {
            result.push_back(' ');
        }
        if (i == 0) {
            result += argument;
            continue;
        }
        // Tested before the search for =, so a value that itself contains = is masked whole.
        if (maskNext) {
            // The value of the secret option before.
            result += k_MASK;
            maskNext = false;
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            const std::string_view name(argument.data(), equals);
            if (namesSecret(name)) {
                result.append(name);
                result.push_back('=');
                result += k_MASK;
            }
            else {
                result += argument;
            }
            continue;
        }
        result += argument;
        // Only an argument that starts with - and has no = can mask the next one; a plain word
        // such as password does not.
        maskNext = argument.size() > 1 && argument[0] == '-' && namesSecret(argument);
    }
    return result;
}

}  // namespace qvlink::api
