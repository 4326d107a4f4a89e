#ifndef TOOLS_TOLVANE_USAGE_H
#define TOOLS_TOLVANE_USAGE_H

#include <ostream>

namespace qvlink::tolvane {

// Writes the program's usage text, followed by one further line feed.
void printUsage(std::ostream& out);

}  // namespace qvlink::tolvane

#endif
