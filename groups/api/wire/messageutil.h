#ifndef GROUPS_API_WIRE_MESSAGEUTIL_H
#define GROUPS_API_WIRE_MESSAGEUTIL_H

// `MessageUtil`: turns a value of a generated message type into the bytes of
// a message payload and back, by the payload encoding id that the message
// prolog carries in the low four bits of its byte 16:
//
//     1  XML: `foundation::Encoder` / `foundation::Decoder` over a
//        `MiniReader`
//     2  BER: `foundation::BerEncoder` / `foundation::BerDecoder`
//     any other id has no codec and fails
//
// Every call builds its codec with the default options of that codec for
// the one call (XML decoding: MaxDepth 32, unknown elements skipped; BER
// decoding: MaxDepth 32, MaxSequenceSize 0x40000000, unknown elements
// skipped, empty strings decoded as defaults; XML encoding: compact, with
// the declaration and the xmlns:xsi alias; BER encoding: the encoder's own
// defaults), logs the outcome and reports only 0 (success) or -1 (any
// failure); the codec's own result shows only in the log text.
//
// The XML payload is one line without a line break at its end:
//
//     <?xml version="1.0" encoding="UTF-8" ?><Close xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">...</Close>
//
// The BER payload of a sequence is the UNIVERSAL constructed SEQUENCE
// identifier 0x30, the indefinite length 0x80, the members under CONTEXT
// tags equal to their ids, and the two end-of-contents octets.
//
// Log categories and texts (each text is built only when its statement
// passes the category's threshold; values print on one line):
//   "MessageUtil::decodePayload"
//     TRACE "Decoded <class>: <value>"
//     ERROR "Failed to decode into <class>, retCode: <rc>, loggedMessages: <messages>"
//           (<rc>: XML the number of errors, BER 2 after a logged error)
//     ERROR "Unsupported encoding: <id>"
//   "MessageUtil::encodePayload"
//     TRACE "Encoded <class>: <value>"
//     ERROR "Failed to encode <class>: <value>, retcode: <rc>, loggedMessages: <messages>"
//     ERROR "Unsupported encoding"
//
// A message type `T` provides TYPE_NAME (its class name), default
// construction, `reset`, `print(stream, level, spacesPerLevel)` (a
// negative count prints one line) and the codec traversal contract.
//
// No state is shared between calls apart from each instance's log category
// holder; the functions may run on any thread at once, each with its own
// stream buffers and objects.

#include <ostream>
#include <streambuf>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "foundation/logging/log.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

struct MessageUtil {
    // The payload encoding ids that have a codec.
    enum Encoding { e_XML = 1, e_BER = 2 };

    // Reads `*object` from `streamBuf` in `encoding`: the decoder resets
    // the object first and skips members it does not know. Returns 0, or -1
    // on any failure; after a failed decode the object holds its reset value
    // overlaid with what was read before the error. An unsupported encoding
    // returns -1 and leaves the object untouched.
    template <class T>
    static int decodePayload(T* object, int encoding, std::streambuf* streamBuf);

    // Writes `object` into `streamBuf` in `encoding` and flushes it.
    // Returns 0, or -1 on any failure (what was written before the failure
    // stays in the stream buffer). An unsupported encoding returns -1 and
    // writes nothing.
    template <class T>
    static int encodePayload(std::streambuf* streamBuf, int encoding, const T& object);

    // Decodes `payload` into `*object` (a freshly constructed value) with
    // the encoding of `prolog`, and writes the value to `stream` at level 0
    // with 4 spaces per level, or "decoding failed rc: <rc>" and a line
    // feed when it cannot be decoded.
    template <class T>
    static void printPayload(T* object, std::ostream& stream, const MessageProlog& prolog,
                             const foundation::Blob& payload);

    // The text dump of one message for trace logs (messagehexdumper.h).
    class MessageHexDumper;
};

namespace message_util_detail {

// Streams a value in its one-line print form.
template <class T>
struct OneLine {
    const T& d_value;
};

template <class T>
std::ostream& operator<<(std::ostream& stream, const OneLine<T>& value)
{
    return value.d_value.print(stream, 0, -1);
}

}  // namespace message_util_detail

// ---- templates ----

template <class T>
int MessageUtil::decodePayload(T* object, int encoding, std::streambuf* streamBuf)
{
    QV_LOG_SET_CATEGORY("MessageUtil::decodePayload");
    using message_util_detail::OneLine;

    int rc = 0;
    if (encoding == e_XML) {
        const foundation::DecoderOptions options;
        foundation::MiniReader reader;
        foundation::XmlErrorInfo errorInfo;
        foundation::Decoder decoder(&options, &reader, &errorInfo);
        rc = decoder.decode(streamBuf, object);
        if (rc != 0) {
            QV_LOG_ERROR << "Failed to decode into " << T::TYPE_NAME << ", retCode: " << rc
                         << ", loggedMessages: " << decoder.loggedMessages();
        }
    }
    else if (encoding == e_BER) {
        const foundation::BerDecoderOptions options;
        foundation::BerDecoder decoder(&options);
        rc = decoder.decode(streamBuf, object);
        if (rc != 0) {
            // The BER codec's result is its severity: 2 after a logged
            // error.
            if (decoder.worstSeverity() != 0) {
                rc = decoder.worstSeverity();
            }
            QV_LOG_ERROR << "Failed to decode into " << T::TYPE_NAME << ", retCode: " << rc
                         << ", loggedMessages: " << decoder.loggedMessages();
        }
    }
    else {
        QV_LOG_ERROR << "Unsupported encoding: " << encoding;
        return -1;
    }
    if (rc != 0) {
        return -1;
    }
    QV_LOG_TRACE << "Decoded " << T::TYPE_NAME << ": " << OneLine<T>{*object};
    return 0;
}

template <class T>
int MessageUtil::encodePayload(std::streambuf* streamBuf, int encoding, const T& object)
{
    QV_LOG_SET_CATEGORY("MessageUtil::encodePayload");
    using message_util_detail::OneLine;

    int rc = 0;
    if (encoding == e_XML) {
        const foundation::EncoderOptions options;
        foundation::Encoder encoder(&options);
        rc = encoder.encode(streamBuf, object);
        if (rc != 0) {
            QV_LOG_ERROR << "Failed to encode " << T::TYPE_NAME << ": " << OneLine<T>{object}
                         << ", retcode: " << rc
                         << ", loggedMessages: " << encoder.loggedMessages();
        }
    }
    else if (encoding == e_BER) {
        foundation::BerEncoder encoder;
        rc = encoder.encode(streamBuf, object);
        if (rc != 0) {
            QV_LOG_ERROR << "Failed to encode " << T::TYPE_NAME << ": " << OneLine<T>{object}
                         << ", retcode: " << rc
                         << ", loggedMessages: " << encoder.loggedMessages();
        }
    }
    else {
        QV_LOG_ERROR << "Unsupported encoding";
        return -1;
    }
    if (rc != 0) {
        return -1;
    }
    streamBuf->pubsync();
    QV_LOG_TRACE << "Encoded " << T::TYPE_NAME << ": " << OneLine<T>{object};
    return 0;
}

template <class T>
void MessageUtil::printPayload(T* object, std::ostream& stream, const MessageProlog& prolog,
                               const foundation::Blob& payload)
{
    foundation::InBlobStreamBuf streamBuf(&payload);
    const int rc = decodePayload(object, prolog.payloadEncoding(), &streamBuf);
    if (rc != 0) {
        stream << "decoding failed rc: " << rc << '\n';
        return;
    }
    object->print(stream, 0, 4);
}

}  // namespace qvlink::api

#endif
