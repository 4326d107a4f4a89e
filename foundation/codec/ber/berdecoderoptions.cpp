/*
 * Writes the options as text through a Printer, either with the caller's indentation or in the
 * fixed layout of the stream operator, which delegates to print.
 */
#include "foundation/codec/ber/berdecoderoptions.h"

#include "foundation/system/printer.h"

namespace qvlink::foundation {

std::ostream& BerDecoderOptions::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    // Tests badbit only, so a stream with just failbit set still reaches the Printer.
    if (stream.bad()) {
        return stream;
    }
    Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("maxDepth", d_maxDepth);
    printer.printAttribute("skipUnknownElements", d_skipUnknownElements);
    printer.printAttribute("traceLevel", d_traceLevel);
    printer.printAttribute("maxSequenceSize", d_maxSequenceSize);
    printer.printAttribute("defaultEmptyStrings", d_defaultEmptyStrings);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const BerDecoderOptions& options)
{
    // Replaces print's default spacing of 4 with -1, leaving the layout to the way Printer treats
    // a negative spacing.
    return options.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
