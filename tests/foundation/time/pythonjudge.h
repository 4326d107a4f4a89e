#ifndef TESTS_FOUNDATION_TIME_PYTHONJUDGE_H
#define TESTS_FOUNDATION_TIME_PYTHONJUDGE_H

// Runs a Python 3 script (standard library only) and returns its standard
// output, so that the calendar tests can take their expectations from
// Python's datetime and calendar modules rather than from the code under
// test.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace foundation::testing {

inline bool runPython(const std::string& script, std::string* output)
{
    const std::string command = "/usr/bin/python3 - <<'QV_PYTHON_EOF'\n" + script +
                                "\nQV_PYTHON_EOF\n";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[65536];
    std::size_t count;
    output->clear();
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output->append(buffer, count);
    }
    return ::pclose(pipe) == 0;
}

// The output split into lines of whitespace-separated fields.
inline std::vector<std::vector<std::string>> splitLines(const std::string& output)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) {
            row.push_back(field);
        }
        lines.push_back(row);
    }
    return lines;
}

}  // namespace foundation::testing

#endif
