#include "foundation/codec/json/jsondecoder.h"

namespace qvlink::foundation {

JsonDecoder::JsonDecoder(const JsonDecoderOptions* options, Allocator* allocator)
: d_options_p(options != nullptr ? options : &d_defaultOptions)
, d_tokenizer(allocator)
, d_log(allocator)
{
}

void JsonDecoder::reset(std::streambuf* streamBuf)
{
    // The tokenizer's stack holds what the decoder can enter: objects up to
    // the maximum depth, an array between each two, and the object one
    // beyond, which the depth check itself refuses with its own message.
    const long long maxDepth = d_options_p->maxDepth() > 0 ? d_options_p->maxDepth() : 0;
    d_tokenizer.setMaxNesting(static_cast<std::size_t>(2 * maxDepth + 1));
    d_tokenizer.reset(streamBuf);
    d_currentDepth = 0;
    d_log.clear();
}

int JsonDecoder::enterObject()
{
    ++d_currentDepth;
    if (d_currentDepth > d_options_p->maxDepth()) {
        logStream() << "Maximum allowed decoding depth reached: " << d_currentDepth << '\n';
        return -1;
    }
    return 0;
}

void JsonDecoder::logTokenizerError()
{
    const std::string_view description = d_tokenizer.errorDescription();
    if (!description.empty()) {
        logStream() << description << '\n';
    }
}

int JsonDecoder::skipUnknownElement(std::string_view elementName)
{
    if (d_tokenizer.advanceToNextToken() != 0) {
        logStream() << "Error advancing to token after '" << elementName << "'\n";
        logTokenizerError();
        return -1;
    }
    std::string_view text;
    const JsonTokenizer::TokenType first = d_tokenizer.tokenType();
    if (first == JsonTokenizer::ELEMENT_VALUE) {
        if (d_tokenizer.value(&text) != 0) {
            logStream() << "Error reading attribute value for " << elementName << "'\n";
            return -1;
        }
        return 0;
    }
    if (first != JsonTokenizer::START_OBJECT && first != JsonTokenizer::START_ARRAY) {
        return 0;
    }
    // Objects change the depth in both cases; the nesting count follows the
    // kind of container being skipped.
    const bool skippingObject = first == JsonTokenizer::START_OBJECT;
    if (skippingObject && enterObject() != 0) {
        return -1;
    }
    long nesting = 1;
    while (nesting > 0) {
        if (d_tokenizer.advanceToNextToken() != 0) {
            logStream() << "Error reading unknown element '" << elementName
                        << "' or after that element\n";
            logTokenizerError();
            return -1;
        }
        switch (d_tokenizer.tokenType()) {
        case JsonTokenizer::ELEMENT_NAME:
        case JsonTokenizer::ELEMENT_VALUE:
            if (d_tokenizer.value(&text) != 0) {
                logStream() << "Error reading attribute name after '{'\n";
                return -1;
            }
            break;
        case JsonTokenizer::START_OBJECT:
            if (enterObject() != 0) {
                return -1;
            }
            nesting += skippingObject ? 1 : 0;
            break;
        case JsonTokenizer::END_OBJECT:
            --d_currentDepth;
            nesting -= skippingObject ? 1 : 0;
            break;
        case JsonTokenizer::START_ARRAY:
            nesting += skippingObject ? 0 : 1;
            break;
        case JsonTokenizer::END_ARRAY:
            nesting -= skippingObject ? 0 : 1;
            break;
        default:
            break;
        }
    }
    return 0;
}

}  // namespace qvlink::foundation
