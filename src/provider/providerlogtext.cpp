/*
 * Appends a name by pointer and length, after testing for the null name.
 */
#include "src/provider/providerlogtext.h"

namespace qvlink {

std::string& appendToString(std::string& target, const Name& name)
{
    if (name.isNull()) {
        target += "<null name>";
    }
    else {
        target.append(name.string(), name.length());
    }
    return target;
}

}  // namespace qvlink
