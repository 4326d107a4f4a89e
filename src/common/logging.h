#ifndef SRC_COMMON_LOGGING_H
#define SRC_COMMON_LOGGING_H

// The C interface to the library's logging and its version: the exported
// functions declared in include/qvlink/qvlink.h, defined in logging.cpp.
//
// Severity levels of the C interface (QVLINK_SEVERITY_...): 0 OFF,
// 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 DEBUG, 6 TRACE, which are the
// logging severities 0, 32, ..., 192; any other level is OFF.

#include "include/qvlink/qvlink.h"

#endif
