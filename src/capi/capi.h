#ifndef SRC_CAPI_CAPI_H
#define SRC_CAPI_CAPI_H

// What the sources of the exported C functions share: the C interface as
// applications see it (include/qvlink/qvlink.h, where every exported
// function is declared once), and the library's components through which
// the functions report and convert: the calling thread's last-error
// record, interned names, date-times and the element functions.
//
// The functions are defined inside the library's namespaces with C
// linkage, so each definition is the declared function; a few exports that
// report nothing (releases) are one function under several names
// (common/exportalias.h). A refusal's text names the function called.

#include "include/qvlink/qvlink.h"
#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/element.h"

#endif
