/*
 * Makes the message stream on first use and later empties it in place instead of making another.
 */
#include "foundation/codec/codecmessagelog.h"

namespace qvlink::foundation {

CodecMessageStream::CodecMessageStream(Allocator* allocator)
: std::ostream(nullptr)
, d_buffer(allocator)
{
    // This also clears the badbit a null buffer sets.
    rdbuf(&d_buffer);
}

void CodecMessageStream::reset()
{
    d_buffer.pubseekpos(0, std::ios_base::out);
    clear();
}

CodecMessageStream& CodecMessageLog::stream()
{
    if (!d_stream) {
        d_stream.emplace(d_allocator_p);
    }
    return *d_stream;
}

void CodecMessageLog::clear()
{
    if (d_stream) {
        d_stream->reset();
    }
}

}  // namespace qvlink::foundation
