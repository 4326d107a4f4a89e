// Feeds arbitrary bytes to the JSON tokenizer and reads them to the end:
// no crash, no leak and no read outside the input (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer). Every value parser runs
// on every value, and a decoder skips from every name. The same input read
// one byte per read must give the same tokens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/json/jsondecoder.h"
#include "foundation/codec/json/jsonparserutil.h"
#include "foundation/codec/json/jsontokenizer.h"
#include "testing/onebytestreambuf.h"

namespace {

void parseEveryForm(std::string_view text)
{
    using qvlink::foundation::JsonParserUtil;
    bool flag = false;
    std::string string;
    std::uint64_t unsignedValue = 0;
    double doubleValue = 0;
    qvlink::foundation::Decimal_Type64 decimal{};
    std::vector<char> bytes;
    JsonParserUtil::getValue(&flag, text);
    JsonParserUtil::getValue(&string, text);
    JsonParserUtil::getValue(&unsignedValue, text);
    JsonParserUtil::getValue(&doubleValue, text);
    JsonParserUtil::getValue(&decimal, text);
    JsonParserUtil::getValue(&bytes, text);
}

// The token types and texts of the whole input; each value parsed in every
// form when `parse` is set.
std::string tokensOf(std::streambuf* input, bool parse)
{
    qvlink::foundation::JsonTokenizer tokenizer;
    tokenizer.reset(input);
    std::string out;
    while (tokenizer.advanceToNextToken() == 0) {
        out.push_back(static_cast<char>('0' + tokenizer.tokenType()));
        std::string_view text;
        if (tokenizer.value(&text) == 0) {
            out.append(text);
            if (parse && tokenizer.tokenType() == qvlink::foundation::JsonTokenizer::ELEMENT_VALUE) {
                parseEveryForm(text);
            }
        }
        out.push_back('|');
    }
    if (tokenizer.tokenType() != qvlink::foundation::JsonTokenizer::ERROR) {
        std::abort();
    }
    return out;
}

// Skips from each name until the input fails.
void skipFromNames(const char* data, std::size_t size)
{
    qvlink::foundation::FixedMemInStreamBuf input(data, size);
    qvlink::foundation::JsonDecoderOptions options;
    options.setMaxDepth(8);
    qvlink::foundation::JsonDecoder decoder(&options);
    decoder.reset(&input);
    for (int steps = 0; steps < 100000; ++steps) {
        if (decoder.tokenizer().advanceToNextToken() != 0) {
            break;
        }
        if (decoder.tokenizer().tokenType() == qvlink::foundation::JsonTokenizer::ELEMENT_NAME) {
            std::string_view name;
            decoder.tokenizer().value(&name);
            const std::string copy(name);
            if (decoder.skipUnknownElement(copy) != 0 && decoder.loggedMessages().empty()) {
                std::abort();
            }
        }
    }
    decoder.tokenizer().resetStreamBufGetPointer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    qvlink::foundation::FixedMemInStreamBuf whole(text, size);
    testing_support::OneByteStreamBuf oneByte(text, size);
    if (tokensOf(&whole, true) != tokensOf(&oneByte, false)) {
        std::abort();
    }
    skipFromNames(text, size);
    return 0;
}
