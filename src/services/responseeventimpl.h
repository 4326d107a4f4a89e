#ifndef SRC_SERVICES_RESPONSEEVENTIMPL_H
#define SRC_SERVICES_RESPONSEEVENTIMPL_H

// `ResponseEventImpl`: one result of a request, final (event type 5) or
// partial (6), or an answer of the authorization layer (5 or 11). The event
// keeps the encoded payload (a blob copy: the buffers are shared, nothing
// is copied) and decodes it only when the application iterates: each
// iterator yields at most one message, a read-only element tree decoded
// from the payload, carrying the request's correlation id and request id
// and the event's service.
//
// Payload encodings (the low four bits of the received message's encoding
// field):
//   2  one BER value of the operation's response definition;
//   3  tabular: a header, a dictionary (a BER schema) and one BER value of
//      a type that the header names and the dictionary defines. The header:
//        byte 1       header length, signed, at least 6
//        byte 4       high four bits: schema format, only 2 accepted
//        byte 5       type-name length n, signed, 0 to header length - 6
//        bytes 6..    the type name (the first n bytes)
//      bytes 0, 2 and 3 and the low bits of byte 4 are not read;
//   any other encoding yields no message and logs nothing.
//
// When the operation lists response selections, the decoded root must hold
// exactly one sub-element, named by one of them; that sub-element is the
// message's element.
//
// Every decoding failure makes the first `next` return null (the event
// then has no message) and logs once at ERROR under
// "qvlink.responseelementimpl":
//   "Unable to decode the message. Response for the request not defined in
//    the schema." (with "CorrelationId")  no response definition
//   "Failed to read tabular record header"  fewer than 6 bytes
//   "Invalid tabular data header."          header length below 6, a short
//                                           header, or a name length below
//                                           0 or beyond the header
//   "Unsupported schema format <n>"
//   "Failed to parse dictionary"
//   "BER decoder failed, loggedMessages: <the decoder's messages>"
//                                           (with "ResultCode")
//   "Response does not match any selection."
// A type missing from the dictionary, and a root that does not hold
// exactly one sub-element, yield nothing without a log record. No failure
// touches the last-error record.
//
// The event never changes after construction; each iterator owns its copy
// of the payload and its read position, so iterators of one event may run
// on different threads (one thread per iterator at a time). A message
// keeps its element tree, and for encoding 3 the dictionary it came from,
// alive after the iterator and the event are gone.

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"

namespace qvlink {

class MessageImpl;
class ServiceImpl;
class ServiceImplOperation;

// What a tabular payload needs beyond the iterator, in one shared block:
// the dictionary read from the payload, the definition of the named type
// and the root element over it (each present once made). The message's
// root element shares the ownership of this block.
struct AdhocResponseData {
    explicit AdhocResponseData(foundation::Allocator* allocator);
    ~AdhocResponseData();

    AdhocResponseData(const AdhocResponseData&) = delete;
    AdhocResponseData& operator=(const AdhocResponseData&) = delete;

    DataDictionaryImpl d_dictionary;
    std::optional<SchemaFieldDefImpl> d_definition;
    std::optional<FieldImpl> d_root;
};

class ResponseEventImpl : public EventImpl {
  public:
    // Payload encodings decoded here.
    enum Encoding { ENCODING_BER = 2, ENCODING_TABULAR = 3 };

    // A null `operation` counts as one without a response definition; a
    // null allocator means the process default.
    ResponseEventImpl(int payloadEncoding, const foundation::Blob& payload,
                      const CorrelationId& correlationId, int eventType,
                      const std::shared_ptr<ServiceImpl>& service,
                      const ServiceImplOperation* operation,
                      const std::optional<RequestGuid>& requestId,
                      foundation::Allocator* allocator = nullptr);
    ~ResponseEventImpl() override;

    ResponseEventImpl(const ResponseEventImpl&) = delete;
    ResponseEventImpl& operator=(const ResponseEventImpl&) = delete;

    // A new iterator holding copies of the event's members (made in one
    // block from the event's allocator); it does not need the event.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    void runCallbacks() override;
    int eventType() const override { return d_eventType; }
    bool isInternal() const override { return false; }

    int payloadEncoding() const { return d_payloadEncoding; }
    const CorrelationId& correlationId() const { return d_correlationId; }

  private:
    foundation::Allocator* d_allocator_p;
    int d_eventType;
    CorrelationId d_correlationId;
    int d_payloadEncoding;
    foundation::Blob d_payload;
    std::shared_ptr<ServiceImpl> d_service;
    const ServiceImplOperation* d_operation_p;
    std::optional<RequestGuid> d_requestId;
};

class ResponseEventImpl_Iterator : public MessageIteratorImpl {
  public:
    ResponseEventImpl_Iterator(const foundation::Blob& payload,
                               const CorrelationId& correlationId,
                               const std::shared_ptr<ServiceImpl>& service,
                               const ServiceImplOperation* operation, int payloadEncoding,
                               const std::optional<RequestGuid>& requestId,
                               foundation::Allocator* allocator);
    ~ResponseEventImpl_Iterator() override;

    ResponseEventImpl_Iterator(const ResponseEventImpl_Iterator&) = delete;
    ResponseEventImpl_Iterator& operator=(const ResponseEventImpl_Iterator&) = delete;

    // The one message on the first call (null when the payload does not
    // decode); null on every later call.
    std::shared_ptr<MessageImpl> next() override;

  private:
    // The decoded root of an encoding 2 or 3 payload, or empty (logged).
    std::shared_ptr<FieldImpl> decodeRoot();
    std::shared_ptr<FieldImpl> makeTabularRoot();

    foundation::Blob d_payload;
    CorrelationId d_correlationId;
    foundation::Allocator* d_allocator_p;
    foundation::InBlobStreamBuf d_stream;
    std::shared_ptr<MessageImpl> d_message;
    bool d_done = false;
    std::shared_ptr<ServiceImpl> d_service;
    const ServiceImplOperation* d_operation_p;
    int d_payloadEncoding;
    std::optional<RequestGuid> d_requestId;
};

}  // namespace qvlink

#endif
