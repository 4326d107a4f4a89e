#ifndef SRC_COMMON_FAILUREREASON_H
#define SRC_COMMON_FAILUREREASON_H

#include <string>

namespace qvlink {

// The outcome that an asynchronous operation hands to its completion.
struct FailureReason {
    int d_code = 0;  // 0 for success
    std::string d_description;
    std::string d_source;
    std::string d_category;
    std::string d_subcategory;
};

}  // namespace qvlink

#endif
