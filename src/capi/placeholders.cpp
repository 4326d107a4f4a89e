// The exported functions whose families are not built yet. Each keeps its
// place in the exported function table and its C signature, and reports
// itself as unsupported: it reads no argument, stores
// QVLINK_ERROR_UNSUPPORTED_OPERATION with "<name> not supported" in the
// calling thread's last-error record, and returns that code, or, when its
// result is no result code, a null handle, 0, or nothing.
//
// A family that gets built removes its lines from the list below (and moves
// its alias lines, since an alias must stay at its function's address).

#include <type_traits>

#include "src/capi/capi.h"

namespace qvlink {
namespace {

enum PlaceholderResult {
    e_CODE,     // the result is a result code: the unsupported-operation code
    e_NO_CODE,  // the result is a value: null, 0, or nothing
};

template <class RESULT>
RESULT unsupported(const char* name, PlaceholderResult kind)
{
    ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported", name);
    (void)kind;  // only results that are result codes look at it
    if constexpr (!std::is_void_v<RESULT>) {
        if constexpr (std::is_integral_v<RESULT>) {
            if (kind == e_CODE) {
                return RESULT(QVLINK_ERROR_UNSUPPORTED_OPERATION);
            }
        }
        return RESULT();
    }
}

}  // namespace
}  // namespace qvlink

// X(result kind, result type, name, parameter types)
#define QVLINK_PLACEHOLDERS(X) \
    X(e_CODE, int, qvlink_ProviderSession_deregisterService, (qvlink_ProviderSession*, const char*)) \
    X(e_CODE, int, qvlink_ProviderSession_deleteTopics, (qvlink_ProviderSession*, const qvlink_Topic**, size_t)) \
    X(e_CODE, int, qvlink_ProviderSession_activateSubServiceCodeRange, (qvlink_ProviderSession*, const char*, int, int, int)) \
    X(e_CODE, int, qvlink_ProviderSession_deactivateSubServiceCodeRange, (qvlink_ProviderSession*, const char*, int, int)) \
    X(e_CODE, int, qvlink_ProviderSession_terminateSubscriptionsOnTopics, (qvlink_ProviderSession*, const qvlink_Topic**, size_t, const char*)) \
    X(e_CODE, int, qvlink_ProviderSession_flushPublishedEvents, (qvlink_ProviderSession*, int*, int)) \

#define QVLINK_DEFINE_PLACEHOLDER(KIND, RESULT, NAME, PARAMETERS)                            \
    extern "C" RESULT NAME PARAMETERS                                                        \
    {                                                                                        \
        return qvlink::unsupported<RESULT>(#NAME, qvlink::KIND);                             \
    }

QVLINK_PLACEHOLDERS(QVLINK_DEFINE_PLACEHOLDER)

// Exports that are another export's function: one address under several
// names. A(alias, function)
#define QVLINK_PLACEHOLDER_ALIASES(A)

// An ELF alias: a global function symbol at the address of FUNCTION.
#define QVLINK_DEFINE_ALIAS(ALIAS, FUNCTION)                                                  \
    asm(".globl " #ALIAS "\n"                                                                 \
        ".type " #ALIAS ", @function\n"                                                       \
        ".set " #ALIAS ", " #FUNCTION "\n");

QVLINK_PLACEHOLDER_ALIASES(QVLINK_DEFINE_ALIAS)
