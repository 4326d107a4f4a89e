#ifndef FOUNDATION_CODEC_JSON_JSONDECODER_H
#define FOUNDATION_CODEC_JSON_JSONDECODER_H

// The state of a JSON decode that the walk over a target type works with:
// the options, the tokenizer over the input, the current nesting depth and
// the message log. `skipUnknownElement` consumes the value of a member the
// target type does not have, without recursion, within the depth limit; a
// failure of the tokenizer adds its description (with the byte offset) to
// the message of the failed step.

#include <ostream>
#include <streambuf>
#include <string_view>

#include "foundation/codec/codecmessagelog.h"
#include "foundation/codec/json/jsondecoderoptions.h"
#include "foundation/codec/json/jsontokenizer.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class JsonDecoder {
  public:
    // `options` null means the defaults; the options must outlive the
    // decoder.
    explicit JsonDecoder(const JsonDecoderOptions* options = nullptr,
                         Allocator* allocator = nullptr);
    JsonDecoder(const JsonDecoder&) = delete;
    JsonDecoder& operator=(const JsonDecoder&) = delete;

    // Prepares a decode of `streamBuf`: resets the tokenizer (bounding its
    // nesting by the options' maximum depth), the depth and the messages.
    void reset(std::streambuf* streamBuf);

    const JsonDecoderOptions& options() const { return *d_options_p; }
    JsonTokenizer& tokenizer() { return d_tokenizer; }

    int currentDepth() const { return d_currentDepth; }
    void setCurrentDepth(int depth) { d_currentDepth = depth; }

    // The stream the messages are appended to, and the messages so far.
    std::ostream& logStream() { return d_log.stream(); }
    std::string_view loggedMessages() const { return d_log.text(); }

    // Called with the tokenizer on the name `elementName`: consumes the
    // member's value. 0, or -1 with a message in the log.
    int skipUnknownElement(std::string_view elementName);

  private:
    // Enters one more object: -1 with a message beyond the maximum depth.
    int enterObject();

    // Appends the tokenizer's description of its failure, when it has one,
    // as a line of the log.
    void logTokenizerError();

    JsonDecoderOptions d_defaultOptions;
    const JsonDecoderOptions* d_options_p;
    JsonTokenizer d_tokenizer;
    int d_currentDepth = 0;
    CodecMessageLog d_log;
};

}  // namespace qvlink::foundation

#endif
