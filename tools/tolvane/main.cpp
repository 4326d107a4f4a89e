// Tolvane: downloads one service's schema from a platform server and writes
// it as an XML service-definition document.
//
// The session layer it needs is not built yet: the program prints its usage
// and fails, so that no run is mistaken for a download.
#include <iostream>

#include "tools/tolvane/usage.h"

int main(int argc, char* argv[])
{
    (void)argv;
    tolvane::printUsage(std::cout);
    if (argc < 2) {
        std::cerr << "Incorrect number of arguments\n\n";
    } else {
        std::cerr << "Tolvane cannot connect yet: the session layer is not built.\n";
    }
    return 1;
}
