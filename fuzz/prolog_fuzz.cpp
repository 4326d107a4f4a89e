// Feeds arbitrary bytes to the message prolog's two loads (contiguous and
// from a stream buffer): no crash and no read or write outside the input or
// the image (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer). Both loads must agree; a loaded prolog must
// be well formed, walk exactly its options, print, copy, write and load
// again to the same image, and stay well formed when an option is removed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "groups/api/wire/messageprolog.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void checkWellFormed(const qvlink::api::MessageProlog& prolog)
{
    check(prolog.numBytes() == prolog.prologNumWords() * 4);
    check(prolog.headerNumWords() >= 5);
    check(prolog.contextIdNumWords() >= 1);
    check(std::uint64_t(prolog.packetNumBytes()) >=
          std::uint64_t(prolog.numBytes()) + std::uint64_t(prolog.payloadPadding()));
    int count = 0;
    const qvlink::api::OptionIterator end = prolog.endOptions();
    for (qvlink::api::OptionIterator it = prolog.begin(); !(it == end); ++it) {
        check(it.position() < end.position());
        ++count;
    }
    check(count == prolog.numOptions());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qvlink::api::MessageProlog contiguous;
    const int rc = contiguous.load(data, size);

    qvlink::foundation::FixedMemInStreamBuf stream(reinterpret_cast<const char*>(data), size);
    qvlink::api::MessageProlog streamed;
    const int streamRc = streamed.load(stream);
    check(rc == streamRc);

    checkWellFormed(contiguous);
    checkWellFormed(streamed);
    if (rc < 0) {
        return 0;
    }
    const bool shortForm = (data[1] & 0x80) != 0;
    if (!shortForm) {
        check(rc == contiguous.numBytes());
        check(contiguous.numBytes() == streamed.numBytes());
        check(std::memcmp(contiguous.data(), streamed.data(),
                          static_cast<std::size_t>(contiguous.numBytes())) == 0);
        check(contiguous.numOptions() == streamed.numOptions());
    }

    std::ostringstream text;
    streamed.print(text, 1, 2, [](std::ostream&, const qvlink::api::OptionIterator&, int, int) {
        return false;
    });
    text << contiguous;

    // A stream-loaded short form keeps its short-form flag in byte 1, so
    // only the contiguous load's image reads back as a long form.
    std::string image(static_cast<std::size_t>(contiguous.numBytes()), '\0');
    check(contiguous.write(&image[0]));
    qvlink::api::MessageProlog again(streamed);
    check(again.load(image.data(), image.size()) == static_cast<int>(image.size()));
    check(std::memcmp(again.data(), image.data(), image.size()) == 0);

    if (again.numOptions() > 0) {
        const int words = again.prologNumWords();
        const int removed = again.begin().numWords() + 1;
        again.removeOption(again.begin());
        check(again.prologNumWords() == words - removed);
        checkWellFormed(again);
    }
    return 0;
}
