// Tolvane: downloads one service's schema from a platform server and writes
// it as an XML service-definition document.

#include <iostream>

#include "tools/tolvane/toolrun.h"

int main(int argc, char* argv[])
{
    return qvlink::tolvane::runProgram(argc, argv, std::cout, std::cerr);
}
