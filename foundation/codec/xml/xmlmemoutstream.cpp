/*
 * Sets up an output stream on its own memory buffer, which reset rewinds for reuse.
 */
#include "foundation/codec/xml/xmlmemoutstream.h"

namespace foundation {

XmlMemOutStream::XmlMemOutStream(Allocator* allocator)
: std::ostream(nullptr)
, d_buffer(allocator)
{
    rdbuf(&d_buffer);
}

void XmlMemOutStream::reset()
{
    d_buffer.pubseekpos(0, std::ios_base::out);
    clear();
}

}  // namespace foundation
