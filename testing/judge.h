#ifndef TESTING_JUDGE_H
#define TESTING_JUDGE_H

// Runs an independent judge (a Python script using only the standard
// library, pcre2test, openssl, ...) and returns what it printed, so that
// tests take their expectations from a tool other than the code under test.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Runs `command` through the shell and returns its standard output; sets
// `*exitCode` to pclose's status when given.
inline std::string runCommand(const std::string& command, int* exitCode = nullptr)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (exitCode) {
            *exitCode = -1;
        }
        return output;
    }
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (exitCode) {
        *exitCode = status;
    }
    return output;
}

// Runs `script` with /usr/bin/python3; true when it exited with 0.
inline bool runPython(const std::string& script, std::string* output)
{
    char path[] = "/tmp/qv_judge_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        output->clear();
        return false;
    }
    ::close(fd);
    {
        std::ofstream out(path);
        out << script;
    }
    int status = -1;
    *output = runCommand(std::string("/usr/bin/python3 ") + path, &status);
    ::unlink(path);
    return status == 0;
}

// Runs `script` with /usr/bin/python3 and returns its standard output.
inline std::string runPython(const std::string& script)
{
    std::string output;
    runPython(script, &output);
    return output;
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

// Lower-case hexadecimal of a byte string.
inline std::string toHex(const std::string& bytes)
{
    static const char k_DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(k_DIGITS[c >> 4]);
        hex.push_back(k_DIGITS[c & 15]);
    }
    return hex;
}

}  // namespace testing_support

#endif
