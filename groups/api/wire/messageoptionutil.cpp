/*
 * Turns the options of a prolog into an identification record and an optional scoped user id. The
 * prolog form logs and hands its option range to the iterator form, which works in two stages: one
 * walk remembers the last option of each of three types, then the remembered options are decoded
 * in a fixed order. Waiting until the walk ends keeps the result independent of the order in which
 * the types appear. The fixed-layout option is copied into a wire object whose accessors each pick
 * out one word.
 */
#include "groups/api/wire/messageoptionutil.h"

#include <cstddef>
#include <cstring>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/logging/log.h"
#include "foundation/system/byteorder.h"
#include "groups/api/wire/optiontype.h"

namespace qvlink::api {

namespace {

// The product types whose identity option 1045 carries.
bool isDesktopProduct(std::uint32_t productType)
{
    return productType == 0 || productType == 14;
}

bool isServerProduct(std::uint32_t productType)
{
    return productType == 1 || productType == 13;
}

// numWords() leaves out the option's header word, so an option of 14 words in all gives 13 * 4 =
// 52 bytes.
std::size_t valueNumBytes(const OptionIterator& option)
{
    return static_cast<std::size_t>(option.numWords()) * 4;
}

}  // namespace

// ---- MessageOptionApiIdentWireFormat ----

MessageOptionApiIdentWireFormat::MessageOptionApiIdentWireFormat(const unsigned char* value)
{
    // Nothing here knows how long the value is, so the caller has to check first that 52 bytes are
    // there.
    std::memcpy(d_bytes, value, sizeof d_bytes);
}

std::uint32_t MessageOptionApiIdentWireFormat::word(int index) const
{
    // The caller keeps the index below k_NUM_WORDS; word 7, for example, is bytes 28 to 31.
    return foundation::loadBigEndian<std::uint32_t>(d_bytes + index * 4);
}

// ---- MessageOptionUtil ----

int MessageOptionUtil::loadUserCredentials(IdentificationOption* identification,
                                           Optional<ScopedUserId>* scopedUserId,
                                           const MessageProlog& prolog, bool* apiIdentUsed)
{
    QV_LOG_SET_CATEGORY("API::MessageOptionUtil");
    QV_LOG_DEBUG << "Loading user credentials from prolog = " << prolog;
    return loadUserCredentials(identification, scopedUserId, prolog.begin(), prolog.endOptions(),
                               apiIdentUsed);
}

int MessageOptionUtil::loadUserCredentials(IdentificationOption* identification,
                                           Optional<ScopedUserId>* scopedUserId,
                                           const OptionIterator& begin, const OptionIterator& end,
                                           bool* apiIdentUsed)
{
    QV_LOG_SET_CATEGORY("API::MessageOptionUtil");

    // The flag and the scoped user id are cleared before any return, so a failure cannot leave the
    // result of an earlier call in them.
    if (apiIdentUsed) {
        *apiIdentUsed = false;
    }
    scopedUserId->reset();

    // A null position after the walk tells that the type did not occur.
    OptionIterator userInfo;
    OptionIterator identificationOption;
    OptionIterator apiIdent;
    for (OptionIterator option = begin; option != end; ++option) {
        // A prolog holds no option of length 0; stop rather than loop on one.
        if (option.position()[2] == 0 && option.position()[3] == 0) {
            break;
        }
        switch (option.type()) {
        case OptionType::PROTOCOL_OPTION_AUTH_USER_INFO:
            userInfo = option;
            break;
        case OptionType::PROTOCOL_OPTION_IDENTIFICATION:
            identificationOption = option;
            break;
        case OptionType::TAIL_OPTION_API_IDENT:
            apiIdent = option;
            break;
        default:
            break;
        }
    }

    if (userInfo.position()) {
        // decode() needs an object to fill, so the value is made first and taken away again when
        // the bytes are not valid. The identification is read either way.
        ScopedUserId& user = scopedUserId->makeDefaultValue();
        if (!user.decode(userInfo.value(), valueNumBytes(userInfo))) {
            QV_LOG_WARN << "Found Invalid Scoped tavnum";
            scopedUserId->reset();
        }
    }

    // Once option 21 is present it settles the result: a failed decoding returns at once and does
    // not fall back to option 1045.
    if (identificationOption.position()) {
        foundation::FixedMemInStreamBuf streamBuf(
            reinterpret_cast<const char*>(identificationOption.value()),
            valueNumBytes(identificationOption));
        foundation::BerDecoder decoder;
        if (decoder.decode(&streamBuf, identification) != 0) {
            QV_LOG_DEBUG << "Failed to decode identification option";
            return e_BAD_IDENTIFICATION;
        }
        return e_SUCCESS;
    }

    if (apiIdent.position()) {
        // Set before the length and product checks, so the flag is true for the results -2 and -3
        // as well.
        if (apiIdentUsed) {
            *apiIdentUsed = true;
        }
        const std::size_t size = valueNumBytes(apiIdent);
        // A longer value is accepted and its extra bytes are ignored; one of 12 words, 48 bytes,
        // is refused before any field is touched.
        if (size < std::size_t(MessageOptionApiIdentWireFormat::k_NUM_BYTES)) {
            QV_LOG_DEBUG << "warning: bad api ident tail (size does not match).  "
                         << "Returning empty api ident."
                         << " sizeof(MessageOptionApiIdentWireFormat) >"
                         << " apiIdentOptionIter.numWords()*4: " << size << " < "
                         << MessageOptionApiIdentWireFormat::k_NUM_BYTES;
            return e_SHORT_API_IDENT;
        }
        const MessageOptionApiIdentWireFormat wire(apiIdent.value());
        const std::uint32_t productType = wire.productType();
        identification->productType() = static_cast<int>(productType);
        identification->meteringUserType() = static_cast<int>(wire.meteringUserType());
        identification->customerNumber() = static_cast<int>(wire.customerNumber());
        identification->firmNumber() = static_cast<int>(wire.firmNumber());
        // The product type decides which identity is made, because words 2 and 4 mean different
        // things in each. Type 14 makes a desktop identity and type 13 a server identity, for
        // which the uuid word is not read.
        if (isDesktopProduct(productType)) {
            DesktopIdentity& desktop = identification->productSpecific().makeDesktopIdentity();
            desktop.uuid() = static_cast<int>(wire.uuid());
            desktop.sid() = static_cast<int>(wire.sidOrAsid());
            desktop.serialNumber() = static_cast<int>(wire.serialNumberOrAsidSN());
        }
        else if (isServerProduct(productType)) {
            ServerIdentity& server = identification->productSpecific().makeServerIdentity();
            server.asid() = static_cast<int>(wire.sidOrAsid());
            server.asidSN() = static_cast<int>(wire.serialNumberOrAsidSN());
        }
        else {
            QV_LOG_INFO << "Unknown product type: " << static_cast<int>(productType);
            return e_UNKNOWN_PRODUCT_TYPE;
        }
        return e_SUCCESS;
    }

    QV_LOG_DEBUG << "neither identification nor apiident" << " options in prolog";
    return e_NO_IDENTIFICATION;
}

}  // namespace qvlink::api
