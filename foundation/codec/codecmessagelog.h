#ifndef FOUNDATION_CODEC_CODECMESSAGELOG_H
#define FOUNDATION_CODEC_CODECMESSAGELOG_H

// Where the encoders and decoders collect the messages of one call: an
// output stream over a growing memory buffer in the coder's allocator
// (`CodecMessageStream`), made when the first message comes and emptied
// when the next call begins (`CodecMessageLog`).

#include <optional>
#include <ostream>
#include <string_view>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class CodecMessageStream : public std::ostream {
  public:
    explicit CodecMessageStream(Allocator* allocator = nullptr);
    CodecMessageStream(const CodecMessageStream&) = delete;
    CodecMessageStream& operator=(const CodecMessageStream&) = delete;

    std::string_view text() const { return std::string_view(d_buffer.data(), d_buffer.length()); }

    // Empties the text and clears the stream state.
    void reset();

  private:
    MemOutStreamBuf d_buffer;
};

class CodecMessageLog {
  public:
    explicit CodecMessageLog(Allocator* allocator)
    : d_allocator_p(allocator)
    {
    }

    // The stream, made on first use.
    CodecMessageStream& stream();

    // The messages since the last `clear` (empty when none).
    std::string_view text() const { return d_stream ? d_stream->text() : std::string_view(); }

    void clear();

  private:
    Allocator* d_allocator_p;
    std::optional<CodecMessageStream> d_stream;
};

}  // namespace qvlink::foundation

#endif
