/*
 * Encodes rows of pixels into TIFF strips in memory and lends worker threads read handles on an
 * input file. EncodeStrips owns a MemoryFile; EncodeInto opens libtiff over it, sets the tags,
 * writes strip by strip and copies each result out. PageHandles::On picks or adds a slot under the
 * mutex, then opens and positions its handle outside the lock, where the busy flag keeps other
 * threads off. Destroying the Lease frees the slot with its handle still open, so a Lease must not
 * outlive its PageHandles.
 */
#include "io/tiff/strips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "io/file_descriptor.h"

namespace ozr {
namespace tiff_internal {

namespace {

// A file in memory for libtiff's client procedures.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  uint64_t pos = 0;
  // No exception may cross libtiff's C frames: a write that ran out of
  // memory says so here, and the encoder throws once libtiff has returned.
  bool out_of_memory = false;
};

tmsize_t MemoryRead(thandle_t h, void* buf, tmsize_t n) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  // This test also keeps the subtraction below from wrapping. With 10 bytes held, pos 8 and n 5,
  // got is 2.
  if (n < 0 || f.pos >= f.bytes.size()) return 0;
  const size_t got = std::min<uint64_t>(uint64_t(n), f.bytes.size() - f.pos);
  std::memcpy(buf, f.bytes.data() + f.pos, got);
  f.pos += got;
  return tmsize_t(got);
}

tmsize_t MemoryWrite(thandle_t h, void* buf, tmsize_t n) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  if (n < 0) return -1;
  const uint64_t end = f.pos + uint64_t(n);
  try {
    // A write inside the buffer overwrites in place; one that starts past the end leaves zeros in
    // the gap.
    if (end > f.bytes.size()) f.bytes.resize(end);
  } catch (const std::bad_alloc&) {
    f.out_of_memory = true;
    return -1;
  } catch (...) {
    return -1;  // libtiff reports the short write
  }
  std::memcpy(f.bytes.data() + f.pos, buf, size_t(n));
  f.pos = end;
  return n;
}

toff_t MemorySeek(thandle_t h, toff_t off, int whence) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  // off is unsigned, so a negative distance arrives wrapped and the addition wraps back: base 10
  // with -4 gives 6.
  const uint64_t base = whence == SEEK_CUR ? f.pos : whence == SEEK_END ? f.bytes.size() : 0;
  f.pos = base + off;
  return f.pos;
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

struct Closer {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

// file must outlive the handle, because closing it on return can still write through the
// procedures. On false, out may already hold the strips finished so far.
bool EncodeInto(MemoryFile& file, const StripFormat& format, const unsigned char* data, size_t row_bytes,
                uint32_t rows, std::vector<std::vector<unsigned char> >& out) {
  // "m": libtiff must not map what it writes.
  std::unique_ptr<TIFF, Closer> t(TIFFClientOpen("strip", "wm", &file, MemoryRead, MemoryWrite, MemorySeek,
                                                 MemoryClose, MemorySize, MemoryMap, MemoryUnmap));
  if (!t) return false;
  TIFF* m = t.get();
  uint32_t rps = 0;
  // data is stepped through by row_bytes, so a row size other than libtiff's would put later
  // strips at the wrong place.
  if (SetStripTags(m, format, rows) != 0 || TIFFScanlineSize(m) != tmsize_t(row_bytes) ||
      !TIFFGetField(m, TIFFTAG_ROWSPERSTRIP, &rps) || rps == 0)
    return false;
  const uint32_t strips = TIFFNumberOfStrips(m);
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t first = s * rps;
    // For 10 rows in strips of 4, s = 2 starts at row 8 and takes min(4, 2) = 2 rows.
    const uint32_t n = std::min(rps, rows - first);
    // Without a predictor and in the machine's byte order libtiff only
    // reads the rows, hence the const_cast.
    void* in = const_cast<unsigned char*>(data + size_t(first) * row_bytes);
    if (TIFFWriteEncodedStrip(m, s, in, tmsize_t(n * row_bytes)) < 0) return false;
    const uint64_t at = TIFFGetStrileOffset(m, s), size = TIFFGetStrileByteCount(m, s);
    if (at > file.bytes.size() || size > file.bytes.size() - at) return false;
    out.emplace_back(file.bytes.begin() + long(at), file.bytes.begin() + long(at + size));
  }
  return true;
}

}  // namespace

StripFormat FormatOf(const Layout& layout, bool compressed, uint32_t width) {
  StripFormat format;
  // The format keeps a pointer, so layout must outlive it.
  format.layout = &layout;
  format.compression = compressed ? layout.codec : COMPRESSION_NONE;
  format.width = width;
  return format;
}

ttag_t SetStripTags(TIFF* t, const StripFormat& format, uint32_t rows) {
  const Layout& l = *format.layout;
  if (!TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits)) return TIFFTAG_BITSPERSAMPLE;
  if (!TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples)) return TIFFTAG_SAMPLESPERPIXEL;
  if (!TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric)) return TIFFTAG_PHOTOMETRIC;
  if (!TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB)) return TIFFTAG_FILLORDER;
  if (!TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sample_format)) return TIFFTAG_SAMPLEFORMAT;
  if (!TIFFSetField(t, TIFFTAG_IMAGEWIDTH, format.width)) return TIFFTAG_IMAGEWIDTH;
  if (!TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows)) return TIFFTAG_IMAGELENGTH;
  if (!TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)) return TIFFTAG_PLANARCONFIG;
  if (!TIFFSetField(t, TIFFTAG_COMPRESSION, format.compression)) return TIFFTAG_COMPRESSION;
  // The default follows the tags above, so it comes last.
  const uint32_t rps = format.rows_per_strip != 0 ? format.rows_per_strip : TIFFDefaultStripSize(t, 0);
  if (!TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps)) return TIFFTAG_ROWSPERSTRIP;
  return 0;
}

bool DecodeDeflateWithZlib(TIFF* t) {
  uint16_t compression = COMPRESSION_NONE;
  if (!TIFFGetField(t, TIFFTAG_COMPRESSION, &compression)) return true;
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return true;
  return TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB) != 0;
}

bool EncodeStrips(const StripFormat& format, const unsigned char* data, size_t row_bytes, uint32_t rows,
                  std::vector<std::vector<unsigned char> >& out) {
  MemoryFile file;
  file.bytes.reserve(size_t(row_bytes) * rows / 2 + 4096);
  const bool ok = EncodeInto(file, format, data, row_bytes, rows, out);
  // Only a failed encode counts: if memory runs out while the handle closes, the strips are
  // already copied out and the result stands.
  if (!ok && file.out_of_memory) throw std::bad_alloc();
  return ok;
}

// busy changes under the mutex; while it is set, t and page belong to the lease holder. A page of
// -1 means the handle's position is not known.
struct PageHandles::Slot {
  std::unique_ptr<TIFF, Closer> t;
  long page = -1;
  bool busy = false;
};

PageHandles::PageHandles(const std::string& name, int reference_fd, const std::vector<uint64_t>& page_offsets)
    : name_(name), reference_fd_(reference_fd), offsets_(page_offsets) {}

PageHandles::~PageHandles() = default;

TIFF* PageHandles::Lease::get() const {
  // Another thread may be growing slots_, which can move its elements; the Slot itself stays put
  // on the heap, so the handle remains valid after unlocking.
  std::lock_guard<std::mutex> lock(owner_.mutex_);
  return owner_.slots_[slot_]->t.get();
}

TIFF* PageHandles::Open() {
  FileDescriptor fd(OpenInput(name_));
  struct stat mine, theirs;
  if (fd.get() < 0 || !IsRegularFile(fd.get(), mine) || ::fstat(reference_fd_, &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return nullptr;
  TIFF* t = TIFFFdOpen(fd.get(), name_.c_str(), "rm");
  // On success TIFFClose closes the descriptor, so fd must let go of it or it would be closed
  // twice.
  if (t) fd.release();
  return t;
}

std::unique_ptr<PageHandles::Lease> PageHandles::On(size_t page) {
  if (page >= offsets_.size()) throw StripFailure();
  size_t slot = 0;
  Slot* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A free handle already on the page, else any free one, else a new one.
    size_t best = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]->busy) continue;
      if (best == slots_.size() || slots_[i]->page == long(page)) best = i;
      if (slots_[i]->page == long(page)) break;
    }
    if (best == slots_.size()) {
      std::unique_ptr<Slot> fresh(new Slot);  // owned before the list may fail to grow
      slots_.push_back(std::move(fresh));
      best = slots_.size() - 1;
    }
    slot = best;
    s = slots_[slot].get();
    s->busy = true;
  }
  // Made before the steps below that can throw, so that a failure gives the slot back through the
  // Lease's destructor.
  std::unique_ptr<Lease> lease(new Lease(*this, slot));
  if (!s->t) {
    s->t.reset(Open());
    if (!s->t) throw StripFailure();
    s->page = -1;
  }
  if (s->page != long(page)) {
    // A failed move leaves the handle's position uncertain; -1 makes the next user position it
    // again.
    s->page = -1;
    if (!TIFFSetSubDirectory(s->t.get(), offsets_[page])) throw StripFailure();
    // Reading a directory sets the codec up anew, so zlib is chosen again after each move.
    if (!DecodeDeflateWithZlib(s->t.get())) throw StripFailure();
    s->page = long(page);
  }
  return lease;
}

void PageHandles::Return(size_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // page is kept, so a later call for the same page can skip the directory read.
  slots_[slot]->busy = false;
}

}  // namespace tiff_internal
}  // namespace ozr
