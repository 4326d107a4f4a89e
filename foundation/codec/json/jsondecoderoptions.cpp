#include "foundation/codec/json/jsondecoderoptions.h"

#include "foundation/system/printer.h"

namespace qvlink::foundation {

std::ostream& JsonDecoderOptions::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    if (stream.bad()) {
        return stream;
    }
    Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("maxDepth", d_maxDepth);
    printer.printAttribute("skipUnknownElements", d_skipUnknownElements);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const JsonDecoderOptions& options)
{
    return options.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
