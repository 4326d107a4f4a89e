/*
 * Prints the four settings by name through a foundation `Printer`, between its `start` and `end`;
 * the stream operator goes through the same method, so a field added to `print` shows up in logged
 * configurations as well.
 */
#include "groups/api/wire/alivecheckconfig.h"

#include "foundation/system/printer.h"

namespace qvlink::api {

std::ostream& AliveCheckConfig::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    foundation::Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    printer.printAttribute("d_inactivityIntervalMS", d_inactivityIntervalMS);
    printer.printAttribute("d_aliveResponseTimeoutMS", d_aliveResponseTimeoutMS);
    printer.printAttribute("d_inactivityRetries", d_inactivityRetries);
    printer.printAttribute("d_rttSamplingIntervalMS", d_rttSamplingIntervalMS);
    printer.end();
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const AliveCheckConfig& config)
{
    return config.print(stream, 0, -1);
}

}  // namespace qvlink::api
