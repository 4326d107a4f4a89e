#ifndef GROUPS_API_WIRE_ALIVECHECKCONFIG_H
#define GROUPS_API_WIRE_ALIVECHECKCONFIG_H

// The settings of a platform session's alive check: after
// `d_inactivityIntervalMS` without received data the session sends an
// ALIVE_REQUEST and waits `d_aliveResponseTimeoutMS` for any data; after
// `d_inactivityRetries` unanswered requests in a row the peer is declared
// dead. `d_rttSamplingIntervalMS` (1 or more) also sends time-stamped
// requests at that interval to sample the round-trip time. A non-positive
// interval or time-out, or zero retries, disables the check.
//
// Printed in the foundation's print form: on one line (negative spaces per
// level) as
//     [ d_inactivityIntervalMS = 20000 d_aliveResponseTimeoutMS = 5000
//       d_inactivityRetries = 3 d_rttSamplingIntervalMS = 0 ]
// (without the line break), else one field a line.

#include <ostream>

namespace qvlink::api {

struct AliveCheckConfig {
    int d_inactivityIntervalMS = 0;
    int d_aliveResponseTimeoutMS = 0;
    unsigned int d_inactivityRetries = 0;
    int d_rttSamplingIntervalMS = 0;

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;
};

// `print(stream, 0, -1)`.
std::ostream& operator<<(std::ostream& stream, const AliveCheckConfig& config);

}  // namespace qvlink::api

#endif
