#include "foundation/codec/ber/berencoderoptions.h"

#include "foundation/system/printer.h"

namespace qvlink::foundation {

std::ostream& BerEncoderOptions::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    if (stream.bad()) {
        return stream;
    }
    Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("traceLevel", d_traceLevel);
    printer.printAttribute("orvelVersionConformance", d_orvelVersionConformance);
    printer.printAttribute("encodeEmptyArrays", d_encodeEmptyArrays);
    printer.printAttribute("encodeDateAndTimeTypesAsBinary", d_encodeDateAndTimeTypesAsBinary);
    printer.printAttribute("datetimeFractionalSecondPrecision",
                           d_datetimeFractionalSecondPrecision);
    printer.printAttribute("disableUnselectedChoiceEncoding", d_disableUnselectedChoiceEncoding);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const BerEncoderOptions& options)
{
    return options.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
