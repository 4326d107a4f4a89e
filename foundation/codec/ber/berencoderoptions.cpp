/*
 * Prints the encoder options by passing the record to the shared member printer; the stream
 * operator uses level 0 and spacing -1.
 */
#include "foundation/codec/ber/berencoderoptions.h"

#include "foundation/codec/sequenceprinting.h"

namespace qvlink::foundation {

std::ostream& BerEncoderOptions::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return printSequenceMembers(stream, *this, level, spacesPerLevel);
}

std::ostream& operator<<(std::ostream& stream, const BerEncoderOptions& options)
{
    return options.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
