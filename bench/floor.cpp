// The codec floor: the same conversions as voxmorph, done with libtiff and
// libics directly and nothing else. Every page is read with
// TIFFReadScanline into one array, and written with the tags, compression
// and strip size that voxmorph writes, so that the difference between the
// two is what the library adds.
//
//   bench_floor INPUT.tif|INPUT.ics OUTPUT.tif|OUTPUT.ics|OUTPUT.ozr
#include <libics.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common.h"

namespace {

using bench::Failure;
using bench::Set;

// The voxels lie in one block, slice after slice with no padding, so the readers and writers can
// walk it with a pointer that moves on by one row at a time.
struct Volume {
  uint32_t w = 0, h = 0, d = 0;
  uint16_t bits = 8, samples = 1, sample_format = SAMPLEFORMAT_UINT;
  bool has_res = false;
  float res[3] = {10, 10, 10};  // pixels per micron
  float pos[3] = {0, 0, 0};     // microns
  std::unique_ptr<unsigned char[]> data;  // x fastest, samples interleaved

  // The cast comes first so that the product is formed in size_t rather than in 32 bits. A row of
  // 100 RGB16 pixels takes 100 * 3 * 2 = 600 bytes.
  size_t RowBytes() const { return size_t(w) * samples * (bits / 8); }
  size_t Bytes() const { return RowBytes() * h * d; }
  bool Rgb() const { return samples == 3; }
  const char* TypeName() const {
    if (Rgb()) return bits == 8 ? "RGB" : "RGB16";
    if (sample_format == SAMPLEFORMAT_IEEEFP) return "float";
    return bits == 8 ? "GRAY8" : "GRAY16";
  }
};

// The match in main is case-sensitive. A name without a dot gives an empty string, which main
// refuses as an unknown format.
std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// --- TIFF -------------------------------------------------------------------

Volume ReadTiff(const std::string& name) {
  // "m": no mapping, so the input does not sit in the resident set.
  bench::TiffPtr tif = bench::OpenTiff(name, "rm");
  TIFF* t = tif.get();
  Volume v;
  // TIFFGetField leaves its output alone when the tag is absent, so a missing width or height
  // stays 0 and is refused below.
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &v.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &v.h);
  // The Defaulted calls fill in the TIFF defaults instead. A file without BitsPerSample yields 1,
  // which fails the whole-byte test below.
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &v.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &v.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &v.sample_format);
  TIFFGetFieldDefaulted(t, TIFFTAG_XPOSITION, &v.pos[0]);
  TIFFGetFieldDefaulted(t, TIFFTAG_YPOSITION, &v.pos[1]);
  TIFFGetFieldDefaulted(t, bench::kZPositionTag, &v.pos[2]);
  // Read without defaults on purpose: libtiff would otherwise supply inches, whereas here a file
  // that names no unit has its numbers taken as they stand.
  uint16_t unit = RESUNIT_NONE;
  float r[3] = {0, 0, 0};
  TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &r[0]);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &r[1]);
  TIFFGetField(t, bench::kZResolutionTag, &r[2]);
  v.d = TIFFNumberOfDirectories(t);
  if (v.w == 0 || v.h == 0 || v.d == 0 || v.bits % 8 != 0) throw Failure("unexpected layout in " + name);
  // Brings the resolution to pixels per micron: 10000 microns to the centimetre, 25400 to the
  // inch. For example, 300 per inch becomes 300 / 25400, about 0.0118.
  const float div = unit == RESUNIT_CENTIMETER ? 10000.0f : unit == RESUNIT_INCH ? 25400.0f : 1.0f;
  // A stack needs all three axes to count as having a resolution; a single page has no slice
  // spacing, so z is not asked for.
  v.has_res = r[0] != 0 && r[1] != 0 && (v.d == 1 || r[2] != 0);
  for (int i = 0; i < 3; ++i) v.res[i] = r[i] / div;
  if (v.d == 1) v.res[2] = 1;

  const size_t row = v.RowBytes();
  // TIFFReadScanline fills a whole scanline by libtiff's own count, so it must equal the step of
  // dst. Colour stored in separate planes stops here: for 100 pixels of 8 bits, libtiff reports
  // 100 bytes against 300.
  if (size_t(TIFFScanlineSize(t)) != row) throw Failure("unexpected row size in " + name);
  v.data.reset(new unsigned char[v.Bytes()]);
  unsigned char* dst = v.data.get();
  for (uint32_t z = 0; z < v.d; ++z) {
    // Opening the file already made page 0 current, so only later pages need a step forward. dst
    // is not reset between pages, which puts the slices one behind the other.
    if (z > 0 && !TIFFReadDirectory(t)) throw Failure("cannot read a page of " + name);
    for (uint32_t y = 0; y < v.h; ++y, dst += row)
      if (TIFFReadScanline(t, dst, y, 0) < 0) throw Failure("cannot read a row of " + name);
  }
  return v;
}

// The tags of one page as voxmorph's TIFF writer sets them, in its order:
// how the strips are coded, then where the page lies.
void DescribePage(TIFF* t, const Volume& v, uint16_t page, uint16_t pages, bool geometry) {
  // TIFFSetField takes variable arguments and reads each by the type its tag expects, so the casts
  // in the calls below matter: the compiler cannot convert a wrong one.
  Set(t, TIFFTAG_BITSPERSAMPLE, v.bits);
  Set(t, TIFFTAG_SAMPLESPERPIXEL, v.samples);
  Set(t, TIFFTAG_PHOTOMETRIC, uint16_t(v.Rgb() ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  Set(t, TIFFTAG_FILLORDER, uint16_t(FILLORDER_MSB2LSB));
  Set(t, TIFFTAG_SAMPLEFORMAT, v.sample_format);
  Set(t, TIFFTAG_IMAGEWIDTH, v.w);
  Set(t, TIFFTAG_IMAGELENGTH, v.h);
  Set(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  Set(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
  // The default strip size is worked out from the scanline size, so the width, bits, samples and
  // planar layout must be set before this line.
  Set(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  Set(t, TIFFTAG_PAGENUMBER, page, pages);
  Set(t, TIFFTAG_XPOSITION, geometry ? double(v.pos[0]) : 0.0);
  Set(t, TIFFTAG_YPOSITION, geometry ? double(v.pos[1]) : 0.0);
  // pages counts the pages of this file, not the slices of the volume. An OZR slice is a file of
  // one page and therefore gets no z tags.
  if (pages > 1) {
    Set(t, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
    Set(t, bench::kZPositionTag, double(v.pos[2]));
  } else {
    Set(t, TIFFTAG_SUBFILETYPE, uint32_t(0));
  }
  if (geometry && v.has_res) {
    Set(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_CENTIMETER));
    // The inverse of the division in ReadTiff: 0.5 pixels per micron is stored as 5000 per
    // centimetre and reads back as 0.5.
    Set(t, TIFFTAG_XRESOLUTION, double(10000.0f * v.res[0]));
    Set(t, TIFFTAG_YRESOLUTION, double(10000.0f * v.res[1]));
    if (pages > 1) Set(t, bench::kZResolutionTag, double(10000.0f * v.res[2]));
  }
  Set(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
}

// Writes slices z0 up to but not including z1, numbering pages from 0 within the file. WriteOzr
// passes z and z + 1, so slice 4 becomes page 0 of 1.
void WritePages(TIFF* t, const Volume& v, uint32_t z0, uint32_t z1, bool geometry, const std::string& name) {
  const size_t row = v.RowBytes();
  const uint16_t pages = uint16_t(z1 - z0);
  for (uint32_t z = z0; z < z1; ++z) {
    // TIFFWriteDirectory leaves an empty directory behind it, so the tags have to be set again for
    // each page.
    DescribePage(t, v, uint16_t(z - z0), pages, geometry);
    unsigned char* src = v.data.get() + size_t(z) * v.h * row;
    for (uint32_t y = 0; y < v.h; ++y, src += row)
      if (TIFFWriteScanline(t, src, y, 0) != 1) throw Failure("cannot write a row of " + name);
    if (!TIFFWriteDirectory(t)) throw Failure("cannot write a page of " + name);
  }
  // TIFFClose returns nothing, so a failure to write out what is still buffered has to be caught
  // here.
  if (!TIFFFlush(t)) throw Failure("cannot flush " + name);
}

void WriteTiff(const Volume& v, const std::string& name) {
  bench::TiffPtr tif = bench::OpenTiff(name, "w");
  WritePages(tif.get(), v, 0, v.d, true, name);
}

// --- OZR: a header and one TIFF file per slice ------------------------------

void WriteOzr(const Volume& v, const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string file = name.substr(dir.size());
  const std::string base = file.substr(0, file.rfind('.'));
  // The width follows the slice count, not the highest index: 10 slices give two digits, _00 to
  // _09. The mask and the slice names both use it and must agree.
  const int digits = int(std::to_string(v.d).size());

  std::string mask = "^" + base;
  if (v.d != 1) {
    mask += "_";
    for (int i = 0; i < digits; ++i) mask += "[0-9]";
  }
  mask += ".tif";
  std::unique_ptr<FILE, int (*)(FILE*)> header(std::fopen((dir + base + ".ozr").c_str(), "w"), &std::fclose);
  if (!header) throw Failure("cannot create " + name);
  std::fprintf(header.get(), "size:(%u,%u,%u)\n", v.w, v.h, v.d);
  if (v.has_res) std::fprintf(header.get(), "resolution:(%g,%g,%g)\n", v.res[0], v.res[1], v.res[2]);
  std::fprintf(header.get(), "offset:(%g,%g,%g)\ntype:%s\nmask:%s\n\n", v.pos[0], v.pos[1], v.pos[2],
               v.TypeName(), mask.c_str());
  // Pushes the header out before the slices, so that a write failure shows before any slice file
  // is created.
  if (std::fflush(header.get()) != 0) throw Failure("cannot write " + name);

  for (uint32_t z = 0; z < v.d; ++z) {
    char number[16];
    std::snprintf(number, sizeof number, "_%0*u", digits, z);
    const std::string slice = dir + base + (v.d > 1 ? number : "") + ".tif";
    bench::TiffPtr tif = bench::OpenTiff(slice, "w");
    // Geometry is off because the header already holds offset and resolution; the slices carry
    // position 0 and no resolution.
    WritePages(tif.get(), v, z, z + 1, false, slice);
  }
  // release() hands the file over so that it is closed once, and here the result is checked, which
  // the deleter cannot do.
  if (std::fclose(header.release()) != 0) throw Failure("cannot close " + name);
}

// --- ICS ----------------------------------------------------------------------

void Check(Ics_Error e) {
  if (e != IcsErr_Ok) throw Failure(std::string("libics: ") + IcsGetErrorText(e));
}

// The destructor closes the file when an exception unwinds, dropping the error. The normal path
// calls Close() so that the error can be checked.
struct IcsHandle {
  ICS* ics = nullptr;
  ~IcsHandle() {
    if (ics) IcsClose(ics);
  }
  Ics_Error Close() {
    ICS* h = ics;
    // Cleared before closing, so the destructor does not close the handle a second time even when
    // IcsClose fails.
    ics = nullptr;
    return IcsClose(h);
  }
};

// The colour axis is the slowest on disk: three planes.
template <typename C>
void Interleave(const C* planes, C* out, size_t n) {
  // n counts voxels, not bytes. With n = 2, the planes r0 r1 g0 g1 b0 b1 become r0 g0 b0 r1 g1 b1.
  for (size_t i = 0; i < n; ++i) {
    out[3 * i] = planes[i];
    out[3 * i + 1] = planes[n + i];
    out[3 * i + 2] = planes[2 * n + i];
  }
}

// The inverse of Interleave. The two buffers must not overlap, since values would be overwritten
// before they are read.
template <typename C>
void Deinterleave(const C* in, C* planes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    planes[i] = in[3 * i];
    planes[n + i] = in[3 * i + 1];
    planes[2 * n + i] = in[3 * i + 2];
  }
}

Volume ReadIcs(const std::string& name) {
  IcsHandle h;
  Check(IcsOpen(&h.ics, name.c_str(), "r"));
  Ics_DataType dt;
  int ndims = 0;
  size_t dims[ICS_MAXDIM];
  Check(IcsGetLayout(h.ics, &dt, &ndims, dims));
  char order[ICS_STRLEN_TOKEN], label[ICS_STRLEN_TOKEN];
  Check(IcsGetOrder(h.ics, ndims - 1, order, label));
  Volume v;
  // Colour is known only by the label of the last axis. Once that axis is dropped from ndims, the
  // remaining ones are x, y and z in turn.
  if (std::strcmp(order, "RGB") == 0 || std::strcmp(order, "rgb") == 0) {
    v.samples = 3;
    --ndims;
  }
  if (ndims < 1 || ndims > 3) throw Failure("unexpected layout in " + name);
  switch (dt) {
    case Ics_uint8: v.bits = 8; break;
    case Ics_uint16: v.bits = 16; break;
    case Ics_real32: v.bits = 32, v.sample_format = SAMPLEFORMAT_IEEEFP; break;
    default: throw Failure("unexpected data type in " + name);
  }
  uint32_t* extent[3] = {&v.w, &v.h, &v.d};
  // Axes the file lacks count as extent 1, so a two-dimensional image becomes a volume of one
  // slice.
  v.w = v.h = v.d = 1;
  bool units = false;
  for (int i = 0; i < ndims; ++i) {
    double origin, scale;
    char unit[ICS_STRLEN_TOKEN];
    Check(IcsGetPosition(h.ics, i, &origin, &scale, unit));
    *extent[i] = uint32_t(dims[i]);
    v.pos[i] = float(origin);
    // ICS stores the size of a pixel, Volume the pixels per micron: a scale of 0.25 becomes 4. An
    // axis in another unit keeps its default.
    if (std::strcmp(unit, "micrometers") == 0) v.res[i] = float(1.0 / scale), units = true;
  }
  v.has_res = units;
  const size_t bytes = v.Bytes();
  v.data.reset(new unsigned char[bytes]);
  if (!v.Rgb()) {
    Check(IcsGetData(h.ics, v.data.get(), bytes));
  } else {
    std::unique_ptr<unsigned char[]> planes(new unsigned char[bytes]);
    Check(IcsGetData(h.ics, planes.get(), bytes));
    const size_t n = size_t(v.w) * v.h * v.d;
    if (v.bits == 8)
      Interleave(planes.get(), v.data.get(), n);
    else
      Interleave(reinterpret_cast<uint16_t*>(planes.get()), reinterpret_cast<uint16_t*>(v.data.get()), n);
  }
  Check(h.Close());
  return v;
}

void WriteIcs(const Volume& v, const std::string& name) {
  IcsHandle h;
  Check(IcsOpen(&h.ics, name.c_str(), "w2"));
  // Trailing axes of extent 1 are left out: 512 x 512 x 1 is written with two spatial axes, but
  // 512 x 1 x 20 keeps all three.
  int spatial = v.d != 1 ? 3 : v.h != 1 ? 2 : 1;
  size_t dims[ICS_MAXDIM] = {v.w, v.h, v.d};
  const Ics_DataType dt = v.bits == 8 ? Ics_uint8 : v.bits == 16 ? Ics_uint16 : Ics_real32;
  if (v.Rgb()) {
    // The colour axis follows the last spatial one, so an RGB image of one slice has dims 512,
    // 512, 3.
    dims[spatial] = 3;
    Check(IcsSetLayout(h.ics, dt, spatial + 1, dims));
    Check(IcsSetPosition(h.ics, spatial, 0.0, 1.0, "undefined"));
    Check(IcsSetOrder(h.ics, spatial, "RGB", "RGB"));
  } else {
    Check(IcsSetLayout(h.ics, dt, spatial, dims));
  }
  Check(IcsSetSignificantBits(h.ics, v.bits));
  for (int i = 0; i < spatial; ++i)
    Check(IcsSetPosition(h.ics, i, v.pos[i], v.has_res ? 1.0 / double(v.res[i]) : 1.0,
                         v.has_res ? "micrometers" : nullptr));
  Check(IcsSetCompression(h.ics, IcsCompr_gzip, 6));
  Check(IcsAddHistoryString(h.ics, "software", "vizoza"));
  const size_t bytes = v.Bytes();
  // Declared outside the branch because IcsSetData only keeps the pointer; the planes must live
  // until Close() writes them.
  std::unique_ptr<unsigned char[]> planes;
  const void* src = v.data.get();
  if (v.Rgb()) {
    planes.reset(new unsigned char[bytes]);
    const size_t n = size_t(v.w) * v.h * v.d;
    if (v.bits == 8)
      Deinterleave(v.data.get(), planes.get(), n);
    else
      Deinterleave(reinterpret_cast<const uint16_t*>(v.data.get()), reinterpret_cast<uint16_t*>(planes.get()), n);
    src = planes.get();
  }
  Check(IcsSetData(h.ics, src, bytes));
  Check(h.Close());  // writes header and data
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " INPUT.tif|INPUT.ics OUTPUT.tif|OUTPUT.ics|OUTPUT.ozr\n";
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  try {
    // Must precede the first open: libtiff calls the extender as it sets up a directory, and
    // without it the z tags are not known by these types.
    bench::RegisterZTags();
    const std::string ie = Extension(in), oe = Extension(out);
    Volume v;
    if (ie == "tif") v = ReadTiff(in);
    else if (ie == "ics") v = ReadIcs(in);
    else throw Failure("unknown input format " + in);
    // The input is complete in memory before an output is opened, so a failed read leaves no
    // output file behind.
    if (oe == "tif") WriteTiff(v, out);
    else if (oe == "ics") WriteIcs(v, out);
    else if (oe == "ozr") WriteOzr(v, out);
    else throw Failure("unknown output format " + out);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
