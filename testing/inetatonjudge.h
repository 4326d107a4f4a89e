#ifndef TESTING_INETATONJUDGE_H
#define TESTING_INETATONJUDGE_H

// Asks the system's own dotted-address conversion (`inet_aton`, as Python's
// socket module exposes it) what it makes of address texts, so that tests of
// address parsing take their expectations from outside the code under test.

#include <sstream>
#include <string>
#include <vector>

#include "testing/judge.h"

namespace testing_support {

// One verdict per text, in order: the four numbers of the parsed address as
// dotted decimal, or "ERR" when the conversion refuses the text. The texts
// must not hold a quote or a backslash. False when the judge did not run.
inline bool inetAtonVerdicts(const std::vector<std::string>& texts,
                             std::vector<std::string>* verdicts)
{
    std::string script =
        "import socket\n"
        "for t in [";
    for (const std::string& text : texts) {
        script += "'" + text + "',";
    }
    script +=
        "]:\n"
        "    try:\n"
        "        b = socket.inet_aton(t)\n"
        "        print('%d.%d.%d.%d' % tuple(b))\n"
        "    except OSError:\n"
        "        print('ERR')\n";
    std::string output;
    verdicts->clear();
    if (!runPython(script, &output)) {
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        verdicts->push_back(line);
    }
    return verdicts->size() == texts.size();
}

}  // namespace testing_support

#endif
