#ifndef FOUNDATION_CODEC_XML_XMLMEMOUTSTREAM_H
#define FOUNDATION_CODEC_XML_XMLMEMOUTSTREAM_H

// `XmlMemOutStream`: the stream in which the XML encoder and decoder
// collect their messages (their `MemOutStream`), the coders' message
// stream.

#include "foundation/codec/codecmessagelog.h"

namespace qvlink::foundation {

using XmlMemOutStream = CodecMessageStream;

}  // namespace qvlink::foundation

#endif
