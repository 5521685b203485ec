// TIFF reader: the page chain, the checks that come before any voxel is
// read, and the rows of a region.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/toolbox.h"
#include "io/imgTIFF.h"
#include "core/parallel.h"
#include "io/file_descriptor.h"
#include "io/tiff/internal.h"
#include "io/tiff/strips.h"

namespace ozr {

using namespace tiff_internal;

namespace {

// Decoded bytes a strip task takes on at a time, and the largest strip
// that is decoded into a buffer of its own (once per worker).
constexpr size_t kChunkBytes = size_t(256) << 10;
constexpr size_t kMaxStripBuffer = size_t(16) << 20;

// What must agree between the pages of one volume.
struct PageLayout {
  uint32_t width = 0;
  uint32_t length = 0;
  uint16_t bits = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t samples = 1;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint16_t sample_format = SAMPLEFORMAT_UINT;

  bool operator==(const PageLayout& o) const {
    return width == o.width && length == o.length && bits == o.bits &&
           photometric == o.photometric && planar == o.planar && samples == o.samples &&
           orientation == o.orientation && sample_format == o.sample_format;
  }
};

// Tags that a page may leave out take their TIFF defaults. A missing
// PhotometricInterpretation (required, yet sometimes left out) is taken the
// way libtiff's own RGBA reader takes it: grey for one sample, else RGB.
PageLayout ReadPageLayout(TIFF* t) {
  PageLayout p;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.length);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &p.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &p.orientation);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &p.sample_format);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric))
    p.photometric = p.samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
  return p;
}

// The current page's Compression; 1 (none) when the tag is absent.
uint16_t PageCompression(TIFF* t) {
  uint16_t compression = COMPRESSION_NONE;
  if (!TIFFGetField(t, TIFFTAG_COMPRESSION, &compression)) compression = COMPRESSION_NONE;
  return compression;
}

// Bytes that the rows of the current page take in the file when they are
// stored uncompressed; 0 for a compressed page, whose size in the file says
// little about its rows.
uint64_t UncompressedRowBytes(TIFF* t, uint32_t length) {
  if (PageCompression(t) != COMPRESSION_NONE) return 0;
  return SaturatingMul(uint64_t(TIFFScanlineSize64(t)), length);
}


// The most that a codec can make of its input: `out` bytes (or rows, for
// the fax codecs) for every `bits_in` bits of a strip. A compressed page
// that claims more than its strips can give is refused before the caller
// allocates room for it.
struct Expansion {
  uint16_t compression;
  uint64_t out;
  uint64_t bits_in;
  bool rows;  // `out` counts whole rows, not bytes
};

const Expansion kExpansions[] = {
    // PackBits: a run header and one byte repeat it 128 times.
    {COMPRESSION_PACKBITS, 128, 16, false},
    // LZW: codes are 9 to 12 bits wide and none stands for more than the
    // 4096 bytes a full string table can hold.
    {COMPRESSION_LZW, 4096, 9, false},
    // Deflate: the longest match, 258 bytes, takes at least a one-bit
    // length code and a one-bit distance code.
    {COMPRESSION_ADOBE_DEFLATE, 258, 2, false},
    {COMPRESSION_DEFLATE, 258, 2, false},
    // PixarLog: Deflate of 16-bit codes that decode to at most 4 bytes.
    {COMPRESSION_PIXARLOG, 516, 2, false},
    // ZSTD: an RLE block repeats one byte 128 KiB times after a 3-byte
    // block header.
    {COMPRESSION_ZSTD, 131072, 32, false},
    // LZMA: the range coder's likeliest bit costs about 1/45 of a bit, and
    // a 273-byte repeat takes some 14 of them: under 8000 bytes per byte.
    {COMPRESSION_LZMA, 16384, 8, false},
    // JPEG: Huffman codes take at least a bit per 8x8 block and component;
    // with 4x4-subsampled chroma and 12-bit samples read as 16 bits that is
    // under 2800 bytes per byte. (Arithmetic coding could pack more; TIFF
    // writers do not use it.)
    {COMPRESSION_JPEG, 4096, 8, false},
    {COMPRESSION_OJPEG, 4096, 8, false},
    // Fax codes: every row takes at least one bit (a Group 4 row that
    // repeats the one above it).
    {COMPRESSION_CCITTRLE, 1, 1, true},
    {COMPRESSION_CCITTRLEW, 1, 1, true},
    {COMPRESSION_CCITTFAX3, 1, 1, true},
    {COMPRESSION_CCITTFAX4, 1, 1, true},
};

// Every other codec: NeXT (16:1), ThunderScan (32:1) and SGILog (under
// 200:1) stay far below this. LERC and JBIG have no true bound (a constant
// strip is a header of some 100 bytes whatever its size); this figure
// still passes their blank pages up to some megabytes per 100 bytes.
const Expansion kOtherCodecs = {0, 65536, 8, false};

const Expansion& ExpansionOf(uint16_t compression) {
  for (const Expansion& e : kExpansions)
    if (e.compression == compression) return e;
  return kOtherCodecs;
}

// Whether the current page, compressed, claims more decoded bytes than its
// strips can give. Only the bytes a strip has inside the file count.
bool ClaimsMoreThanStripsHold(TIFF* t, uint64_t file_bytes) {
  const uint16_t compression = PageCompression(t);
  if (compression == COMPRESSION_NONE) return false;
  uint32_t length = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
  const uint64_t scanline = uint64_t(TIFFScanlineSize64(t));
  const uint64_t claimed = SaturatingMul(scanline, length);
  const Expansion& e = ExpansionOf(compression);
  uint64_t units = 0;  // of `out`
  const uint32_t strips = TIFFNumberOfStrips(t);
  for (uint32_t s = 0; s < strips; ++s) {
    const uint64_t offset = TIFFGetStrileOffset(t, s);
    if (offset >= file_bytes) continue;
    const uint64_t bytes = std::min(TIFFGetStrileByteCount(t, s), file_bytes - offset);
    const uint64_t pieces = (SaturatingMul(bytes, 8) + e.bits_in - 1) / e.bits_in;
    units = SaturatingAdd(units, SaturatingMul(pieces, e.out));
  }
  const uint64_t decodable = e.rows ? SaturatingMul(units, scanline) : units;
  return claimed > decodable;
}

float GetFloatOr(TIFF* t, ttag_t tag, float absent) {
  float v = 0;
  return TIFFGetField(t, tag, &v) ? v : absent;
}

// Rows go to the destination through a sink: RowBuffer() says where libtiff
// decodes the next row of the region, TakeRow() moves its voxels on.
template <typename T>
struct DirectSink {
  T* dst;
  size_t x0;
  size_t nx;
  bool whole_rows;  // the region covers whole rows: decode in place

  void StartPage(TIFF*, size_t) {}
  void* RowBuffer(unsigned char* scratch) const {
    return whole_rows ? static_cast<void*>(dst) : static_cast<void*>(scratch);
  }
  // Where a strip of whole rows can be decoded in place, or null.
  void* InPlace() const { return whole_rows ? static_cast<void*>(dst) : nullptr; }
  void TakeRow(const unsigned char* row) {
    if (row != static_cast<const void*>(dst))
      std::memcpy(static_cast<void*>(dst), row + x0 * sizeof(T), nx * sizeof(T));
    dst += nx;
  }
};

struct PaletteSink {
  RGB_generic<unsigned short>* dst;
  size_t x0;
  size_t nx;
  const std::string* name;
  uint16_t* red = nullptr;  // libtiff's own arrays, valid for the page
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;

  void StartPage(TIFF* t, size_t page) {
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue))
      Fail("page " + std::to_string(page) + " of " + Quoted(*name) + " has no colour map.");
  }
  void* RowBuffer(unsigned char* scratch) const { return scratch; }
  void* InPlace() const { return nullptr; }
  // Indices are 8 bits wide, and an 8-bit colour map has 256 entries.
  void TakeRow(const unsigned char* row) {
    for (size_t c = x0; c < x0 + nx; ++c, ++dst) {
      const unsigned idx = row[c];
      *dst = RGB_generic<unsigned short>(red[idx], green[idx], blue[idx]);
    }
  }
};

// Most significant bit first, as PixelUnpacking.
struct BinarySink {
  bool* dst;
  size_t x0;
  size_t nx;

  void StartPage(TIFF*, size_t) {}
  void* RowBuffer(unsigned char* scratch) const { return scratch; }
  void* InPlace() const { return nullptr; }
  void TakeRow(const unsigned char* row) {
    for (size_t c = x0; c < x0 + nx; ++c) *dst++ = ((row[c >> 3] >> (7 - (c & 7))) & 1) != 0;
  }
};

}  // namespace

namespace {

// Anything but a regular file (a FIFO would block libtiff for ever, a
// directory or device has no TIFF in it) is refused before libtiff sees it.
// The descriptor that was checked is the one libtiff reads.
TIFFHandle OpenRegularFile(const char* name) {
  FileDescriptor fd(OpenInput(name));
  if (fd.get() < 0) throw IOException(std::string(kOpenFailed) + name + ".");
  struct stat st;
  if (!IsRegularFile(fd.get(), st)) Fail(Quoted(name) + " is not a regular file.");
  // Not mapped ("m"): a mapped input sits whole in the resident set beside
  // the volume it is read into, and reading is no slower without it.
  // TIFFFdOpen leaves a descriptor it failed on open; the handle it makes
  // owns the descriptor.
  TIFFHandle handle(TIFFFdOpen(fd.get(), name, "rm"));
  if (!handle) throw IOException(std::string(kOpenFailed) + name + ".");
  fd.release();
  return handle;
}

}  // namespace

TIFFReader::TIFFReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi)
    : ImageReader(name, voi), tif(), region(0, 0, 0, 0, 0, 0), empty_voi_(false) {
  RegisterZTags();
  tif = OpenRegularFile(name);
  if (voi) {
    region = *voi;
    empty_voi_ = voi->size.x == 0 || voi->size.y == 0 || voi->size.z == 0;
  }
}

TIFFReader::~TIFFReader() = default;

namespace {

// What the walk along the page chain finds out.
struct PageWalk {
  size_t pages = 1;
  bool tiled = false;
  bool webp = false;
  uint64_t stored_rows = 0;    // bytes of the uncompressed pages' rows
  long overclaimed_page = -1;  // first compressed page that its strips cannot fill
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> rows_per_strip;
};

// Walks the chain to count the pages; a link that cannot be followed is a
// damaged file, not the end of the volume. Ends back on the first page.
PageWalk WalkPages(TIFF* t, const std::string& name, const PageLayout& first) {
  const uint64_t file_bytes = TIFFGetSizeProc(t)(TIFFClientdata(t));
  PageWalk walk;
  for (;;) {
    uint32_t rps = first.length;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    walk.offsets.push_back(TIFFCurrentDirOffset(t));
    walk.rows_per_strip.push_back(std::max<uint32_t>(1, std::min(rps, first.length)));
    walk.tiled = walk.tiled || TIFFIsTiled(t) != 0;
    walk.webp = walk.webp || PageCompression(t) == COMPRESSION_WEBP;
    walk.stored_rows = SaturatingAdd(walk.stored_rows, UncompressedRowBytes(t, first.length));
    if (walk.overclaimed_page < 0 && ClaimsMoreThanStripsHold(t, file_bytes))
      walk.overclaimed_page = long(walk.pages - 1);
    if (TIFFLastDirectory(t)) break;
    if (!TIFFReadDirectory(t)) Fail("cannot read page " + std::to_string(walk.pages) + " of " + Quoted(name) + ".");
    walk.pages += 1;
    if (!(ReadPageLayout(t) == first)) throw IOException(kPagesDiffer);
  }
  if (walk.pages > 1 && !TIFFSetDirectory(t, 0)) Fail("cannot return to the first page of " + Quoted(name) + ".");
  return walk;
}

// Offset and resolution, from the first page.
void ReadGeometry(TIFF* t, ImageFileHeader& header) {
  TIFFGetFieldDefaulted(t, TIFFTAG_XPOSITION, &header.offset.x);
  TIFFGetFieldDefaulted(t, TIFFTAG_YPOSITION, &header.offset.y);
  TIFFGetFieldDefaulted(t, kZPositionTag, &header.offset.z);
  const float xres = GetFloatOr(t, TIFFTAG_XRESOLUTION, 0);
  const float yres = GetFloatOr(t, TIFFTAG_YRESOLUTION, 0);
  const float zres = GetFloatOr(t, kZResolutionTag, 0);
  uint16_t unit = RESUNIT_NONE;  // not the TIFF default: no tag, no unit
  if (!TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit)) unit = RESUNIT_NONE;
  if (xres == 0 || yres == 0 || (header.size.z != 1 && zres == 0)) return;
  const float d = unit == RESUNIT_INCH ? 25400.0f : unit == RESUNIT_CENTIMETER ? 10000.0f : 1.0f;
  const Vector3d<float> res(xres / d, yres / d, header.size.z == 1 ? 1.0f : zres / d);
  if (header.resolution)
    *header.resolution = res;
  else
    header.resolution = new Vector3d<float>(res);
}

// The sample layout, alike on every page, must be one we read; it gives the
// orientation flags and the voxel type.
void CheckLayout(const PageLayout& first, ImageFileHeader& header) {
  if (first.planar != PLANARCONFIG_CONTIG) throw IOException(kBadPlanar);
  switch (first.orientation) {
    case ORIENTATION_TOPLEFT:
      header.top_down = true, header.left_right = true;
      break;
    case ORIENTATION_TOPRIGHT:
      header.top_down = true, header.left_right = false;
      break;
    case ORIENTATION_BOTRIGHT:
      header.top_down = false, header.left_right = false;
      break;
    case ORIENTATION_BOTLEFT:
      header.top_down = false, header.left_right = true;
      break;
    default:
      throw IOException(kBadOrientation);
  }
  if (first.photometric > PHOTOMETRIC_PALETTE) throw IOException(kTransparent);
  header.inverted = first.photometric == PHOTOMETRIC_MINISWHITE;
  if (first.sample_format != SAMPLEFORMAT_UINT && first.sample_format != SAMPLEFORMAT_IEEEFP)
    throw IOException(kBadSampleFormat);
}

// What single pages hold that we do not read, and claims that the file
// cannot back: refused here, before the caller allocates room for the volume.
void CheckPages(const std::string& name, const PageWalk& walk) {
  // Rows are read one scanline at a time, which tiles do not have.
  if (walk.tiled) Fail("tiled images are not supported (" + Quoted(name) + ").");
  // libtiff's WebP decoder hands out bytes of its own buffer that a damaged
  // stream never wrote, so a volume read from it could differ from read to
  // read.
  if (walk.webp) Fail("WebP-compressed pages are not supported (" + Quoted(name) + ").");
}

// Uncompressed rows lie in the file as they are, so a file shorter than
// them claims rows that it does not hold (libtiff makes up the strips);
// compressed rows are bounded by what their strips can decode to.
void CheckClaims(TIFF* t, const std::string& name, const PageWalk& walk) {
  const uint64_t file_bytes = TIFFGetSizeProc(t)(TIFFClientdata(t));
  if (walk.stored_rows > file_bytes)
    Fail("the pages of " + Quoted(name) + " claim more rows than the file holds.");
  if (walk.overclaimed_page >= 0)
    Fail("page " + std::to_string(walk.overclaimed_page) + " of " + Quoted(name) +
         " claims more rows than its compressed strips can hold.");
}

}  // namespace

void TIFFReader::LoadImageInfo() {
  TIFF* t = tif.get();
  const PageLayout first = ReadPageLayout(t);
  const PageWalk walk = WalkPages(t, header.name, first);
  header.size = Vector3d<size_t>(first.width, first.length, walk.pages);
  ReadGeometry(t, header);
  if (region.size.x == 0 && region.size.y == 0 && region.size.z == 0) region.size = header.size;
  CheckLayout(first, header);
  CheckPages(header.name, walk);
  header.bits_per_pixel = static_cast<int32_t>(uint32_t(first.bits) * uint32_t(first.samples));
  const ImgVoxelType type = VoxelTypeOfLayout(first.bits, first.samples, first.photometric, first.sample_format);
  if (type == UNKNOWN) throw IOException(kBadColorType);
  header.voxel_type = type;
  CheckClaims(t, header.name, walk);
  page_offsets_ = walk.offsets;
  rows_per_strip_ = walk.rows_per_strip;
}

// Refuses what would read or write outside the caller's array: a call for
// another voxel type than the file's (or before LoadImageInfo) and a region
// that is empty or leaves the image.
void TIFFReader::CheckBeforeLoading(ImgVoxelType expected) const {
  const std::string& name = header.name;
  if (header.voxel_type != expected)
    Fail("the voxels asked for are not of the voxel type of " + Quoted(name) + ".");
  const Vector3d<size_t>& s = region.size;
  if (empty_voi_ || s.x == 0 || s.y == 0 || s.z == 0) Fail("empty region to load from " + Quoted(name) + ".");
  if (!RegionInside(region, header.size))
    Fail("the region to load lies outside the image in " + Quoted(name) + ".");
}

void TIFFReader::CheckFillOrder() const {
  uint16_t fill_order = FILLORDER_MSB2LSB;
  if (TIFFGetField(tif.get(), TIFFTAG_FILLORDER, &fill_order) && fill_order == FILLORDER_LSB2MSB)
    throw IOException(kBadBitsOrder);
}

// Every page has page 0's layout, so one row size serves them all.
size_t TIFFReader::ScanlineBytes(size_t needed) const {
  const tmsize_t n = TIFFScanlineSize(tif.get());
  if (n <= 0 || size_t(n) < needed) Fail("cannot size the rows of " + Quoted(header.name) + ".");
  return size_t(n);
}

// Strips first, by as many workers as there are; when a strip cannot be
// decoded, or a strip is too large to hold once per worker, row by row.
template <typename Sink>
void TIFFReader::ReadRegion(const Sink& sink, size_t scanline) {
  if (ReadRegionStrips(sink, scanline)) return;
  Sink rows = sink;
  std::vector<unsigned char> scratch(scanline);
  ReadRegionRows(rows, scratch);
}

// The strips that hold the region's rows, a few at a time per task, each
// worker through a handle of its own. Strips above and below the region
// are never decoded. Every strip is zeroed before it is decoded: a decoder
// that meets a stream shorter than the strip writes only what it has.
// False when the region is to be read row by row instead.
template <typename Sink>
bool TIFFReader::ReadRegionStrips(const Sink& sink, size_t scanline) {
  const size_t z0 = size_t(region.offset.z), z1 = z0 + region.size.z;
  const size_t y0 = size_t(region.offset.y), y1 = y0 + region.size.y;
  const size_t length = header.size.y, nx = region.size.x, ny = region.size.y;
  const bool whole_page = y0 == 0 && y1 == length && sink.InPlace() != nullptr;
  struct Chunk {
    size_t page, first, count;  // strips
  };
  std::vector<Chunk> chunks;
  for (size_t d = z0; d < z1; ++d) {
    const size_t rps = rows_per_strip_.at(d);
    const size_t strip_bytes = rps * scanline;
    if (strip_bytes > kMaxStripBuffer && !whole_page) return false;
    const size_t per_chunk = std::max<size_t>(1, kChunkBytes / strip_bytes);
    const size_t last = (y1 - 1) / rps + 1;
    for (size_t k = y0 / rps; k < last; k += per_chunk) chunks.push_back({d, k, std::min(per_chunk, last - k)});
  }
  PageHandles handles(header.name, TIFFFileno(tif.get()), page_offsets_);
  try {
    ParallelFor(chunks.size(), [&](size_t i) {
      const Chunk& c = chunks[i];
      const std::unique_ptr<PageHandles::Lease> lease = handles.On(c.page);
      TIFF* t = lease->get();
      Sink local = sink;
      local.StartPage(t, c.page);
      const size_t rps = rows_per_strip_[c.page];
      std::vector<unsigned char> buffer;
      for (size_t k = c.first; k < c.first + c.count; ++k) {
        const size_t a = k * rps, b = std::min(length, a + rps);
        const size_t voxels = ((c.page - z0) * ny + (std::max(a, y0) - y0)) * nx;
        local.dst = sink.dst + voxels;
        unsigned char* into = static_cast<unsigned char*>(a >= y0 && b <= y1 ? local.InPlace() : nullptr);
        if (into == nullptr) {
          buffer.resize(rps * scanline);
          into = buffer.data();
        }
        const size_t bytes = (b - a) * scanline;
        std::memset(into, 0, bytes);
        if (TIFFReadEncodedStrip(t, uint32_t(k), into, tmsize_t(bytes)) < 0) throw StripFailure();
        for (size_t r = std::max(a, y0); r < std::min(b, y1); ++r) local.TakeRow(into + (r - a) * scanline);
      }
    });
  } catch (const StripFailure&) {
    return false;
  }
  return true;
}

// Pages, then rows, in stored order. One TIFFSetDirectory to the first page
// and then TIFFReadDirectory: setting each page walks from the start.
// Compressed rows above the region are decoded and dropped, as libtiff
// decodes them only in sequence; rows below it are never needed. `scratch`
// holds one scanline; a row the sink takes in place has the same size.
template <typename Sink>
void TIFFReader::ReadRegionRows(Sink& sink, std::vector<unsigned char>& scratch) {
  TIFF* t = tif.get();
  const std::string& name = header.name;
  const size_t z0 = size_t(region.offset.z), z1 = z0 + region.size.z;
  const size_t y0 = size_t(region.offset.y), y1 = y0 + region.size.y;
  for (size_t d = z0; d < z1; ++d) {
    const bool ok = d == z0 ? TIFFSetDirectory(t, static_cast<tdir_t>(d)) != 0 : TIFFReadDirectory(t) != 0;
    if (!ok) Fail("cannot read page " + std::to_string(d) + " of " + Quoted(name) + ".");
    const uint16_t compression = PageCompression(t);
    if (!DecodeDeflateWithZlib(t))
      Fail("cannot set up the Deflate decoder for page " + std::to_string(d) + " of " + Quoted(name) + ".");
    sink.StartPage(t, d);
    for (size_t r = 0; r < y1; ++r) {
      const bool wanted = r >= y0;
      if (!wanted && compression == COMPRESSION_NONE) continue;
      void* into = wanted ? sink.RowBuffer(scratch.data()) : scratch.data();
      // A decoder that meets a stream shorter than the strip (a JPEG
      // narrower than the page) warns and writes only what it has; the rest
      // of the row is zeros, not whatever the buffer held.
      if (wanted && compression != COMPRESSION_NONE) std::memset(into, 0, scratch.size());
      if (TIFFReadScanline(t, into, static_cast<uint32_t>(r), 0) < 0)
        Fail("cannot read row " + std::to_string(r) + " of page " + std::to_string(d) + " of " +
             Quoted(name) + ".");
      if (wanted) sink.TakeRow(static_cast<const unsigned char*>(into));
    }
  }
}

// In stored order the region is cut first; the flips then turn each block.
template <typename T>
void TIFFReader::CorrectSlices(T* dst) const {
  const size_t sx = region.size.x, sy = region.size.y, sz = region.size.z;
  const size_t n = sx * sy;
  if (header.inverted)
    for (size_t z = 0; z < sz; ++z) ReverseColors<T>(sx, sy, dst + z * n);
  if (!header.top_down)
    for (size_t z = 0; z < sz; ++z) SwapVert<T>(sx, sy, dst + z * n);
  if (!header.left_right)
    for (size_t z = 0; z < sz; ++z) SwapHoriz<T>(sx, sy, dst + z * n);
}

template <typename T>
void TIFFReader::LoadDirect(T* dst) {
  CheckBeforeLoading(VoxelCodeOf<T>::value);
  CheckFillOrder();
  const size_t row_bytes = header.size.x * sizeof(T);
  const size_t scanline = ScanlineBytes(row_bytes);
  DirectSink<T> sink{dst, size_t(region.offset.x), region.size.x,
                     region.size.x == header.size.x && scanline == row_bytes};
  ReadRegion(sink, scanline);
  CorrectSlices(dst);
}

void TIFFReader::LoadPaletteData(RGB_generic<unsigned short>* dst) {
  CheckBeforeLoading(RGB16);
  CheckFillOrder();
  PaletteSink sink{dst, size_t(region.offset.x), region.size.x, &header.name};
  ReadRegion(sink, ScanlineBytes(header.size.x));
  CorrectSlices(dst);
}

void TIFFReader::LoadBinData(bool* dst) {
  CheckBeforeLoading(BINARY);
  CheckFillOrder();
  BinarySink sink{dst, size_t(region.offset.x), region.size.x};
  ReadRegion(sink, ScanlineBytes((header.size.x + 7) / 8));
  CorrectSlices(dst);
}

void TIFFReader::LoadImageData(unsigned char* dst) { LoadDirect(dst); }
void TIFFReader::LoadImageData(bool* dst) { LoadBinData(dst); }
void TIFFReader::LoadImageData(RGB_generic<unsigned char>* dst) { LoadDirect(dst); }
void TIFFReader::LoadImageData(unsigned short* dst) { LoadDirect(dst); }
void TIFFReader::LoadImageData(float* dst) { LoadDirect(dst); }

void TIFFReader::LoadImageData(RGB_generic<unsigned short>* dst) {
  if (header.voxel_type == RGB16 && header.bits_per_pixel == 48)
    LoadDirect(dst);
  else
    LoadPaletteData(dst);
}

void TIFFReader::LoadImageData(std::complex<float>*) { throw IOException(kComplex); }
void TIFFReader::LoadImageData(std::complex<double>*) { throw IOException(kComplex); }

}  // namespace ozr
