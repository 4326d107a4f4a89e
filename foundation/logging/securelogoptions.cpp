/*
 * Turns textual key and value pairs into the settings of a secure log and works out the folder for
 * its files. Construction already picks and creates a default folder, and later options replace
 * single settings in the order they arrive. Numbers are parsed leniently and then forced into
 * range, so a bad value leads to a usable setting rather than an error. Folder lookups report
 * failure as an empty string, which callers test before using the result.
 */
#include "foundation/logging/securelogoptions.h"

#include <cstdint>
#include <cstdlib>

#include "foundation/platform/identity.h"
#include "foundation/platform/privatefiles.h"
#include "foundation/system/textutil.h"

namespace qvlink::foundation {

namespace {

const char k_PREFIX[] = "Logging.";
const char k_ROTATION[] = "Rotation.";
const char k_LIBRARY_FOLDER[] = "qvlink";

// Larger magnitudes read as this; far beyond every limit.
constexpr std::int64_t k_SATURATION = std::int64_t(1) << 40;

// The number at the start of `text`: blanks, a sign, then decimal digits up
// to the first other character; 0 when there are no digits. Magnitudes stop
// growing at k_SATURATION.
std::int64_t leadingNumber(const std::string& text)
{
    const char* end = text.data() + text.size();
    bool negative = false;
    const char* p = skipWhitespaceAndSign(text.data(), end, &negative);
    std::int64_t value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Capping after each digit keeps the next multiplication by ten far inside 64 bits,
        // however many digits follow.
        if (value > k_SATURATION) {
            value = k_SATURATION;
        }
    }
    return negative ? -value : value;
}

// `folder` with a '/' at its end.
std::string withSeparator(std::string folder)
{
    // An empty folder would become "/", the root, so callers rule out the empty string that stands
    // for failure before they come here.
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    return folder;
}

bool startsWith(const std::string& text, std::size_t offset, const char* prefix)
{
    return text.compare(offset, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

SecureLoggerOptions::SecureLoggerOptions(Allocator* allocator)
: d_filePath(StlAllocator<char>(allocator))
{
    const std::string folder = defaultFolder();
    // Copies the characters because d_filePath has a different string type, with its own
    // allocator.
    d_filePath.assign(folder.data(), folder.size());
}

std::string SecureLoggerOptions::temporaryFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && *base ? std::string(base) : std::string("/tmp");
    // The user id in the name keeps users who share one temporary folder apart: user 1000 under
    // /tmp gets "/tmp/qvlink-1000/".
    folder = withSeparator(folder) + k_LIBRARY_FOLDER + "-" +
             std::to_string(platform::effectiveUserId());
    if (platform::makePrivateFolder(folder.c_str()) != 0) {
        return std::string();
    }
    return withSeparator(folder);
}

std::string SecureLoggerOptions::homeFolder()
{
    std::string home;
    if (platform::homeFolder(&home) != 0) {
        return std::string();
    }
    return withSeparator(home);
}

std::string SecureLoggerOptions::defaultFolder()
{
    std::string state;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // A relative path is passed over as if the variable were unset, since it would make the folder
    // depend on the current directory.
    if (xdg && xdg[0] == '/') {
        state = xdg;
    }
    else {
        const std::string home = homeFolder();
        if (!home.empty()) {
            state = home + ".local/state";
        }
    }
    if (!state.empty()) {
        const std::string folder = withSeparator(state) + k_LIBRARY_FOLDER;
        if (platform::makePrivateFolder(folder.c_str()) == 0) {
            return withSeparator(folder);
        }
    }
    return temporaryFolder();
}

void SecureLoggerOptions::setOption(const std::string& key, const std::string& value)
{
    const std::size_t prefixLength = sizeof k_PREFIX - 1;
    if (!startsWith(key, 0, k_PREFIX)) {
        return;
    }
    const std::string name = key.substr(prefixLength);
    if (name == "Enabled") {
        d_enabled = value == "true";
        return;
    }
    if (name == "FilePath") {
        std::string folder;
        if (value == "temp") {
            folder = temporaryFolder();
        }
        else if (value == "home") {
            folder = homeFolder();
        }
        else if (value == "trevanix") {
            return;
        }
        // Empty here means an unrecognised value or a folder that could not be had; the path set
        // earlier then stays.
        if (!folder.empty()) {
            d_filePath.assign(folder.data(), folder.size());
        }
        return;
    }
    if (!startsWith(name, 0, k_ROTATION)) {
        return;
    }
    const std::string rotation = name.substr(sizeof k_ROTATION - 1);
    if (rotation == "LogFileSize") {
        std::int64_t size = leadingNumber(value);
        if (value.find("MB") != std::string::npos) {
            // Compares before multiplying, so the product cannot overflow. "10MB" gives 10 *
            // 1048576 = 10485760; from 1048576 megabytes on, the size saturates and the limit
            // below brings it down to 1 GiB.
            size = size >= k_SATURATION >> 20   ? k_SATURATION
                   : size <= -(k_SATURATION >> 20) ? -k_SATURATION
                                                   : size * (std::int64_t(1) << 20);
        }
        // Zero and negative sizes take the default, while small positive ones are raised to the
        // minimum: "0" gives 2097152 but "500" gives 1024.
        if (size <= 0) {
            d_logFileSize = k_DEFAULT_LOG_FILE_SIZE;
        }
        else if (size < k_MIN_LOG_FILE_SIZE) {
            d_logFileSize = k_MIN_LOG_FILE_SIZE;
        }
        else if (size > k_MAX_LOG_FILE_SIZE) {
            d_logFileSize = k_MAX_LOG_FILE_SIZE;
        }
        else {
            d_logFileSize = int(size);
        }
    }
    else if (rotation == "MaxNumBackups") {
        const std::int64_t backups = leadingNumber(value);
        // Zero is a valid count here, so text without digits gives 0 backups and not the default;
        // "-1" gives 3 and "250" gives 100.
        d_maxNumBackups = backups < 0                   ? k_DEFAULT_MAX_NUM_BACKUPS
                          : backups > k_MAX_NUM_BACKUPS ? k_MAX_NUM_BACKUPS
                                                        : int(backups);
    }
}

}  // namespace qvlink::foundation
