#ifndef GROUPS_API_WIRE_PROVIDERPAYLOADS_H
#define GROUPS_API_WIRE_PROVIDERPAYLOADS_H

// The payload codecs of a publisher's exchanges with the platform, compiled
// once in this layer (providerpayloads.cpp) and declared here so that their
// users link them instead of instantiating them again:
//
//   read    `MessageUtil::decodePayload` of the platform's requests to a
//           publisher (`SubscriptionRequest`, `ResubscriptionRequest`,
//           `DesubscriptionRequest`, `ResolveRequest`) and of the answers to
//           the publisher's own resolutions (`ResolveResponse`,
//           `ObjectIdResolveResponse`)
//   write   `MessageUtil::encodePayload` of the subscription answers
//           (`SubscriptionResponse`, `ResubscriptionResponse`,
//           `DesubscriptionResponse`), the loss `SubscriptionLost`, the
//           resolutions (`ResolveRequest`, `ObjectIdResolveRequest`) and the
//           answer to a permission request (`ResolveResponse`)
//   events  `foundation::BerEncoder::encode` of the topic availability
//           events (`AvailableTopicListEvent`, `TopicAvailableEvent`,
//           `TopicUnavailableEvent`), which travel only as BER inside
//           subscription data, with the encoder's default options; 0 or -1
//
// The senders set the payload encoding of the prolog to 2 (BER) and pass it
// on; the readers pass the encoding of the prolog they received, so an XML
// payload is read as XML. Including this header is all a user needs:
// `MessageUtil` and `encodePayloadToBlob` come with it.

#include <streambuf>

#include "foundation/codec/ber/berencoder.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/payloadblob.h"

#define QV_API_PROVIDER_DECODED_PAYLOADS(X) \
    X(SubscriptionRequest)                  \
    X(ResubscriptionRequest)                \
    X(DesubscriptionRequest)                \
    X(ResolveRequest)                       \
    X(ResolveResponse)                      \
    X(ObjectIdResolveResponse)

#define QV_API_PROVIDER_ENCODED_PAYLOADS(X) \
    X(SubscriptionResponse)                 \
    X(ResubscriptionResponse)               \
    X(DesubscriptionResponse)               \
    X(SubscriptionLost)                     \
    X(ResolveRequest)                       \
    X(ObjectIdResolveRequest)               \
    X(ResolveResponse)

#define QV_API_PROVIDER_EVENTS(X) \
    X(AvailableTopicListEvent)    \
    X(TopicAvailableEvent)        \
    X(TopicUnavailableEvent)

#define QV_API_PROVIDER_DECODE(PREFIX, TYPE)                                              \
    PREFIX int qvlink::api::MessageUtil::decodePayload<qvlink::api::protocol::TYPE>(      \
        qvlink::api::protocol::TYPE*, int, std::streambuf*);
#define QV_API_PROVIDER_ENCODE(PREFIX, TYPE)                                              \
    PREFIX int qvlink::api::MessageUtil::encodePayload<qvlink::api::protocol::TYPE>(      \
        std::streambuf*, int, const qvlink::api::protocol::TYPE&);
#define QV_API_PROVIDER_EVENT(PREFIX, TYPE)                                               \
    PREFIX int qvlink::foundation::BerEncoder::encode<qvlink::api::protocol::TYPE>(       \
        std::streambuf*, const qvlink::api::protocol::TYPE&);

#define QV_API_PROVIDER_EXTERN_DECODE(TYPE) QV_API_PROVIDER_DECODE(extern template, TYPE)
#define QV_API_PROVIDER_EXTERN_ENCODE(TYPE) QV_API_PROVIDER_ENCODE(extern template, TYPE)
#define QV_API_PROVIDER_EXTERN_EVENT(TYPE) QV_API_PROVIDER_EVENT(extern template, TYPE)

QV_API_PROVIDER_DECODED_PAYLOADS(QV_API_PROVIDER_EXTERN_DECODE)
QV_API_PROVIDER_ENCODED_PAYLOADS(QV_API_PROVIDER_EXTERN_ENCODE)
QV_API_PROVIDER_EVENTS(QV_API_PROVIDER_EXTERN_EVENT)

#undef QV_API_PROVIDER_EXTERN_DECODE
#undef QV_API_PROVIDER_EXTERN_ENCODE
#undef QV_API_PROVIDER_EXTERN_EVENT

#endif
