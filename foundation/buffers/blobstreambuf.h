#ifndef FOUNDATION_BUFFERS_BLOBSTREAMBUF_H
#define FOUNDATION_BUFFERS_BLOBSTREAMBUF_H

// Stream buffers over a blob, so that a message held in shared buffers can
// be decoded or encoded in place. The blob is not owned and must outlive
// the stream buffer; neither is thread-safe.

#include "foundation/buffers/blob.h"
#include "foundation/buffers/segmentedstreambuf.h"

namespace qvlink::foundation {

// The buffer of a blob that a stream buffer's area covers: its index and
// its first byte's position in the blob, which move together.
class BlobBufferCursor {
  public:
    explicit BlobBufferCursor(const Blob* blob) : d_blob_p(blob) {}

    const BlobBuffer& buffer() const { return d_blob_p->buffer(d_index); }
    int index() const { return d_index; }
    // The blob positions of the buffer's first byte and of the byte after
    // its last.
    int start() const { return d_start; }
    int end() const { return d_start + buffer().size(); }

    // Back to the first buffer.
    void reset()
    {
        d_index = 0;
        d_start = 0;
    }
    void next()
    {
        d_start += buffer().size();
        ++d_index;
    }
    void previous()
    {
        --d_index;
        d_start -= buffer().size();
    }

  private:
    const Blob* d_blob_p;
    int d_index = 0;
    int d_start = 0;
};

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
    BlobBufferCursor d_cursor;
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
    BlobBufferCursor d_cursor;
};

}  // namespace qvlink::foundation

#endif
