#ifndef GROUPS_API_CONNECTORS_STEPRESULTNAME_H
#define GROUPS_API_CONNECTORS_STEPRESULTNAME_H

// The printed name of a connection step's result code (a negotiator's or a
// transformer's): the steps number their results from 0 without gaps, so a
// table of names indexed by the code holds them, and any code outside it
// prints as "<unknown resultcode>".

#include <cstddef>

namespace qvlink::api {

template <std::size_t N>
const char* stepResultName(const char* const (&names)[N], int value)
{
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "<unknown resultcode>";
}

}  // namespace qvlink::api

#endif
