/*
 * Turns the encoded payload of a response into at most one message, and only when somebody
 * iterates. The event just holds the payload and its context; an iterator gets its own copy and
 * stream, so reading one does not move another. `next` drives the work: `decodeRoot` obtains an
 * empty root, either from the operation's response definition or from `makeTabularRoot`, and the
 * BER decoder fills it. All tabular steps share one read position, so header, dictionary and value
 * must be consumed in that order. A response selection may then narrow the message to a single
 * child of the root.
 */
#include "src/services/responseeventimpl.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/codec/ber/berdecoder.h"
#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/elements/elementberutil.h"
#include "src/elements/messageimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace {

// The fixed part of a tabular header, and what its bytes mean.
constexpr int k_TABULAR_FIXED_HEADER = 6;
constexpr int k_HEADER_LENGTH_BYTE = 1;
constexpr int k_SCHEMA_FORMAT_BYTE = 4;
constexpr int k_NAME_LENGTH_BYTE = 5;
constexpr int k_SCHEMA_FORMAT_DICTIONARY = 2;

}  // namespace

// --- AdhocResponseData -------------------------------------------------------

AdhocResponseData::AdhocResponseData(foundation::Allocator* allocator)
: d_dictionary(allocator)
{
}

// The body spells the order out, so it holds even if the members are ever declared in another
// order; the dictionary goes last, after the body has run.
AdhocResponseData::~AdhocResponseData()
{
    // The root refers to the definition, which refers to the dictionary's
    // types: destroyed in that order.
    d_root.reset();
    d_definition.reset();
}

// --- ResponseEventImpl -------------------------------------------------------

ResponseEventImpl::ResponseEventImpl(int payloadEncoding, const foundation::Blob& payload,
                                     const CorrelationId& correlationId, int eventType,
                                     const std::shared_ptr<ServiceImpl>& service,
                                     const ServiceImplOperation* operation,
                                     const std::optional<RequestGuid>& requestId,
                                     foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_eventType(eventType)
, d_correlationId(correlationId)
, d_payloadEncoding(payloadEncoding)
, d_payload(payload, d_allocator_p)
, d_service(service)
, d_operation_p(operation)
, d_requestId(requestId)
{
}

ResponseEventImpl::~ResponseEventImpl() = default;

std::shared_ptr<MessageIteratorImpl> ResponseEventImpl::createMessageIterator() const
{
    // The service is shared with the iterator, but the operation is handed on as a raw pointer, so
    // it has to stay alive for as long as the iterator may still decode.
    return std::allocate_shared<ResponseEventImpl_Iterator>(
        foundation::StlAllocator<ResponseEventImpl_Iterator>(d_allocator_p), d_payload,
        d_correlationId, d_service, d_operation_p, d_payloadEncoding, d_requestId,
        d_allocator_p);
}

void ResponseEventImpl::runCallbacks()
{
}

// --- ResponseEventImpl_Iterator ----------------------------------------------

ResponseEventImpl_Iterator::ResponseEventImpl_Iterator(
    const foundation::Blob& payload, const CorrelationId& correlationId,
    const std::shared_ptr<ServiceImpl>& service, const ServiceImplOperation* operation,
    int payloadEncoding, const std::optional<RequestGuid>& requestId,
    foundation::Allocator* allocator)
: d_payload(payload, allocator)
, d_correlationId(correlationId)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_stream(&d_payload)
, d_service(service)
, d_operation_p(operation)
, d_payloadEncoding(payloadEncoding)
, d_requestId(requestId)
{
}

ResponseEventImpl_Iterator::~ResponseEventImpl_Iterator() = default;

// Consumes the header and the dictionary and leaves `d_stream` at the value, which `decodeRoot`
// then decodes into the returned, still empty root. A failure leaves the stream wherever it
// stopped.
std::shared_ptr<FieldImpl> ResponseEventImpl_Iterator::makeTabularRoot()
{
    QV_LOG_SET_CATEGORY("qvlink.responseelementimpl");

    char header[128];
    if (d_stream.sgetn(header, k_TABULAR_FIXED_HEADER) != k_TABULAR_FIXED_HEADER) {
        QV_LOG_ERROR << "Failed to read tabular record header";
        return {};
    }
    // Byte 1 is signed, so a header holds at most 127 bytes.
    const int headerLength = static_cast<signed char>(header[k_HEADER_LENGTH_BYTE]);
    // Length bytes of 0x80 and above are negative here, 0xFF being -1, and are refused by the same
    // test as 0 to 5.
    if (headerLength < k_TABULAR_FIXED_HEADER) {
        QV_LOG_ERROR << "Invalid tabular data header.";
        return {};
    }
    const int rest = headerLength - k_TABULAR_FIXED_HEADER;
    // For a length byte of 20 the first read took 6 bytes and this one takes the other 14. At the
    // maximum of 127 it ends at 6 + 121 = 127, inside the 128-byte buffer.
    if (rest > 0 && d_stream.sgetn(header + k_TABULAR_FIXED_HEADER, rest) != rest) {
        QV_LOG_ERROR << "Invalid tabular data header.";
        return {};
    }
    // The name lies inside the header; a length outside it is refused
    // rather than read past the header.
    const int nameLength = static_cast<signed char>(header[k_NAME_LENGTH_BYTE]);
    // With a header length of 20, a name of 14 bytes fills the header to its end and one of 15 is
    // refused. Zero passes and gives an empty name.
    if (nameLength < 0 || nameLength > rest) {
        QV_LOG_ERROR << "Invalid tabular data header.";
        return {};
    }
    const std::string_view typeName(header + k_TABULAR_FIXED_HEADER,
                                    static_cast<std::size_t>(nameLength));
    // The unsigned cast keeps the sign out of the shift: 0x2F gives 2 and is accepted, 0x90 gives
    // 9 and not a negative number.
    const int schemaFormat = static_cast<unsigned char>(header[k_SCHEMA_FORMAT_BYTE]) >> 4;
    if (schemaFormat != k_SCHEMA_FORMAT_DICTIONARY) {
        QV_LOG_ERROR << "Unsupported schema format " << schemaFormat;
        return {};
    }

    std::shared_ptr<AdhocResponseData> data = std::allocate_shared<AdhocResponseData>(
        foundation::StlAllocator<AdhocResponseData>(d_allocator_p), d_allocator_p);
    // The header reads stopped just past the header's last byte, so header bytes after the name
    // are skipped and the dictionary starts here.
    if (DictionaryUtil::loadSchema(&data->d_dictionary, &d_stream, d_allocator_p) != 0) {
        QV_LOG_ERROR << "Failed to parse dictionary";
        return {};
    }
    // A name never interned names no type of the dictionary.
    const std::pair<bool, Name> name = NameTable::instance().find(typeName);
    const std::shared_ptr<SchemaTypeDefImpl> type =
        name.first ? data->d_dictionary.find(name.second) : std::shared_ptr<SchemaTypeDefImpl>();
    if (!type) {
        return {};
    }
    // The definition gets the type as a raw pointer and relies on the dictionary in the same block
    // to keep it alive.
    data->d_definition.emplace(name.second, 0, 0, type.get(), std::string_view(), 1, 1, 0,
                               false, nullptr, nullptr, d_allocator_p);
    data->d_root.emplace(&*data->d_definition, true, d_allocator_p);
    FieldImpl* root = &*data->d_root;
    // The aliasing constructor gives a pointer to the root that owns the whole block, so whoever
    // holds the element also keeps the definition and the dictionary.
    return std::shared_ptr<FieldImpl>(std::move(data), root);
}

std::shared_ptr<FieldImpl> ResponseEventImpl_Iterator::decodeRoot()
{
    QV_LOG_SET_CATEGORY("qvlink.responseelementimpl");

    std::shared_ptr<FieldImpl> root;
    // Whatever is not BER is treated as tabular, which holds because `next` lets only these two
    // encodings through.
    if (d_payloadEncoding == ResponseEventImpl::ENCODING_BER) {
        const SchemaFieldDefImpl* definition =
            d_operation_p ? d_operation_p->responseDefinition() : nullptr;
        if (!definition) {
            foundation::LogMessage message;
            message << "Unable to decode the message. "
                    << "Response for the request not defined in the schema."
                    << correlationIdAttribute(d_correlationId);
            QV_LOG_ERROR << message;
            return {};
        }
        root = std::allocate_shared<FieldImpl>(foundation::StlAllocator<FieldImpl>(d_allocator_p),
                                               definition, true, d_allocator_p);
    }
    else {
        root = makeTabularRoot();
        if (!root) {
            return {};
        }
    }

    foundation::BerDecoder decoder(nullptr, d_allocator_p);
    const int rc = decoder.decode(&d_stream, root.get());
    if (rc != 0) {
        foundation::LogMessage message;
        message << "BER decoder failed" << ", loggedMessages: " << decoder.loggedMessages()
                << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_ERROR << message;
        return {};
    }
    return root;
}

std::shared_ptr<MessageImpl> ResponseEventImpl_Iterator::next()
{
    QV_LOG_SET_CATEGORY("qvlink.responseelementimpl");

    // Later calls also end here and give up the iterator's share of the message; a caller that
    // kept the returned pointer still has it.
    if (d_done || (d_payloadEncoding != ResponseEventImpl::ENCODING_BER &&
                   d_payloadEncoding != ResponseEventImpl::ENCODING_TABULAR)) {
        d_message.reset();
        return {};
    }
    // Set before decoding, so that a payload that failed is not tried again on a partly read
    // stream.
    d_done = true;

    const std::shared_ptr<FieldImpl> root = decodeRoot();
    if (!root) {
        return {};
    }

    std::shared_ptr<IElement> element = root;
    const std::vector<Name>* selections =
        d_operation_p ? &d_operation_p->responseSelections() : nullptr;
    if (selections && !selections->empty()) {
        if (root->numElements() != 1) {
            return {};
        }
        IElement* selected = nullptr;
        if (root->getElementAt(&selected, 0) != 0 || !selected) {
            return {};
        }
        const Name selectedName = selected->definition()->name();
        bool matches = false;
        for (const Name& selection : *selections) {
            matches = matches || selection == selectedName;
        }
        if (!matches) {
            QV_LOG_ERROR << "Response does not match any selection.";
            return {};
        }
        // Points at the child but shares the root's ownership, so the whole tree lives as long as
        // the message keeps its element.
        element = std::shared_ptr<IElement>(root, selected);
    }

    d_message = createMessageImpl(std::move(element), d_correlationId, std::nullopt, d_requestId);
    d_message->setService(d_service);
    return d_message;
}

}  // namespace qvlink
