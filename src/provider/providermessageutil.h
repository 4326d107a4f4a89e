#ifndef SRC_PROVIDER_PROVIDERMESSAGEUTIL_H
#define SRC_PROVIDER_PROVIDERMESSAGEUTIL_H

// `ProviderMessageUtil`: the message steps the provider's managers share:
// a generated message BER-encoded into a payload blob (and, for a request,
// the prolog that carries it), a payload decoded with the encoding its
// prolog names, and a string or boolean sub-element of an admin message
// set by name.

#include <cstdint>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/log.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/payloadblob.h"

namespace qvlink {

class MessageImpl;

struct ProviderMessageUtil {
    // Appends `value`, BER-encoded, to `*payload`; 0, or the encoder's
    // code.
    template <class T>
    static int encodeBer(foundation::Blob* payload, const T& value)
    {
        foundation::OutBlobStreamBuf streamBuf(payload);
        return api::MessageUtil::encodePayload(&streamBuf, api::MessageUtil::e_BER, value);
    }

    // Sets `*prolog` to carry a BER payload of `messageType` for the
    // service `serviceCode` and encodes `request` into the empty `*payload`
    // (`api::encodePayloadToBlob`: on success the prolog also counts the
    // payload's bytes). 0; -1 when `*payload` is not empty; else the
    // encoder's code.
    template <class T>
    static int encodeRequest(api::MessageProlog* prolog, foundation::Blob* payload,
                             std::uint16_t messageType, std::uint32_t serviceCode,
                             const T& request)
    {
        prolog->setMessageType(messageType);
        prolog->setServiceCode(serviceCode);
        prolog->setPayloadEncoding(api::MessageUtil::e_BER);
        return api::encodePayloadToBlob(payload, prolog, request);
    }

    // Decodes `payload` into `*value` with the encoding `prolog` names; 0,
    // or the decoder's code.
    template <class T>
    static int decode(T* value, const api::MessageProlog& prolog, const foundation::Blob& payload)
    {
        foundation::InBlobStreamBuf streamBuf(&payload);
        return api::MessageUtil::decodePayload(value, prolog.payloadEncoding(), &streamBuf);
    }

    // Sets the sub-element `name` of `message`'s root to `value`; when the
    // message has no such element (or it does not take the value), logs
    // "<message type> schema does not contain '<name>' field" at ERROR
    // under `logger`.
    // (Two names, not overloads: a string literal would pick `bool`.)
    static void setStringElement(const foundation::ComponentCategoryHolder& logger,
                                 MessageImpl& message, const char* name,
                                 const std::string& value);
    static void setBoolElement(const foundation::ComponentCategoryHolder& logger,
                               MessageImpl& message, const char* name, bool value);
};

}  // namespace qvlink

#endif
