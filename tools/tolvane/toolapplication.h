#ifndef TOOLS_TOLVANE_TOOLAPPLICATION_H
#define TOOLS_TOLVANE_TOOLAPPLICATION_H

// The program's options: the command line parsed into `ToolApplication`,
// and the session options built from them, for one named server or for a
// leased line. Progress goes to the application's output stream, errors to
// its error stream (standard output and standard error in the program).

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "include/qvlink/qvlink.h"

namespace qvlink::tolvane {

class TlsOptions;

// The authentication option texts; an application name or a property is
// appended to those ending in "=".
inline constexpr const char k_AUTH_USER[] = "AuthenticationType=OS_LOGON";
inline constexpr const char k_AUTH_APPLICATION[] =
    "AuthenticationMode=APPLICATION_ONLY;ApplicationAuthenticationType=APPNAME_AND_KEY;"
    "ApplicationName=";
inline constexpr const char k_AUTH_USER_AND_APPLICATION[] =
    "AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=OS_LOGON;"
    "ApplicationAuthenticationType=APPNAME_AND_KEY;ApplicationName=";
inline constexpr const char k_AUTH_MANUAL[] =
    "AuthenticationMode=USER_AND_APPLICATION;AuthenticationType=MANUAL;"
    "ApplicationAuthenticationType=APPNAME_AND_KEY;ApplicationName=";
inline constexpr const char k_AUTH_DIRECTORY[] =
    "AuthenticationType=DIRECTORY_SERVICE;DirSvcPropertyName=";

// Splits `text` at each comma; parts may be empty, but the rest after the
// last comma is a part only when it is not empty ("a," gives [a], "" none).
std::vector<std::string> splitOnComma(const std::string& text);

// A port argument read as `strtol` reads base 10 (leading white space and a
// sign accepted, reading stops at the first non-digit, no digits give 0),
// with values outside the 32-bit range clamped to the nearest limit.
std::int32_t parsePort(const char* text);

class ToolApplication {
  public:
    explicit ToolApplication(std::ostream& out = std::cout, std::ostream& err = std::cerr)
    : d_out(out), d_err(err)
    {
    }

    // Fills the fields from the arguments; false, after printing why, when
    // the run must stop.
    bool parseCommandLine(int argc, const char* const argv[]);

    // Reads the whole file at `path` into `*contents`; true when reading
    // FAILED (after printing so), false on success.
    bool readFile(const std::string& path, std::string* contents);

    // Fills `*target` from the TLS fields; false when a file was not read.
    bool createTlsOptions(TlsOptions* target);

    // Server address, authentication, automatic restart and TLS when both
    // files are named; prints the "Connecting" line. False only when TLS
    // material was not read.
    bool setupSessionOptions(qvlink_SessionOptions* options);

    // Replaces the options by those the leased-line configuration service
    // gives and sets the authentication; false when the TLS fields are
    // incomplete or a file was not read.
    bool setupLeasedLineSessionOptions(qvlink_SessionOptions* options);

    std::ostream& out() const { return d_out; }
    std::ostream& err() const { return d_err; }

    std::int32_t d_port = 8194;
    std::string d_host;
    std::string d_outputFile = "schema.xsd";
    std::string d_service = "//zelqor/mktdata";
    std::string d_authOptions = k_AUTH_USER;
    bool d_manualMode = false;
    std::string d_manualUser;
    std::string d_manualIpAddress;
    std::string d_clientCredentialsFile;
    std::string d_clientCredentialsPassword;
    std::string d_trustMaterialFile;
    bool d_readCertificateFiles = false;
    bool d_leasedLineMode = false;
    std::int32_t d_leasedLinePort = 8194;

  private:
    // False (after the usage) for an -auth value of no known form or a
    // manual value of other than three parts.
    bool parseAuthentication(const std::string& value);

    std::ostream& d_out;
    std::ostream& d_err;
};

}  // namespace qvlink::tolvane

#endif
