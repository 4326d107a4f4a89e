#ifndef FOUNDATION_CODEC_XML_XMLMEMOUTSTREAM_H
#define FOUNDATION_CODEC_XML_XMLMEMOUTSTREAM_H

// `XmlMemOutStream`: an output stream over a growing memory buffer in a
// given allocator, in which the XML encoder and decoder collect their
// messages (their `MemOutStream`).

#include <ostream>
#include <string_view>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/memory/allocator.h"

namespace foundation {

class XmlMemOutStream : public std::ostream {
  public:
    explicit XmlMemOutStream(Allocator* allocator = nullptr);
    XmlMemOutStream(const XmlMemOutStream&) = delete;
    XmlMemOutStream& operator=(const XmlMemOutStream&) = delete;

    std::string_view text() const { return std::string_view(d_buffer.data(), d_buffer.length()); }

    // Empties the text and clears the stream state.
    void reset();

  private:
    MemOutStreamBuf d_buffer;
};

}  // namespace foundation

#endif
