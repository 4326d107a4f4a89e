#ifndef TOOLS_TOLVANE_TOOLRUN_H
#define TOOLS_TOLVANE_TOOLRUN_H

// The program's road: options, a polling session, authorization when the
// authentication options ask for it, the requested service opened and its
// definition written to the output file.

#include <ostream>

#include "tools/tolvane/sessionwrappers.h"
#include "tools/tolvane/toolapplication.h"

namespace qvlink::tolvane {

// The whole run; true only once the success line is printed. Wrapper
// exceptions pass through, after the run's clean-up.
bool run(ToolApplication& application, int argc, const char* const argv[]);

// Authorizes `identity` with a token obtained from the session's
// authentication options; true when the identity was authorized.
bool authorize(ToolApplication& application, const Service& authorizationService,
               const Identity& identity, Session& session);

// The program: `run` with `out` and `err` as standard output and standard
// error, a wrapper exception printed after "Tolvane Exception!!! ". Returns
// the exit status: 0 after the success line, 1 after every failure.
int runProgram(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

}  // namespace qvlink::tolvane

#endif
