#include "bench/realtime/feederpublisher.h"

#include <cstdio>

namespace qvlink::realtimebench {

int runPublisherMode(int, char**)
{
    std::fprintf(stderr, "qv_feeder: publisher mode is not built\n");
    return 2;
}

}  // namespace qvlink::realtimebench
