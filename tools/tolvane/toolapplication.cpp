/*
 * Turns the command line into the fields of `ToolApplication`, then turns those fields into
 * session options for one of two routes. `parseCommandLine` has to run first, because the set-up
 * methods work from the fields it leaves behind. A named server goes through `setupSessionOptions`
 * and a leased line through `setupLeasedLineSessionOptions`. Both get their TLS material from
 * `createTlsOptions`, which calls `readFile` when the program is to load the files itself.
 * Failures are printed where they are found, so callers only pass the false result on.
 */
#include "tools/tolvane/toolapplication.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include "tools/tolvane/usage.h"
#include "tools/tolvane/wrappers.h"

namespace qvlink::tolvane {
namespace {

// `compare` limits the range to the text's own length, so a text shorter than the prefix is simply
// unequal and nothing is thrown.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::vector<std::string> splitOnComma(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t begin = 0;
    // For "a,,b" the loop adds "a", then an empty part because `begin` already stands on the
    // second comma; "b" is added after the loop.
    for (std::size_t comma = text.find(','); comma != std::string::npos;
         comma = text.find(',', begin)) {
        parts.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    if (begin < text.size()) {
        parts.push_back(text.substr(begin));
    }
    return parts;
}

std::int32_t parsePort(const char* text)
{
    // `long` is 64 bits wide in the 64-bit build: clamp to 32 bits here.
    const long value = std::strtol(text, nullptr, 10);
    // `strtol` itself stops at the limits of `long`, so 99999999999 ends as 2147483647 whatever
    // the width of `long`.
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(value);
}

bool ToolApplication::parseAuthentication(const std::string& value)
{
    // Cleared first so that the last -auth wins: an earlier manual value must not leave its mode
    // on beside another form's option text.
    d_manualMode = false;
    if (value == "none") {
        // Empty options make `run` skip the identity and the authorization step.
        d_authOptions.clear();
    } else if (startsWith(value, "app=")) {
        // The number given to `substr` is the length of the prefix just matched, here and in the
        // branches below; change the two together.
        d_authOptions = k_AUTH_APPLICATION + value.substr(4);
    } else if (startsWith(value, "userapp=")) {
        d_authOptions = k_AUTH_USER_AND_APPLICATION + value.substr(8);
    } else if (startsWith(value, "dir=")) {
        d_authOptions = k_AUTH_DIRECTORY + value.substr(4);
    } else if (value == "user") {
        d_authOptions = k_AUTH_USER;
    } else if (startsWith(value, "manual=")) {
        const std::vector<std::string> parts = splitOnComma(value.substr(7));
        // "manual=a,b," is refused, because the empty rest is dropped and two parts remain, while
        // "manual=a,,c" passes with an empty address.
        if (parts.size() != 3) {
            d_err << "Invalid auth option: " << value << '\n';
            printUsage(d_out);
            return false;
        }
        d_authOptions = k_AUTH_MANUAL + parts[0];
        d_manualMode = true;
        d_manualIpAddress = parts[1];
        d_manualUser = parts[2];
    } else {
        printUsage(d_out);
        return false;
    }
    return true;
}

// Parsing stops at the first argument it cannot accept, and fields set by earlier arguments keep
// their new values, so a caller must not go on after false.
bool ToolApplication::parseCommandLine(int argc, const char* const argv[])
{
    if (argc < 2) {
        printUsage(d_out);
        d_err << "Incorrect number of arguments\n\n";
        return false;
    }
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // This option has no value, so it is handled before the test that demands a following
        // argument.
        if (option == "-read-certificate-files") {
            d_readCertificateFiles = true;
            continue;
        }
        const bool takesValue =
            option == "-ip" || option == "-p" || option == "-s" || option == "-file" ||
            option == "-auth" || option == "-tls-client-credentials" ||
            option == "-tls-client-credentials-password" || option == "-tls-trust-material" ||
            option == "-qlx-over-leased-line";
        // An unknown option and a known one standing last without its value end in the same
        // message.
        if (!takesValue || i + 1 >= argc) {
            printUsage(d_out);
            d_err << "\nUnexpected option: '" << option << "'\n\n";
            return false;
        }
        // The next argument is the value whatever it looks like: "-s -file" makes "-file" the
        // service name. Advancing `i` keeps the loop from reading it again as an option.
        const std::string value = argv[++i];
        if (option == "-ip") {
            d_host = value;
        } else if (option == "-p") {
            d_port = parsePort(value.c_str());
            portGiven = true;
        } else if (option == "-s") {
            d_service = value;
        } else if (option == "-file") {
            d_outputFile = value;
        } else if (option == "-auth") {
            if (!parseAuthentication(value)) {
                return false;
            }
        } else if (option == "-tls-client-credentials") {
            d_clientCredentialsFile = value;
        } else if (option == "-tls-client-credentials-password") {
            d_clientCredentialsPassword = value;
        } else if (option == "-tls-trust-material") {
            d_trustMaterialFile = value;
        } else {  // -qlx-over-leased-line
            if (value != "8194" && value != "8196") {
                d_err << "Invalid QLX port: " << value << "\n\n";
                printUsage(d_out);
                return false;
            }
            d_leasedLineMode = true;
            d_leasedLinePort = value == "8194" ? 8194 : 8196;
        }
    }
    // Tested after the loop so that the order of the options does not matter. `portGiven` is
    // needed because `d_port` starts at 8194, which cannot be told from an explicit "-p 8194".
    if (d_leasedLineMode && (!d_host.empty() || portGiven)) {
        printUsage(d_out);
        d_err << "\n -qlx-over-leased-line is incompatible with -p and/or -ip\n\n";
        return false;
    }
    return true;
}

bool ToolApplication::readFile(const std::string& path, std::string* contents)
{
    // Opening at the end lets `tellg` give the file's size, or -1 when it fails.
    std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
    bool failed = !file;
    std::streamoff size = 0;
    if (!failed) {
        size = file.tellg();
        // The library takes 32-bit lengths; a folder reports a size beyond
        // them too.
        failed = size < 0 || size > INT_MAX;
    }
    if (!failed) {
        try {
            // Memory that cannot be had is a failed read, not the end of
            // the program.
            contents->resize(static_cast<std::size_t>(size));
            file.seekg(0, std::ios::beg);
            // A file that yields fewer than `size` bytes puts the stream in its fail state and so
            // counts as failed; an empty file succeeds with zero bytes.
            file.read(contents->data(), size);
            failed = !file;
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (failed) {
        d_err << "Failed to read file from " << path << '\n';
        return true;
    }
    d_out << "Read " << size << " bytes from " << path << '\n';
    return false;
}

bool ToolApplication::createTlsOptions(TlsOptions* target)
{
    // The paths go to the library as they are, so this branch has no reading failure of its own to
    // return.
    if (!d_readCertificateFiles) {
        *target = TlsOptions::createFromFiles(d_clientCredentialsFile.c_str(),
                                              d_clientCredentialsPassword.c_str(),
                                              d_trustMaterialFile.c_str());
        return true;
    }
    // `readFile` returns true on failure, hence the early returns. `*target` is assigned only once
    // both files are in memory, and the casts to `int` hold because `readFile` refuses sizes above
    // INT_MAX.
    std::string credentials;
    if (readFile(d_clientCredentialsFile, &credentials)) {
        return false;
    }
    std::string trustMaterial;
    if (readFile(d_trustMaterialFile, &trustMaterial)) {
        return false;
    }
    *target = TlsOptions::createFromBlobs(
        credentials.data(), static_cast<int>(credentials.size()),
        d_clientCredentialsPassword.c_str(), trustMaterial.data(),
        static_cast<int>(trustMaterial.size()));
    return true;
}

bool ToolApplication::setupSessionOptions(qvlink_SessionOptions* options)
{
    qvlink_SessionOptions_setServerAddress(options, d_host.empty() ? "localhost" : d_host.c_str(),
                                           static_cast<std::uint16_t>(d_port), 0);
    qvlink_SessionOptions_setAuthenticationOptions(options, d_authOptions.c_str());
    qvlink_SessionOptions_setAutoRestartOnDisconnection(options, 1);
    if (!d_clientCredentialsFile.empty() && !d_trustMaterialFile.empty()) {
        d_out << "TlsOptions enabled\n";
        TlsOptions tlsOptions;
        if (!createTlsOptions(&tlsOptions)) {
            return false;
        }
        SessionOptions::setTlsOptions(options, tlsOptions);
    }
    d_out << "Connecting to port " << d_port << " on ";
    // The port printed above is the field, but the host names are read back from the options, so
    // the line shows the servers they hold.
    const int count = qvlink_SessionOptions_numServerAddresses(options);
    for (int i = 0; i < count; ++i) {
        const char* host = nullptr;
        unsigned short port = 0;
        qvlink_SessionOptions_getServerAddress(options, &host, &port, static_cast<std::size_t>(i));
        d_out << (i ? ", " : "") << (host ? host : "");
    }
    d_out << '\n';
    return true;
}

bool ToolApplication::setupLeasedLineSessionOptions(qvlink_SessionOptions* options)
{
    if (d_clientCredentialsFile.empty() || d_trustMaterialFile.empty()) {
        d_err << "QLX connections require TLS parameters";
        return false;
    }
    TlsOptions tlsOptions;
    if (!createTlsOptions(&tlsOptions)) {
        return false;
    }
    // This wrapper lasts only until the method returns, so its content is copied into the caller's
    // object, from which the session is later made.
    SessionOptions leased(QlxUtil::getOptionsForLeasedLines(d_leasedLinePort, tlsOptions));
    qvlink_SessionOptions_copy(options, leased.handle());
    // Set after the copy, which replaces the caller's options and would discard an earlier
    // setting.
    qvlink_SessionOptions_setAuthenticationOptions(options, d_authOptions.c_str());
    return true;
}

}  // namespace qvlink::tolvane
