// Feeds arbitrary bytes to the JSON tokenizer and reads them to the end:
// no crash, no leak and no read outside the input (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer). Every value parser runs
// on every value, and a decoder skips from every name. The same input read
// one byte per read must give the same tokens and the same description of
// the failure. The tokens must nest: each end closes the innermost open
// container of its kind, names stand only in objects, nothing follows the
// root, and no more containers are open than the bound.
//
// With QV_JSON_VERDICTS naming a file written by testing/jsoncorpus.py
// (scripts/fuzz.sh writes it, with the same documents as seeds), the
// target first checks the tokenizer's verdict on each of its documents
// against the one Python's json module gives there, and stops at the first
// disagreement.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

using Tokenizer = qvlink::foundation::JsonTokenizer;

// The token types and texts of the whole input and the failure's
// description; each value parsed in every form when `parse` is set. Aborts
// when the tokens do not nest. `*accepted`, when given, tells whether the
// input held one complete document and nothing else.
std::string tokensOf(std::streambuf* input, bool parse, bool* accepted = nullptr)
{
    Tokenizer tokenizer;
    tokenizer.reset(input);
    std::string out;
    std::vector<int> open;
    bool rootClosed = false;
    while (tokenizer.advanceToNextToken() == 0) {
        const int type = tokenizer.tokenType();
        if (rootClosed) {
            std::abort();
        }
        switch (type) {
        case Tokenizer::START_OBJECT:
        case Tokenizer::START_ARRAY:
            open.push_back(type);
            if (open.size() > tokenizer.maxNesting()) {
                std::abort();
            }
            break;
        case Tokenizer::END_OBJECT:
        case Tokenizer::END_ARRAY:
            if (open.empty() || open.back() != type - 1) {
                std::abort();
            }
            open.pop_back();
            rootClosed = open.empty();
            break;
        case Tokenizer::ELEMENT_NAME:
            if (open.empty() || open.back() != Tokenizer::START_OBJECT) {
                std::abort();
            }
            break;
        default:
            if (open.empty()) {
                std::abort();
            }
            break;
        }
        out.push_back(static_cast<char>('0' + type));
        std::string_view text;
        if (tokenizer.value(&text) == 0) {
            out.append(text);
            if (parse && tokenizer.tokenType() == Tokenizer::ELEMENT_VALUE) {
                parseEveryForm(text);
            }
        }
        out.push_back('|');
    }
    if (tokenizer.tokenType() != Tokenizer::ERROR) {
        std::abort();
    }
    // A failure without a description is the input's end behind the root.
    const bool described = !tokenizer.errorDescription().empty();
    if (!described && !rootClosed) {
        std::abort();
    }
    if (accepted) {
        *accepted = rootClosed && !described;
    }
    out.append(tokenizer.errorDescription());
    return out;
}

std::string unhex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Each line of the verdict file: the document in hex, Python's verdict,
// the verdict expected of the tokenizer, Python's error offset and the
// reason the two verdicts may differ.
void checkVerdicts(const char* path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "jsontokenizer_fuzz: cannot read %s\n", path);
        std::abort();
    }
    std::string line;
    int documents = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hex;
        int python = 0;
        int expected = 0;
        fields >> hex >> python >> expected;
        const std::string document = unhex(hex);
        qvlink::foundation::FixedMemInStreamBuf input(document.data(), document.size());
        bool accepted = false;
        tokensOf(&input, false, &accepted);
        if (accepted != (expected == 1)) {
            std::fprintf(stderr, "jsontokenizer_fuzz: %s %s, Python's json %s (%s)\n",
                         document.c_str(), accepted ? "accepted" : "refused",
                         python ? "accepts it" : "refuses it", line.c_str());
            std::abort();
        }
        ++documents;
    }
    std::fprintf(stderr, "jsontokenizer_fuzz: %d verdicts agree with the corpus\n", documents);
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
        if (decoder.tokenizer().tokenType() == Tokenizer::ELEMENT_NAME) {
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

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* path = std::getenv("QV_JSON_VERDICTS")) {
        checkVerdicts(path);
    }
    return 0;
}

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
