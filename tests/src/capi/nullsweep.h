#ifndef TESTS_SRC_CAPI_NULLSWEEP_H
#define TESTS_SRC_CAPI_NULLSWEEP_H

// The entries of the null-argument sweep: one per exported function that
// takes a pointer, written at build time by writenullsweep.py from the
// public header (each entry's call passes every pointer null and every
// other argument zero), and the list of every exported function in the
// same form, which the sweep uses to read the texts it gets and the
// function table's test to call what its entries name; besides, the
// runner that makes such a call in a child process of its own.

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "include/qvlink/qvlink.h"

namespace qvlink::nullSweepTest {

using SweepFunction = void (*)();

// The kind of a function's result: an int (a result code or a value),
// another number, a handle or text, a record, nothing.
enum class ResultKind { e_INT, e_NUMBER, e_POINTER, e_RECORD, e_VOID };

// What a call returned: an integer as it is, a float 1 when non-zero, a
// pointer or a record 1 when set (not all zero) and 0 otherwise, nothing
// as 0.
struct SweepResult {
    long long value = 0;
};

template <class T>
SweepResult sweepResult(T result)
{
    if constexpr (std::is_pointer_v<T>) {
        return {result != nullptr ? 1 : 0};
    }
    else if constexpr (std::is_integral_v<T>) {
        return {static_cast<long long>(result)};
    }
    else if constexpr (std::is_floating_point_v<T>) {
        return {result != 0 ? 1 : 0};
    }
    else {
        static const T zero{};
        return {std::memcmp(&result, &zero, sizeof result) != 0 ? 1 : 0};
    }
}

struct SweepEntry {
    const char* name;
    SweepFunction address;
    const char* pointerParameters;  // comma-separated, in order
    ResultKind result;
    SweepResult (*call)();
};

// An exported function, whether it takes a pointer or not.
using ExportedFunction = SweepEntry;

extern const SweepEntry k_SWEEP_ENTRIES[];
extern const std::size_t k_SWEEP_ENTRY_COUNT;
extern const ExportedFunction k_EXPORTED_FUNCTIONS[];
extern const std::size_t k_EXPORTED_FUNCTION_COUNT;

// Runs `judge` in a child process of its own, which must end within a
// time limit, and returns its verdict: what `judge` returned (empty when
// the call it made behaved), or how the child crashed or failed to end.
std::string verdictInChild(const std::function<std::string()>& judge);

}  // namespace qvlink::nullSweepTest

#endif
