/*
 * Writes the command-line help as one fixed text to whichever stream the caller passes. The
 * options and defaults in it are typed out by hand and not taken from the code that parses the
 * arguments, so a changed default or a new option has to be repeated here.
 */
#include "tools/tolvane/usage.h"

namespace qvlink::tolvane {

void printUsage(std::ostream& out)
{
    // The compiler joins adjacent literals into one string, so only an explicit \n ends a line of
    // output. Entries too long for the source are split over two literals with no \n between them,
    // as in "on the " followed by "specified port". The closing std::endl also flushes, so the
    // help is out before the caller goes on.
    out << "Tolvane\n"
           "Usage:\n"
           "\t[-qlx-over-leased-line <port>   enable QLX connections over leased lines on the "
           "specified port (8194 or 8196) (default: 8194)\n"
           "\t[-auth <option>]                authentication option (default: user):\n"
           "\t\tnone\n"
           "\t\tuser                     as a user using OS logon information\n"
           "\t\tdir=<property>           as a user using directory services\n"
           "\t\tapp=<app>                as the specified application\n"
           "\t\tuserapp=<app>            as user and application using logon information\n"
           "\t\t                         for the user\n"
           "\t\tmanual=<app>,<ip>,<user> as user and application, with manually provided\n"
           "\t\t                         IP address and KADEX user\n"
           "\t[-ip   <ipAddress>]            server name or IP (default: localhost)\n"
           "\t[-p    <tcpPort>]              server port (default: 8194)\n"
           "\t[-s    <service>]              service name for schema download\n"
           "\t[-file <outputFile>]           output file name (default: schema.xsd))\n"
           "TLS OPTIONS (specify all):\n"
           "\t[-tls-client-credentials <file>]         name a PKCS#12 file to use as a source of "
           "client credentials\n"
           "\t[-tls-client-credentials-password <pwd>] specify password for accessing client "
           "credentials\n"
           "\t[-tls-trust-material <file>]             name a PKCS#7 file to use as a source of "
           "trusted certificates\n"
           "\t[-read-certificate-files]                (optional) read the TLS files and pass the "
           "blobs\n"
           "\n"
        << std::endl;
}

}  // namespace qvlink::tolvane
