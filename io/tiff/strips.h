// Strips encoded apart from the file they go to: a worker encodes through a
// libtiff handle of its own over memory, with the page's tags, and the
// writer appends the encoded bytes to the file in order. The bytes are
// those libtiff writes into the file itself.
#ifndef OZR_IO_TIFF_STRIPS_H
#define OZR_IO_TIFF_STRIPS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tiffio.h>

#include "io/tiff/internal.h"

namespace ozr {
namespace tiff_internal {

// How the strips of a page are coded, written down once for the file's
// handle (serial saves and every page's directory) and for a worker's
// in-memory handle: both get their coding tags from SetStripTags, so a
// strip a worker encodes is the strip libtiff writes into the file itself.
struct StripFormat {
  const Layout* layout = nullptr;
  uint16_t compression = COMPRESSION_NONE;
  uint32_t width = 0;
  uint32_t rows_per_strip = 0;  // 0: libtiff's default for the handle
};

// The format a writer gives voxels of `layout`, `width` to a row.
StripFormat FormatOf(const Layout& layout, bool compressed, uint32_t width);

// Sets the coding tags of a page of `rows` rows on `t`, always in the same
// order; 0 when libtiff took them all, else the first tag it refused.
ttag_t SetStripTags(TIFF* t, const StripFormat& format, uint32_t rows);

// Lets zlib decode the Deflate strips of `t`'s current page: libtiff hands
// a whole strip to libdeflate, which writes nothing when the stream holds
// more than the strip and still reports success, so the row would keep
// whatever the buffer held; zlib fills the row. False when libtiff refuses.
bool DecodeDeflateWithZlib(TIFF* t);

// Encodes `rows` rows of `row_bytes` each, starting at `data`, as strips of
// format.rows_per_strip rows (the last one may be shorter); appends each
// strip's bytes to `out`. False when libtiff fails; std::bad_alloc when
// memory runs out, also for the encoded bytes libtiff hands over.
bool EncodeStrips(const StripFormat& format, const unsigned char* data, size_t row_bytes, uint32_t rows,
                  std::vector<std::vector<unsigned char> >& out);

// A strip that a worker could not decode. The reader then reads the
// region again row by row, which reports the failure as it always has.
struct StripFailure {};

// Handles of their own on the input, one per worker at a time, each on the
// file the reader opened (same device and inode) and set to a page by its
// directory's offset: no walk along the chain.
class PageHandles {
 public:
  PageHandles(const std::string& name, int reference_fd, const std::vector<uint64_t>& page_offsets);
  ~PageHandles();
  PageHandles(const PageHandles&) = delete;
  PageHandles& operator=(const PageHandles&) = delete;

  class Lease {
   public:
    Lease(PageHandles& owner, size_t slot) : owner_(owner), slot_(slot) {}
    ~Lease() { owner_.Return(slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    TIFF* get() const;

   private:
    PageHandles& owner_;
    size_t slot_;
  };

  // A handle on `page` (a free one already there if possible), with zlib
  // for Deflate. Throws StripFailure when none can be had.
  std::unique_ptr<Lease> On(size_t page);

 private:
  struct Slot;
  void Return(size_t slot);
  TIFF* Open();

  std::string name_;
  int reference_fd_;
  std::vector<uint64_t> offsets_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot> > slots_;
};

}  // namespace tiff_internal
}  // namespace ozr

#endif
