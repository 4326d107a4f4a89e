#ifndef TESTS_FOUNDATION_DECIMAL_DECIMAL_TESTUTIL_H
#define TESTS_FOUNDATION_DECIMAL_DECIMAL_TESTUTIL_H

// Shared by the decimal tests: running the Python judge of testing/ and
// reading the hexadecimal words it prints.

#include "testing/judge.h"

#include <cstdint>
#include <string>
#include <vector>

namespace decimal_test {

// Runs `body` after `import decimaljudge as J` (with the judge's folder on
// the path) and returns its output split into lines of fields; an empty
// result when the script failed.
inline std::vector<std::vector<std::string>> runJudge(const std::string& body)
{
    const std::string script = std::string("import sys\nsys.path.insert(0, '") + QV_DECIMAL_JUDGE_DIR
                               + "')\nimport decimaljudge as J\n" + body;
    std::string output;
    if (!testing_support::runPython(script, &output)) {
        return {};
    }
    return testing_support::splitLines(output);
}

inline std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

}  // namespace decimal_test

#endif
