/*
 * Answers two yes-or-no questions about a message prolog: `miscValue` filters by message type and
 * service code, then finds the option and decodes its first word, and `isBackendTimeout` compares
 * that result with one constant.
 */
#include "groups/api/wire/errorcommutil.h"

#include <cstdint>

#include "foundation/system/byteorder.h"

#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

namespace {

constexpr std::uint32_t k_ERRORCOMM_SERVICE_CODE = 9;

}  // namespace

bool ErrorCommUtil::miscValue(int* value, const MessageProlog& prolog)
{
    if (prolog.messageType() != MessageType::ERRORCOMM ||
        prolog.serviceCode() != k_ERRORCOMM_SERVICE_CODE) {
        return false;
    }
    const OptionIterator option = prolog.findOption(OptionType::APP_V0HDR_OPTIONTYPE_MISCVALUE);
    // An option without a value word carries no value; reading one would
    // read past the option.
    if (option == prolog.endOptions() || option.numWords() < 1) {
        return false;
    }
    *value = foundation::loadBigEndian<std::int32_t>(option.value());
    return true;
}

bool ErrorCommUtil::isBackendTimeout(const MessageProlog& prolog)
{
    // The 0 only initialises the variable: `&&` stops before the comparison when `miscValue`
    // returns false.
    int value = 0;
    return miscValue(&value, prolog) && value == k_BACKEND_TIMEOUT;
}

}  // namespace qvlink::api
