/*
 * Reads and replaces the GUID option of a prolog. `loadGuidOption` looks at the first match alone,
 * and `setGuidOption` works in three steps: it measures, removes, then appends.
 */
#include "groups/api/wire/guidoption.h"

#include <cstring>

#include "groups/api/wire/optiontype.h"

namespace qvlink::api {

namespace {

constexpr int k_GUID_VALUE_WORDS = 4;  // 16 bytes after the option header

}  // namespace

int loadGuidOption(foundation::Guid* guid, const MessageProlog& prolog)
{
    const OptionIterator option = prolog.findOption(OptionType::PROTOCOL_OPTION_GUID);
    if (option == prolog.endOptions()) {
        return 2;
    }
    if (option.numWords() != k_GUID_VALUE_WORDS) {
        return 1;
    }
    if (guid) {
        std::memcpy(guid->d_bytes, option.value(), sizeof guid->d_bytes);
    }
    return 0;
}

int setGuidOption(MessageProlog* prolog, const foundation::Guid* guid)
{
    // Decide first whether the new option fits once the old ones are gone,
    // so that a refusal changes nothing.
    int removedWords = 0;
    const OptionIterator end = prolog->endOptions();
    for (OptionIterator it = prolog->begin(); !(it == end); ++it) {
        if (it.type() == OptionType::PROTOCOL_OPTION_GUID) {
            // The value words plus the option's own header word.
            removedWords += it.numWords() + 1;
        }
    }
    // A full prolog of 65535 words with one 5-word GUID option passes, as 65535 - 5 + 5 is the
    // limit itself.
    if (prolog->prologNumWords() - removedWords + 1 + k_GUID_VALUE_WORDS >
        MessageProlog::k_MAX_PROLOG_NUM_WORDS) {
        return -1;
    }
    // The search starts afresh after each removal, so no iterator taken before a change is used
    // after it.
    for (OptionIterator it = prolog->findOption(OptionType::PROTOCOL_OPTION_GUID);
         !(it == prolog->endOptions());
         it = prolog->findOption(OptionType::PROTOCOL_OPTION_GUID)) {
        prolog->removeOption(it);
    }
    // Declared at function level so that `guid` may still point at it in the `addOption` call.
    foundation::Guid fresh;
    if (!guid) {
        foundation::Guid::generateRandom(&fresh);
        guid = &fresh;
    }
    return prolog->addOption(OptionType::PROTOCOL_OPTION_GUID, guid->d_bytes,
                             k_GUID_VALUE_WORDS)
               ? 0
               : -1;
}

}  // namespace qvlink::api
