#include "foundation/codec/json/jsondecoderoptions.h"

#include "foundation/codec/sequenceprinting.h"

namespace qvlink::foundation {

std::ostream& JsonDecoderOptions::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return printSequenceMembers(stream, *this, level, spacesPerLevel);
}

std::ostream& operator<<(std::ostream& stream, const JsonDecoderOptions& options)
{
    return options.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
