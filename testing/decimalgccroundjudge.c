/* GCC's truncating conversions of its decimal types to long long; see
   decimalgccroundjudge.h. Bits move through memcpy only; sources are
   volatile so that the conversions run in libgcc at run time. */

#include "testing/decimalgccroundjudge.h"

#include <string.h>

long long qvGccTruncate32(unsigned int x)
{
    volatile _Decimal32 d;
    _Decimal32 v;
    memcpy(&v, &x, sizeof v);
    d = v;
    return (long long)d;
}

long long qvGccTruncate64(unsigned long long x)
{
    volatile _Decimal64 d;
    _Decimal64 v;
    memcpy(&v, &x, sizeof v);
    d = v;
    return (long long)d;
}

long long qvGccTruncate128(const unsigned long long* x)
{
    volatile _Decimal128 d;
    _Decimal128 v;
    memcpy(&v, x, sizeof v);
    d = v;
    return (long long)d;
}
