// TIFF writer: the checks that can refuse a volume, then one page per slice.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "io/imgTIFF.h"
#include "io/file_descriptor.h"
#include "io/output/background_sync.h"
#include "io/outputfile.h"
#include "io/tiff/internal.h"
#include "io/tiff/strips.h"

namespace ozr {

using namespace tiff_internal;

namespace {

template <typename... Args>
void SetTag(TIFF* t, const std::string& name, uint64_t page, ttag_t tag, Args... args) {
  if (!TIFFSetField(t, tag, args...))
    Fail("cannot set tag " + std::to_string(tag) + " of page " + std::to_string(page) + " in " +
         Quoted(name) + ".");
}

// An upper bound of the file's size: the worst growth of each codec
// (LZW codes of up to 12 bits per byte; Group 4 up to about 12 bits per
// pixel), the directories and one strip per row at most.
double WorstFileSize(const Layout& layout, bool compression, const Vector3d<size_t>& size) {
  const double x = static_cast<double>(size.x);
  const double rows = static_cast<double>(size.y) * static_cast<double>(size.z);
  const double row_bytes = layout.bits == 1 ? std::ceil(x / 8.0) : x * layout.samples * layout.bits / 8;
  double factor = 1.0;
  if (compression) factor = layout.codec == COMPRESSION_CCITTFAX4 ? 12.0 : 1.5;
  return row_bytes * rows * factor + rows * 32.0 + static_cast<double>(size.z) * 4096.0 + 4096.0;
}

// What one unsigned 32-bit rational holds (NaN fails both tests).
bool FitsRational(double v) { return v >= 0 && v <= 4294967295.0; }

// Raw bytes of the strips a parallel save holds at most at once, per
// worker, beyond the volume itself; and the rows a worker encodes at a time.
constexpr size_t kChunkBytes = size_t(256) << 10;
constexpr size_t kChunksAheadPerWorker = 2;

}  // namespace

TIFFWriter::TIFFWriter(const char* name)
    : ImageWriter(name, nullptr), tif(), page(0), described_(false), bigtiff_(false), complete_(false) {
  RegisterZTags();
}

// An unfinished temporary file goes with the writer's outputs.
TIFFWriter::~TIFFWriter() = default;

// Refused before anything is written: what TIFF cannot hold would fail
// part-way or, worse, be stored wrongly without a word.
void TIFFWriter::CheckVolume() const {
  const std::string& name = header.name;
  const Vector3d<size_t>& s = header.size;
  if (s.x == 0 || s.y == 0 || s.z == 0) Fail("an empty image cannot be written to " + Quoted(name) + ".");
  if (s.x > std::numeric_limits<uint32_t>::max() || s.y > std::numeric_limits<uint32_t>::max())
    Fail("the slices are too large for " + Quoted(name) + ".");
  if (s.z > 65535)
    Fail("more than 65535 slices cannot be written to " + Quoted(name) + " (TIFF page numbers are 16-bit).");
  // Positions and resolutions are unsigned 32-bit rationals: libtiff fails
  // on some values it cannot hold and stores others as 0 without a word.
  // The z values are written for volumes only.
  const bool volume = s.z > 1;
  const Vector3d<float>& o = header.offset;
  if (!FitsRational(o.x) || !FitsRational(o.y) || (volume && !FitsRational(o.z))) {
    std::ostringstream text;
    text << "the offset " << o << " cannot be written to " << Quoted(name)
         << ": TIFF positions are unsigned 32-bit rationals.";
    Fail(text.str());
  }
  if (const Vector3d<float>* r = header.resolution) {
    // As written: pixels per centimetre.
    if (!FitsRational(10000.0f * r->x) || !FitsRational(10000.0f * r->y) ||
        (volume && !FitsRational(10000.0f * r->z))) {
      std::ostringstream text;
      text << "the resolution " << *r << " cannot be written to " << Quoted(name)
           << ": TIFF resolutions are unsigned 32-bit rationals.";
      Fail(text.str());
    }
  }
}

// Every check that can refuse the volume, then its name among the outputs;
// no file is made yet. Classic TIFF addresses 4 GiB, so a volume that may
// not fit is written as BigTIFF.
void TIFFWriter::SaveImageInfo() {
  const Layout* layout = FindLayout(header.voxel_type);
  if (!layout) throw IOException(kIncompatibleType);
  if (complete_) Fail("all pages of " + Quoted(header.name) + " are written already.");
  if (described_) return;
  CheckVolume();
  bigtiff_ = WorstFileSize(*layout, header.compression, header.size) >= 4294967295.0;
  temporary_ = Outputs().Add(header.name, std::string(kCreateFailed) + header.name + ".");
  described_ = true;
}

// libtiff writes the temporary file but names the final one in its messages.
void TIFFWriter::Open() {
  const std::string failed = std::string(kCreateFailed) + header.name + ".";
  FileDescriptor fd(Outputs().Create(temporary_, O_RDWR | O_TRUNC));
  if (fd.get() < 0) throw IOException(failed);
  tif.reset(TIFFFdOpen(fd.get(), header.name.c_str(), bigtiff_ ? "w8" : "w"));
  if (!tif) throw IOException(failed);
  fd.release();
}

// The tags of the next page: how its strips are coded, as the workers'
// handles code them too, then where it lies in the volume.
void TIFFWriter::DescribePage() {
  const std::string& name = header.name;
  TIFF* t = tif.get();
  const Vector3d<size_t>& s = header.size;
  const StripFormat format = FormatOf(*FindLayout(header.voxel_type), header.compression, uint32_t(s.x));
  if (const ttag_t refused = SetStripTags(t, format, static_cast<uint32_t>(s.y)))
    Fail("cannot set tag " + std::to_string(refused) + " of page " + std::to_string(page) + " in " + Quoted(name) +
         ".");
  SetTag(t, name, page, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(s.z));
  SetTag(t, name, page, TIFFTAG_XPOSITION, static_cast<double>(header.offset.x));
  SetTag(t, name, page, TIFFTAG_YPOSITION, static_cast<double>(header.offset.y));
  if (s.z > 1) {
    SetTag(t, name, page, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(FILETYPE_PAGE));
    SetTag(t, name, page, kZPositionTag, static_cast<double>(header.offset.z));
  } else {
    SetTag(t, name, page, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(0));
  }
  if (const Vector3d<float>* r = header.resolution) {
    // Pixels per micron to pixels per centimetre.
    SetTag(t, name, page, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    SetTag(t, name, page, TIFFTAG_XRESOLUTION, static_cast<double>(10000.0f * r->x));
    SetTag(t, name, page, TIFFTAG_YRESOLUTION, static_cast<double>(10000.0f * r->y));
    if (s.z > 1) SetTag(t, name, page, kZResolutionTag, static_cast<double>(10000.0f * r->z));
  }
  SetTag(t, name, page, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  page += 1;
}

void TIFFWriter::CheckBeforeSaving(ImgVoxelType expected) const {
  const std::string& name = header.name;
  if (complete_) Fail("all pages of " + Quoted(name) + " are written already.");
  if (!described_) Fail("SaveImageInfo has not described the first page of " + Quoted(name) + ".");
  if (header.voxel_type != expected)
    Fail("the voxels given are not of the voxel type of " + Quoted(name) + ".");
}

// One page per slice: the strips, then the directory. The file is flushed,
// closed and checked here, then put in place.
void TIFFWriter::WritePages(const RowSource& rows) {
  Open();
  DescribePage();
  if (WorkerCount() <= 1)
    WriteRowsSerially(rows);
  else
    WriteStripsInParallel(rows);
  Finish();
}

void TIFFWriter::WriteRowsSerially(const RowSource& rows) {
  TIFF* t = tif.get();
  const std::string& name = header.name;
  const size_t sy = header.size.y, sz = header.size.z;
  std::vector<unsigned char> scratch;
  for (size_t s = 0; s < sz; ++s) {
    if (s != 0) DescribePage();
    for (size_t r = 0; r < sy; ++r)
      if (TIFFWriteScanline(t, const_cast<unsigned char*>(rows(s, r, 1, scratch)), static_cast<uint32_t>(r), 0) != 1)
        Fail("cannot write row " + std::to_string(r) + " of page " + std::to_string(s) + " to " + Quoted(name) + ".");
    if (!TIFFWriteDirectory(t)) Fail("cannot write page " + std::to_string(s) + " of " + Quoted(name) + ".");
  }
}

// Workers encode chunks of strips side by side through handles of their
// own; the chunks are appended to the file in order, by whichever thread
// holds the next one, so the strips land as a serial save puts them. At
// most a window of chunks per worker is held in memory.
void TIFFWriter::WriteStripsInParallel(const RowSource& rows) {
  TIFF* t = tif.get();
  const std::string& name = header.name;
  const size_t sy = header.size.y, sz = header.size.z;
  StripFormat format = FormatOf(*FindLayout(header.voxel_type), header.compression, uint32_t(header.size.x));
  // Every page gets the first page's strips.
  TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &format.rows_per_strip);
  const size_t row_bytes = size_t(TIFFScanlineSize(t));
  const size_t rps = std::min<size_t>(format.rows_per_strip, sy);
  const size_t strips_per_page = (sy + rps - 1) / rps;
  // A save of few pages (an OZR slice is one) still gives every worker a
  // share: chunks shrink to a strip when the whole save is small.
  const size_t window = kChunksAheadPerWorker * WorkerCount();
  const size_t chunk_bytes = std::min(kChunkBytes, row_bytes * sy * sz / window);
  const size_t strips_per_chunk = std::max<size_t>(1, std::min(strips_per_page, chunk_bytes / (rps * row_bytes)));
  const size_t chunks_per_page = (strips_per_page + strips_per_chunk - 1) / strips_per_chunk;
  const size_t chunks = chunks_per_page * sz;

  typedef std::vector<std::vector<unsigned char> > Strips;
  std::vector<Strips> slots(window);
  BackgroundSync sync(TIFFFileno(t));

  const auto encode = [&](size_t c, size_t slot) {
    const size_t s = c / chunks_per_page, k = c % chunks_per_page;
    const size_t first = k * strips_per_chunk * rps;
    const size_t count = std::min(strips_per_chunk * rps, sy - first);
    Strips& strips = slots[slot];
    strips.clear();
    std::vector<unsigned char> scratch;
    if (!EncodeStrips(format, rows(s, first, count, scratch), row_bytes, uint32_t(count), strips))
      Fail("cannot write row " + std::to_string(first) + " of page " + std::to_string(s) + " to " + Quoted(name) +
           ".");
  };
  const auto append = [&](size_t c, size_t slot) {
    const size_t s = c / chunks_per_page, k = c % chunks_per_page;
    if (k == 0 && s != 0) DescribePage();
    Strips& strips = slots[slot];
    for (size_t j = 0; j < strips.size(); ++j) {
      const size_t strip = k * strips_per_chunk + j;
      const tmsize_t n = tmsize_t(strips[j].size());
      if (TIFFWriteRawStrip(t, uint32_t(strip), const_cast<unsigned char*>(strips[j].data()), n) != n)
        Fail("cannot write row " + std::to_string(strip * rps) + " of page " + std::to_string(s) + " to " +
             Quoted(name) + ".");
      sync.Written(size_t(n));
    }
    // Written: the memory goes back for the chunks still to come.
    Strips().swap(strips);
    if (k + 1 == chunks_per_page && !TIFFWriteDirectory(t))
      Fail("cannot write page " + std::to_string(s) + " of " + Quoted(name) + ".");
  };
  OrderedParallelFor(chunks, window, encode, append);
  if (sync.Wait() != 0) Fail("cannot flush " + Quoted(name) + ".");
}

// The last page is on disk and the file closed, each step checked, before
// the file takes its name.
void TIFFWriter::Finish() {
  const std::string& name = header.name;
  if (!TIFFFlush(tif.get())) Fail("cannot flush " + Quoted(name) + ".");
  // A descriptor of our own beside libtiff's: closing it reports what a
  // failed close of the file would (TIFFClose reports nothing).
  FileDescriptor own(::dup(TIFFFileno(tif.get())));
  if (own.get() < 0) Fail("cannot flush " + Quoted(name) + ".");
  StartWriteback(own.get());
  tif.reset();
  if (!own.Close()) Fail("cannot flush " + Quoted(name) + ".");
  CommitOutputs();
  complete_ = true;
}

template <typename T>
void TIFFWriter::SaveDirect(const T* src) {
  CheckBeforeSaving(VoxelCodeOf<T>::value);
  const size_t sx = header.size.x, sy = header.size.y;
  // The rows of a slice lie one after another as libtiff stores them.
  RowSource rows = [&](size_t s, size_t first, size_t, std::vector<unsigned char>&) {
    return reinterpret_cast<const unsigned char*>(src + (s * sy + first) * sx);
  };
  WritePages(rows);
}

void TIFFWriter::SaveBinData(const bool* src) {
  CheckBeforeSaving(BINARY);
  const size_t sx = header.size.x, sy = header.size.y;
  const size_t row_bytes = (sx + 7) / 8;
  RowSource rows = [&](size_t s, size_t first, size_t count, std::vector<unsigned char>& packed) {
    packed.assign(row_bytes * count, 0);
    for (size_t r = 0; r < count; ++r) {
      const bool* in = src + (s * sy + first + r) * sx;
      unsigned char* out = packed.data() + r * row_bytes;
      for (size_t k = 0; k * 8 < sx; ++k)
        PixelPacking(in + 8 * k, out[k], static_cast<unsigned>(std::min<size_t>(8, sx - 8 * k)));
    }
    return static_cast<const unsigned char*>(packed.data());
  };
  WritePages(rows);
}

void TIFFWriter::SaveImageData(const unsigned char* src) { SaveDirect(src); }
void TIFFWriter::SaveImageData(const bool* src) { SaveBinData(src); }
void TIFFWriter::SaveImageData(const RGB_generic<unsigned char>* src) { SaveDirect(src); }
void TIFFWriter::SaveImageData(const unsigned short* src) { SaveDirect(src); }
void TIFFWriter::SaveImageData(const RGB_generic<unsigned short>* src) { SaveDirect(src); }
void TIFFWriter::SaveImageData(const float* src) { SaveDirect(src); }
void TIFFWriter::SaveImageData(const std::complex<float>*) { throw IOException(kComplex); }
void TIFFWriter::SaveImageData(const std::complex<double>*) { throw IOException(kComplex); }

}  // namespace ozr
