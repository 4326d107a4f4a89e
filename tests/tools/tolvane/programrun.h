#ifndef TESTS_TOOLS_TOLVANE_PROGRAMRUN_H
#define TESTS_TOOLS_TOLVANE_PROGRAMRUN_H

// Runs the built program (QV_TOLVANE_PATH) in a folder with the library's
// logging off, so that its standard output holds only the program's own
// lines; gives back its exit status and both output streams apart.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::tolvane::programRunTest {

struct ProgramRun {
    int exitStatus = -1;  // -1 when the program did not end normally
    std::string out;
    std::string err;
};

inline std::string shellQuoted(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the program with `arguments` in `folder`, bounded to 120 seconds,
// with the variable `setting` (NAME=VALUE) in its environment when given.
inline ProgramRun runBuiltProgram(const std::string& folder, const std::vector<std::string>& arguments,
                                  const std::string& setting = "")
{
    testing_support::TemporaryDirectory outputs;
    std::string command = "cd " + shellQuoted(folder) + " && " +
                          (setting.empty() ? std::string() : "env " + shellQuoted(setting) + " ") +
                          "QVLINK_LOGLEVEL=OFF timeout -k 5 120 " +
                          shellQuoted(QV_TOLVANE_PATH);
    for (const std::string& argument : arguments) {
        command += " " + shellQuoted(argument);
    }
    command += " >" + shellQuoted(outputs.file("out")) + " 2>" + shellQuoted(outputs.file("err")) +
               " </dev/null";
    int status = -1;
    testing_support::runCommand(command, &status);
    ProgramRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = testing_support::readWholeFile(outputs.file("out"));
    run.err = testing_support::readWholeFile(outputs.file("err"));
    return run;
}

}  // namespace qvlink::tolvane::programRunTest

#endif
