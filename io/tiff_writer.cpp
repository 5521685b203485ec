// TIFF writer: the checks that can refuse a volume, then one page per slice.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "io/imgTIFF.h"
#include "io/tiff_internal.h"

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

// Removes what a failed writer left, but never anything but a plain file
// (the name may be a device).
void RemoveRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
}

}  // namespace

TIFFWriter::TIFFWriter(const char* name)
    : ImageWriter(name, nullptr), tif(), page(0), complete_(false) {
  RegisterZTags();
  tif.reset(TIFFOpen(name, "w"));
  if (!tif) throw IOException(std::string(kCreateFailed) + name + ".");
}

TIFFWriter::~TIFFWriter() {
  tif.reset();
  if (!complete_) RemoveRegularFile(header.name);
}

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

// Classic TIFF addresses 4 GiB; a volume that may not fit is written as
// BigTIFF. Only the 8-byte header has been written so far.
void TIFFWriter::ReopenAsBigTIFFIfNeeded() {
  const Layout& layout = *FindLayout(header.voxel_type);
  if (WorstFileSize(layout, header.compression, header.size) < 4294967295.0) return;
  tif.reset();
  tif.reset(TIFFOpen(header.name.c_str(), "w8"));
  if (!tif) throw IOException(std::string(kCreateFailed) + header.name + ".");
}

void TIFFWriter::SaveImageInfo() {
  const Layout* layout = FindLayout(header.voxel_type);
  if (!layout) throw IOException(kIncompatibleType);
  const std::string& name = header.name;
  if (complete_) Fail("all pages of " + Quoted(name) + " are written already.");
  if (!tif) Fail(Quoted(name) + " is not open.");  // reopening as BigTIFF failed
  if (page == 0) {
    CheckVolume();
    ReopenAsBigTIFFIfNeeded();
  }
  TIFF* t = tif.get();
  const Vector3d<size_t>& s = header.size;
  SetTag(t, name, page, TIFFTAG_BITSPERSAMPLE, layout->bits);
  SetTag(t, name, page, TIFFTAG_SAMPLESPERPIXEL, layout->samples);
  SetTag(t, name, page, TIFFTAG_PHOTOMETRIC, layout->photometric);
  SetTag(t, name, page, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  SetTag(t, name, page, TIFFTAG_SAMPLEFORMAT, layout->sample_format);
  SetTag(t, name, page, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.x));
  SetTag(t, name, page, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.y));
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
  SetTag(t, name, page, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  SetTag(t, name, page, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  SetTag(t, name, page, TIFFTAG_COMPRESSION, header.compression ? layout->codec : COMPRESSION_NONE);
  SetTag(t, name, page, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  page += 1;
}

void TIFFWriter::CheckBeforeSaving(ImgVoxelType expected) const {
  const std::string& name = header.name;
  if (complete_) Fail("all pages of " + Quoted(name) + " are written already.");
  if (page == 0) Fail("SaveImageInfo has not described the first page of " + Quoted(name) + ".");
  if (header.voxel_type != expected)
    Fail("the voxels given are not of the voxel type of " + Quoted(name) + ".");
}

// One page per slice: the rows, then the directory. The last page is
// written and the file flushed here, where a failure can still be told.
template <typename RowWriter>
void TIFFWriter::WriteSlices(RowWriter& row_of) {
  TIFF* t = tif.get();
  const std::string& name = header.name;
  const size_t sy = header.size.y, sz = header.size.z;
  for (size_t s = 0; s < sz; ++s) {
    if (s != 0) SaveImageInfo();
    for (size_t r = 0; r < sy; ++r)
      if (TIFFWriteScanline(t, row_of(s, r), static_cast<uint32_t>(r), 0) != 1)
        Fail("cannot write row " + std::to_string(r) + " of page " + std::to_string(s) + " to " +
             Quoted(name) + ".");
    if (!TIFFWriteDirectory(t)) Fail("cannot write page " + std::to_string(s) + " of " + Quoted(name) + ".");
  }
  if (!TIFFFlush(t)) Fail("cannot flush " + Quoted(name) + ".");
  complete_ = true;
}

template <typename T>
void TIFFWriter::SaveDirect(const T* src) {
  CheckBeforeSaving(VoxelTypeOf<T>::value);
  const size_t sx = header.size.x, sy = header.size.y;
  const tmsize_t scanline = TIFFScanlineSize(tif.get());
  if (scanline <= 0 || size_t(scanline) != sx * sizeof(T))
    Fail("cannot size the rows of " + Quoted(header.name) + ".");
  // The rows go to libtiff as they lie. Without a predictor and in the
  // machine's byte order libtiff only reads them, hence the const_cast.
  auto row_of = [&](size_t s, size_t r) {
    return static_cast<void*>(const_cast<T*>(src + (s * sy + r) * sx));
  };
  WriteSlices(row_of);
}

void TIFFWriter::SaveBinData(const bool* src) {
  CheckBeforeSaving(BINARY);
  const size_t sx = header.size.x, sy = header.size.y;
  const tmsize_t scanline = TIFFScanlineSize(tif.get());
  if (scanline <= 0 || size_t(scanline) < (sx + 7) / 8)
    Fail("cannot size the rows of " + Quoted(header.name) + ".");
  std::vector<unsigned char> row(size_t(scanline), 0);
  auto row_of = [&](size_t s, size_t r) {
    const bool* in = src + (s * sy + r) * sx;
    for (size_t k = 0; k * 8 < sx; ++k)
      PixelPacking(in + 8 * k, row[k], static_cast<unsigned>(std::min<size_t>(8, sx - 8 * k)));
    return static_cast<void*>(row.data());
  };
  WriteSlices(row_of);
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
