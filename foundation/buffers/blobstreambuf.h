#ifndef FOUNDATION_BUFFERS_BLOBSTREAMBUF_H
#define FOUNDATION_BUFFERS_BLOBSTREAMBUF_H

// Stream buffers over a blob, so that a message held in shared buffers can
// be decoded or encoded in place. The blob is not owned and must outlive
// the stream buffer; neither is thread-safe.

#include "foundation/buffers/blob.h"
#include "foundation/buffers/segmentedstreambuf.h"

namespace qvlink::foundation {

// Reads the blob's data. The get area is the data part of one buffer at a
// time; reading continues after the blob grows.
class InBlobStreamBuf : public SegmentedStreamBuf {
  public:
    explicit InBlobStreamBuf(const Blob* blob);

    // The read position from the start of the blob.
    int position() const;

  protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    int_type pbackfail(int_type c) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

  private:
    void setGetPosition(int position);

    const Blob* d_blob_p;
    int d_currentBuffer = 0;
    int d_previousBuffersLength = 0;
};

// Writes into the blob from its data length on (or from where a seek put
// it), growing the blob through its factory. The blob's length follows the
// written bytes at `sync`, at a seek and at destruction.
class OutBlobStreamBuf : public SegmentedStreamBuf {
  public:
    explicit OutBlobStreamBuf(Blob* blob);
    ~OutBlobStreamBuf() override;
    OutBlobStreamBuf(const OutBlobStreamBuf&) = delete;
    OutBlobStreamBuf& operator=(const OutBlobStreamBuf&) = delete;

    // The write position from the start of the blob.
    int position() const;

  protected:
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

  private:
    void setPutPosition(int position);

    Blob* d_blob_p;
    int d_currentBuffer = 0;
    int d_previousBuffersLength = 0;
};

}  // namespace qvlink::foundation

#endif
