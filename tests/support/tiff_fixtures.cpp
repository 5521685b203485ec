/*
 * Writes TIFF files page by page through libtiff and reads scanlines and tags back. For each page
 * WriteTiff sets the tags, then writes the pixels, then ends the directory; the order matters
 * because tile, strip and scanline sizes are computed from the tags. A process-wide extender,
 * installed before a TiffFile opens its handle, teaches libtiff the two z tags. Failed steps turn
 * into exceptions in Check, and the TiffFile still closes its handle as the stack unwinds.
 */
#include "tests/support/tiff_fixtures.h"

#include <stdexcept>

namespace ozr_test {

namespace {

char kZPosition[] = "ZPosition";
char kZResolution[] = "ZResolution";
// One value for reading and writing and no count argument, so these tags are set with a bare
// double and read through a bare float pointer.
const TIFFFieldInfo kZFields[] = {
    {65000, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, kZPosition},
    {65001, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, kZResolution},
};

TIFFExtendProc parent_extender = nullptr;
bool registered = false;

// Merged field definitions belong to a single handle, not to the library, so libtiff calls this
// for the handles it sets up.
void Extender(TIFF* tif) {
  TIFFMergeFieldInfo(tif, kZFields, 2);
  if (parent_extender) parent_extender(tif);
}

void Check(bool ok, const std::string& what, const std::string& path) {
  if (!ok) throw std::runtime_error("fixture: " + what + " failed for " + path);
}

// TIFFSetField is a C variadic function that derives the argument types from the tag, so callers
// must pass what it expects: integers of the right width, doubles for rationals, pointers for
// arrays.
template <typename... Args>
void Set(TIFF* tif, const std::string& path, ttag_t tag, Args... args) {
  Check(TIFFSetField(tif, tag, args...) == 1, "TIFFSetField(" + std::to_string(tag) + ")", path);
}

void SetTags(TIFF* tif, const std::string& path, const TiffPage& p, uint16_t index, uint16_t count) {
  Set(tif, path, TIFFTAG_IMAGEWIDTH, p.width);
  Set(tif, path, TIFFTAG_IMAGELENGTH, p.height);
  Set(tif, path, TIFFTAG_BITSPERSAMPLE, p.bits);
  Set(tif, path, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  Set(tif, path, TIFFTAG_COMPRESSION, p.compression);
  if (p.photometric) Set(tif, path, TIFFTAG_PHOTOMETRIC, *p.photometric);
  if (p.sample_format) Set(tif, path, TIFFTAG_SAMPLEFORMAT, *p.sample_format);
  if (p.planar) Set(tif, path, TIFFTAG_PLANARCONFIG, *p.planar);
  if (p.orientation) Set(tif, path, TIFFTAG_ORIENTATION, *p.orientation);
  if (p.fill_order) Set(tif, path, TIFFTAG_FILLORDER, *p.fill_order);
  if (p.res_unit) Set(tif, path, TIFFTAG_RESOLUTIONUNIT, *p.res_unit);
  if (p.xres) Set(tif, path, TIFFTAG_XRESOLUTION, double(*p.xres));
  if (p.yres) Set(tif, path, TIFFTAG_YRESOLUTION, double(*p.yres));
  if (p.zres) Set(tif, path, 65001, double(*p.zres));
  if (p.xpos) Set(tif, path, TIFFTAG_XPOSITION, double(*p.xpos));
  if (p.ypos) Set(tif, path, TIFFTAG_YPOSITION, double(*p.ypos));
  if (p.zpos) Set(tif, path, 65000, double(*p.zpos));
  if (!p.extra_samples.empty())
    Set(tif, path, TIFFTAG_EXTRASAMPLES, uint16_t(p.extra_samples.size()), p.extra_samples.data());
  if (!p.colormap.empty()) {
    // With 8 bits n is 256, so the map must hold 768 entries and the three pointers start at 0,
    // 256 and 512.
    const size_t n = size_t(1) << p.bits;
    Check(p.colormap.size() == 3 * n, "colour map size", path);
    std::vector<uint16_t> map = p.colormap;  // libtiff copies it
    Set(tif, path, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  Set(tif, path, TIFFTAG_PAGENUMBER, index, count);
  if (p.tile) {
    Set(tif, path, TIFFTAG_TILEWIDTH, p.tile);
    Set(tif, path, TIFFTAG_TILELENGTH, p.tile);
  } else {
    // The default strip size is computed from the width, depth and sample count, so those tags
    // must be set before this line.
    Set(tif, path, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip ? *p.rows_per_strip : TIFFDefaultStripSize(tif, 0));
  }
}

void WriteTiles(TIFF* tif, const std::string& path) {
  const tmsize_t size = TIFFTileSize(tif);
  Check(size > 0, "TIFFTileSize", path);
  std::vector<uint8_t> zeros(size_t(size), 0);
  for (uint32_t t = 0; t < TIFFNumberOfTiles(tif); ++t)
    Check(TIFFWriteEncodedTile(tif, t, zeros.data(), size) == size, "TIFFWriteEncodedTile", path);
}

void WriteRows(TIFF* tif, const std::string& path, const TiffPage& p) {
  const tmsize_t line = TIFFScanlineSize(tif);
  Check(line > 0, "TIFFScanlineSize", path);
  // With separate planes a scanline holds one sample per pixel and the rows repeat for each plane;
  // otherwise one scanline holds all the samples.
  const uint16_t planes = p.planar && *p.planar == PLANARCONFIG_SEPARATE ? p.samples : 1;
  const size_t total = size_t(line) * p.height * planes;
  std::vector<uint8_t> data = p.data.empty() ? std::vector<uint8_t>(total, 0) : p.data;
  Check(data.size() == total, "data size (" + std::to_string(data.size()) + " for " +
                                  std::to_string(total) + ")", path);
  for (uint16_t s = 0; s < planes; ++s)
    for (uint32_t r = 0; r < p.height; ++r)
      Check(TIFFWriteScanline(tif, data.data() + (size_t(s) * p.height + r) * size_t(line), r, s) == 1,
            "TIFFWriteScanline", path);
}

}  // namespace

void RegisterZTags() {
  // A second registration would get Extender back as its own parent, and Extender would then call
  // itself without end.
  if (registered) return;
  registered = true;
  parent_extender = TIFFSetTagExtender(Extender);
}

TiffFile::TiffFile(const std::string& path, const char* mode) : tif_(nullptr) {
  RegisterZTags();
  tif_ = TIFFOpen(path.c_str(), mode);
  // When this throws, the destructor does not run, and there is no handle to close.
  Check(tif_ != nullptr, std::string("TIFFOpen mode ") + mode, path);
}

TiffFile::~TiffFile() {
  if (tif_) TIFFClose(tif_);
}

void WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, bool bigtiff) {
  TiffFile file(path, bigtiff ? "w8" : "w");
  for (size_t i = 0; i < pages.size(); ++i) {
    const TiffPage& p = pages[i];
    SetTags(file, path, p, uint16_t(i), uint16_t(pages.size()));
    if (p.tile)
      WriteTiles(file, path);
    else
      WriteRows(file, path, p);
    // Ends the page and resets the handle's tags, so the next SetTags starts from a fresh
    // directory.
    Check(TIFFWriteDirectory(file) == 1, "TIFFWriteDirectory", path);
  }
  // TIFFClose in the destructor returns no status, so pending output is flushed here, where a
  // failure can still be reported.
  Check(TIFFFlush(file) == 1, "TIFFFlush", path);
}

std::vector<TiffPage> Pages(const TiffPage& page, size_t count) {
  return std::vector<TiffPage>(count, page);
}

std::vector<uint8_t> ReadScanlines(TIFF* tif) {
  uint32_t height = 0;
  Check(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1, "ImageLength", TIFFFileName(tif));
  const tmsize_t line = TIFFScanlineSize(tif);
  Check(line > 0, "TIFFScanlineSize", TIFFFileName(tif));
  std::vector<uint8_t> out(size_t(line) * height);
  for (uint32_t r = 0; r < height; ++r)
    Check(TIFFReadScanline(tif, out.data() + size_t(r) * size_t(line), r, 0) == 1, "TIFFReadScanline",
          TIFFFileName(tif));
  return out;
}

std::optional<uint16_t> GetU16(TIFF* tif, ttag_t tag) {
  // libtiff writes through the pointer with the tag's own type, so the getter chosen must match
  // the tag's width.
  uint16_t v = 0;
  if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
  return v;
}

std::optional<uint32_t> GetU32(TIFF* tif, ttag_t tag) {
  uint32_t v = 0;
  if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
  return v;
}

std::optional<float> GetFloat(TIFF* tif, ttag_t tag) {
  float v = 0;
  if (TIFFGetField(tif, tag, &v) != 1) return std::nullopt;
  return v;
}

}  // namespace ozr_test
