#ifndef SRC_PLATFORM_USERAGENTINFO_H
#define SRC_PLATFORM_USERAGENTINFO_H

// `UserAgentUtil`: the user-agent text the client sends to the platform and
// the local host name as the user-agent collection found it, built once per
// process by the first caller of either operation and kept until the
// process ends.
//
// The text is the escaped encoding of a `UserAgentInfo` holding, in
// section "UserAgent", "Library" = "C++" and "Version" = the library
// version ("3.16.0.1"), then the system defaults (process id, process name,
// command line with secrets masked, host name; operating system). It is
// padded with zero bytes to a multiple of four bytes, since it travels as a
// prolog option whose length counts 32-bit words. A failed encoding is
// logged at INFO under "qvlink.UserAgentInfo" and the values are built from
// whatever the encoder wrote.
//
// Concurrency: the build runs once, under the language's guarantee for
// function-local statics; threads that call meanwhile wait for it. A build
// that ends in an exception (an allocation failure) leaves nothing behind,
// and the next caller builds again. After the build both strings are only
// read.

#include <functional>
#include <ostream>
#include <string>

#include "groups/api/wire/useragentinfo.h"

namespace qvlink {

class UserAgentUtil {
  public:
    // The process's user-agent text; its length is a multiple of four (0
    // included). Every call returns the same object.
    static const std::string& userAgent();

    // The value of the collection's "Hostname" entry, empty when there is
    // none. Every call returns the same object.
    static const std::string& hostName();

    // Writes the encoded collection to `out`: 0, or non-zero with the
    // reason on `errorStream`.
    using Encoder = std::function<int(const api::UserAgentInfo& info, std::ostream& out,
                                      std::ostream& errorStream)>;

    struct Values {
        std::string d_userAgent;
        std::string d_hostName;
    };

    // The values that `userAgent` and `hostName` return, built from
    // `defaults` through `encoder`. The process-wide values are built by
    // this from the system's defaults and the escaping encoder.
    static Values buildValues(const api::UserAgentDefaults& defaults, const Encoder& encoder);

  private:
    static const Values& values();
};

}  // namespace qvlink

#endif
