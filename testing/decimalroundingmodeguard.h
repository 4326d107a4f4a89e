#ifndef TESTING_DECIMALROUNDINGMODEGUARD_H
#define TESTING_DECIMALROUNDINGMODEGUARD_H

// Sets the calling thread's decimal rounding mode for a scope and restores
// the previous one; the product itself never writes the mode.

#include "foundation/decimal/decimalencoding.h"

namespace testing_support {

class DecimalRoundingModeGuard {
  public:
    explicit DecimalRoundingModeGuard(unsigned mode)
    : d_previous(qvlink::foundation::decimalRoundingMode)
    {
        qvlink::foundation::decimalRoundingMode = mode;
    }
    ~DecimalRoundingModeGuard() { qvlink::foundation::decimalRoundingMode = d_previous; }
    DecimalRoundingModeGuard(const DecimalRoundingModeGuard&) = delete;
    DecimalRoundingModeGuard& operator=(const DecimalRoundingModeGuard&) = delete;

  private:
    unsigned d_previous;
};

}  // namespace testing_support

#endif
