#ifndef FOUNDATION_CODEC_SEQUENCEPRINTING_H
#define FOUNDATION_CODEC_SEQUENCEPRINTING_H

// The print form of a hand-written codec-visible sequence (the codecs'
// option records), written once over the traversal contract: a bracketed
// list of "label = value" entries through `Printer`, one per member in
// member order, the label being the member's name with its first letter in
// lower case. Nothing is written to a bad stream.

#include <cstddef>
#include <ostream>
#include <string>

#include "foundation/codec/memberinfo.h"
#include "foundation/system/printer.h"

namespace qvlink::foundation {

template <class S>
std::ostream& printSequenceMembers(std::ostream& stream, const S& object, int level, int spacesPerLevel)
{
    if (stream.bad()) {
        return stream;
    }
    const Printer printer(&stream, level, spacesPerLevel);
    printer.start();
    object.readMembers([&](const auto& member, const MemberInfo& info) {
        std::string label(info.name(), static_cast<std::size_t>(info.nameLength()));
        if (!label.empty() && label[0] >= 'A' && label[0] <= 'Z') {
            label[0] = static_cast<char>(label[0] - 'A' + 'a');
        }
        printer.printAttribute(label.c_str(), member);
        return 0;
    });
    printer.end();
    return stream;
}

}  // namespace qvlink::foundation

#endif
