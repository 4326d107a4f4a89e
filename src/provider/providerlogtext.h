#ifndef SRC_PROVIDER_PROVIDERLOGTEXT_H
#define SRC_PROVIDER_PROVIDERLOGTEXT_H

// The texts in which the provider's managers put values into their log
// messages: `appendToString` appends a value's one-line print to a text.
// The protocol layer's forms serve the generated messages (`ErrorInfo`, the
// resolve responses) and a big-endian context id (its value in decimal); a
// `Name` appends its text, or "<null name>" for the null name.

#include <string>

#include "groups/api/wire/payloadblob.h"
#include "src/common/name.h"

namespace qvlink {

using api::appendToString;

std::string& appendToString(std::string& target, const Name& name);

}  // namespace qvlink

#endif
