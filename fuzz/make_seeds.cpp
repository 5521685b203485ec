// Writes the seed corpora of the fuzz targets into one folder per target,
// from the test fixtures' writers (libtiff and libics called directly) and
// from the library's own writers. Nothing is downloaded.
//
//   make_seeds OUTDIR    creates OUTDIR/tiff_reader, OUTDIR/ics_reader, ...
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/basic.h"
#include "io/imgfiles.h"
#include "io/ozrio.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tiff_fixtures.h"
#if __has_include("io/imgOZR.h")
#include "io/imgOZR.h"
// Without this header ConfigSeeds still writes its hand-made texts and leaves out only the headers
// that the library writes.
#define HAVE_OZR 1
#endif

namespace {

using ozr_test::IcsFixture;
using ozr_test::TiffPage;

// Set once by main before any seeds are written. Temporary files go directly into this folder, not
// into a target's folder, so they are not taken for seeds.
std::string out_dir;

// Creates one level only, so out_dir must exist first. The result of mkdir is not checked, which
// lets a second run reuse the folders of the first.
std::string Dir(const std::string& target) {
  const std::string d = out_dir + "/" + target;
  ::mkdir(d.c_str(), 0755);
  return d;
}

// Binary mode keeps every byte as it is, which the compressed data and the "\r\n" texts need. A
// file that does not open ends the run through the handler in main.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The same bytes on every run: 3, 10, 17 and so on, wrapping from 255 (i = 36) to 6 (i = 37). As 7
// is odd, 256 bytes in a row hold each byte value once.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Stored bytes for a page of the fixture writer: a ramp of the right length.
TiffPage WithData(TiffPage p) {
  // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes, 7 pixels of 4
  // bits take 4.
  const size_t row = (size_t(p.width) * p.samples * p.bits + 7) / 8;
  const size_t planes = p.planar && *p.planar == PLANARCONFIG_SEPARATE ? p.samples : 1;
  // Separate planes lie one after another, each with one sample per pixel. For 7 x 5 RGB at 8 bits
  // that is 7 * 5 * 3 = 105 bytes. Nothing is rounded up here, so width * bits must be a multiple
  // of 8.
  if (p.planar && *p.planar == PLANARCONFIG_SEPARATE)
    p.data = Ramp(size_t(p.width) * p.bits / 8 * p.height * planes);
  else
    p.data = Ramp(row * p.height);
  return p;
}

void TiffSeeds() {
  const std::string dir = Dir("tiff_reader");
  int n = 0;
  // Files are numbered in the order of the calls, so a new page in the middle renames the seeds
  // after it.
  auto add = [&](const std::vector<TiffPage>& pages, bool big = false) {
    ozr_test::WriteTiff(dir + "/fixture" + std::to_string(n++) + ".tif", pages, big);
  };
  // The template for the pages below. WithData works on a copy, so gray and its variants stay
  // without pixels and each variant gets data of its own length.
  TiffPage gray;
  gray.width = 7;
  gray.height = 5;
  add({WithData(gray)});
  TiffPage g16 = gray;
  g16.bits = 16;
  add({WithData(g16)});
  TiffPage rgb = gray;
  rgb.samples = 3;
  rgb.photometric = uint16_t(PHOTOMETRIC_RGB);
  add({WithData(rgb)});
  TiffPage rgb16 = rgb;
  rgb16.bits = 16;
  add({WithData(rgb16)});
  TiffPage fl = gray;
  fl.bits = 32;
  fl.sample_format = uint16_t(SAMPLEFORMAT_IEEEFP);
  add({WithData(fl)});
  TiffPage bin = gray;
  bin.width = 10;
  bin.bits = 1;
  add({WithData(bin)});
  TiffPage white = gray;
  white.photometric = uint16_t(PHOTOMETRIC_MINISWHITE);
  add({WithData(white)});
  // Orientation 1 is the TIFF default. 2 to 4 mirror or turn the image, and 5 also swaps rows and
  // columns.
  for (uint16_t o : {2, 3, 4, 5}) {
    TiffPage oriented = gray;
    oriented.orientation = o;
    add({WithData(oriented)});
  }
  TiffPage pal = gray;
  pal.photometric = uint16_t(PHOTOMETRIC_PALETTE);
  pal.colormap.resize(3 * 256);
  // A palette holds all reds, then all greens, then all blues. The cast wraps: entry 255 is 65535
  // and entry 256 is 65792 - 65536 = 256, so the three ramps differ slightly.
  for (size_t i = 0; i < pal.colormap.size(); ++i) pal.colormap[i] = uint16_t(i * 257);
  add({WithData(pal)});
  TiffPage pal4 = pal;
  pal4.bits = 4;
  // 4-bit pixels index 16 colours, so the map shrinks to 48 entries. These are the first 48 of the
  // larger one, 0 to 12079.
  pal4.colormap.resize(3 * 16);
  add({WithData(pal4)});
  TiffPage geo = gray;
  // A centimetre is 10000 microns, so 20000 pixels per centimetre are 2 per micron, the x and y
  // resolution that LibraryWrite sets too.
  geo.res_unit = uint16_t(RESUNIT_CENTIMETER);
  geo.xres = 20000.f;
  geo.yres = 20000.f;
  geo.zres = 5000.f;
  geo.xpos = 1.5f;
  geo.ypos = 2.5f;
  geo.zpos = 3.5f;
  add(ozr_test::Pages(WithData(geo), 3));
  TiffPage lzw = gray;
  lzw.compression = COMPRESSION_LZW;
  // Two rows per strip do not divide the height of 5, so the last strip holds a single row.
  lzw.rows_per_strip = 2;
  add(ozr_test::Pages(WithData(lzw), 2));
  TiffPage packbits = g16;
  packbits.compression = COMPRESSION_PACKBITS;
  add({WithData(packbits)});
  TiffPage deflate = rgb;
  deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  add({WithData(deflate)});
  // Fax compression codes only black and white pixels, so this starts from the 1-bit page.
  TiffPage g4 = bin;
  g4.compression = COMPRESSION_CCITTFAX4;
  add({WithData(g4)});
  // One-row Deflate strips are the ones libtiff decodes whole.
  TiffPage deflate_rows = gray;
  deflate_rows.compression = COMPRESSION_ADOBE_DEFLATE;
  deflate_rows.rows_per_strip = 1;
  add({WithData(deflate_rows)});
  // The other codecs this libtiff may have; each is a decoder of its own.
  for (uint16_t codec : {COMPRESSION_ZSTD, COMPRESSION_LZMA, COMPRESSION_JPEG, COMPRESSION_WEBP}) {
    // A codec missing from this libtiff is skipped before add is called, so it leaves no gap in
    // the numbers, but later files are numbered differently from build to build.
    if (!TIFFIsCODECConfigured(codec)) continue;
    // libtiff's WebP codec wants three or four 8-bit samples per pixel, so the grey page will not
    // do.
    TiffPage coded = codec == COMPRESSION_WEBP ? rgb : gray;
    coded.compression = codec;
    // JPEG works in blocks of 8 x 8 pixels and libtiff wants strips of a multiple of 8 rows; 16
    // rows in strips of 8 give two full strips.
    if (codec == COMPRESSION_JPEG) {
      coded.width = 16;
      coded.height = 16;
      coded.rows_per_strip = 8;
    }
    add({WithData(coded)});
  }
  TiffPage strips = gray;
  strips.rows_per_strip = 1;
  add({WithData(strips)});
  TiffPage planar = rgb;
  planar.planar = uint16_t(PLANARCONFIG_SEPARATE);
  add({WithData(planar)});
  TiffPage tiled = gray;
  // TIFF tile sides must be multiples of 16, so this page is exactly one tile. It skips WithData,
  // which lays out rows and not tiles.
  tiled.width = 16;
  tiled.height = 16;
  tiled.tile = 16;
  add({tiled});
  TiffPage extra = gray;
  extra.samples = 2;
  extra.extra_samples = {EXTRASAMPLE_UNASSALPHA};
  add({WithData(extra)});
  TiffPage fill = gray;
  fill.fill_order = uint16_t(FILLORDER_LSB2MSB);
  add({WithData(fill)});
  // Two pages of one file that disagree in width, 7 against 8.
  TiffPage other = gray;
  other.width = 8;
  add({WithData(gray), WithData(other)});
  add({WithData(gray)}, true);
}

// T and `type` must name the same voxel type: T sizes the buffer and selects how the data is
// passed on, while `type` is what the writer is told.
template <typename T>
void LibraryWrite(const std::string& path, ozr::FileFormat format, ozr::ImgVoxelType type,
                  const ozr::Vector3d<size_t>& size, bool compression, bool geometry) {
  const size_t n = size.x * size.y * size.z;
  std::vector<uint8_t> bytes = Ramp(n * sizeof(T));
  // A bool may only hold 0 or 1, and the buffer is handed on as bools below, so just the lowest
  // bit of each ramp byte is kept.
  if (type == ozr::BINARY)
    for (uint8_t& b : bytes) b &= 1;
  if (type == ozr::FLOAT)  // finite values
    for (size_t i = 0; i < n; ++i) reinterpret_cast<float*>(bytes.data())[i] = float(i) * 0.5f;
  // The size, voxel type, compression and geometry are set before SaveImageInfo, and the voxels
  // come last. The handle goes out of scope on return, before a caller reads the file back.
  ozr::WriterHandle w(ozr::CreateWriter(path.c_str(), format, size, nullptr));
  w->SetDim(size);
  w->SetVoxelType(type);
  w->SetCompression(compression);
  if (geometry) {
    w->SetOffset(ozr::Vector3d<float>(1.0f, 2.0f, 3.0f));
    w->SetResolution(ozr::Vector3d<float>(2.0f, 2.0f, 0.5f));
  }
  w->SaveImageInfo();
  w->SaveImageData(reinterpret_cast<const T*>(bytes.data()));
}

// The library's own files of every voxel type a format takes.
void LibrarySeeds(const std::string& dir, const std::string& ext, ozr::FileFormat format, bool all) {
  int n = 0;
  const ozr::Vector3d<size_t> sizes[] = {ozr::Vector3d<size_t>(6, 4, 1), ozr::Vector3d<size_t>(5, 3, 3)};
  for (const auto& size : sizes)
    for (bool compression : {false, true}) {
      // Each call takes the next number, so name() must be called exactly once per file. Two
      // sizes, two compression settings and 8 types give library0 to library31, or 24 files when
      // `all` is false.
      auto name = [&]() { return dir + "/library" + std::to_string(n++) + ext; };
      // Tying geometry to compression covers files with and without both, at half the number of
      // seeds.
      const bool geometry = compression;
      LibraryWrite<bool>(name(), format, ozr::BINARY, size, compression, geometry);
      LibraryWrite<unsigned char>(name(), format, ozr::GRAY8, size, compression, geometry);
      LibraryWrite<unsigned short>(name(), format, ozr::GRAY16, size, compression, geometry);
      LibraryWrite<ozr::RGB_generic<unsigned char> >(name(), format, ozr::RGB, size, compression, geometry);
      LibraryWrite<ozr::RGB_generic<unsigned short> >(name(), format, ozr::RGB16, size, compression, geometry);
      LibraryWrite<float>(name(), format, ozr::FLOAT, size, compression, geometry);
      if (all) {
        LibraryWrite<double>(name(), format, ozr::DOUBLE, size, compression, geometry);
        LibraryWrite<std::complex<float> >(name(), format, ozr::COMPLEX_FLOAT, size, compression, geometry);
      }
    }
}

std::vector<IcsFixture> IcsFixtures() {
  std::vector<IcsFixture> out;
  IcsFixture g8;
  g8.dims = {6, 4};
  out.push_back(g8);
  IcsFixture g16 = g8;
  g16.data_type = Ics_uint16;
  g16.dims = {5, 3, 2};
  // Each axis has another unit, so that one file takes the reader through several length
  // conversions.
  g16.positions = {{0, 1.5, 0.5, "micrometers"}, {1, 0, 0.002, "mm"}, {2, -3, 2, "nm"}};
  out.push_back(g16);
  IcsFixture rgb = g8;
  rgb.dims = {4, 3, 3};
  rgb.order = {"x", "y", "rgb"};
  out.push_back(rgb);
  IcsFixture rgb16 = rgb;
  rgb16.data_type = Ics_uint16;
  rgb16.dims = {3, 2, 2, 3};
  // Colour is the last dimension, of extent 3, as in the fixture before, but the label is in
  // capitals and a z axis stands in front of it.
  rgb16.order = {"x", "y", "z", "RGB"};
  out.push_back(rgb16);
  IcsFixture bin = g8;
  bin.significant_bits = 1;
  // 6 x 4 voxels of one byte, all 1, to agree with the single significant bit.
  bin.data = std::vector<unsigned char>(24, 1);
  out.push_back(bin);
  IcsFixture fl = g8;
  fl.data_type = Ics_real32;
  fl.data = std::vector<unsigned char>(6 * 4 * 4, 0);
  out.push_back(fl);
  IcsFixture db = fl;
  db.data_type = Ics_real64;
  db.data = std::vector<unsigned char>(6 * 4 * 8, 0);
  out.push_back(db);
  IcsFixture cx = fl;
  cx.data_type = Ics_complex32;
  // A complex voxel is two 4-byte floats, hence 8 bytes each. The data copied from fl is half as
  // long and has to be replaced.
  cx.data = std::vector<unsigned char>(6 * 4 * 8, 0);
  out.push_back(cx);
  IcsFixture s32 = g8;
  s32.data_type = Ics_sint32;
  out.push_back(s32);
  IcsFixture zipped = g16;
  zipped.gzip = true;
  out.push_back(zipped);
  IcsFixture line = g8;
  // A single dimension, so the file has no y axis at all.
  line.dims = {9};
  out.push_back(line);
  return out;
}

// Version 1 pairs whose data the target lays out otherwise: the ".ids.gz"
// fallback beside an "uncompressed" header, and gzip data of several
// members, given whole or cut by the target. A version 2 file of several
// members too.
void IcsDataLayoutSeeds(const std::string& v1, const std::string& v2) {
  IcsFixture f;
  f.data_type = Ics_uint16;
  f.dims = {5, 3, 2};
  f.version = 1;
  const std::string tmp = out_dir + "/v1-layout";
  int n = 0;
  // The ics_v1_reader target looks for its markers with a line feed in front. That line feed is
  // the one that ends the header, so the markers passed here start without it.
  auto put = [&](const std::string& header, const std::string& marker, const std::string& data) {
    Put(v1 + "/layout" + std::to_string(n++), header + marker + data);
  };
  // Both header kinds get the same layouts. Of the layout bytes below, 0x5a means 2 + 2 = 4
  // members with a shift of 6: the 60 data bytes are cut at 21, 36 and 51, and bit 6 adds an empty
  // member.
  for (bool gzip : {false, true}) {
    f.gzip = gzip;
    ozr_test::WriteIcs(tmp + ".ics", f);
    const std::string header = Slurp(tmp + ".ics");
    const std::vector<unsigned char> bytes = f.Bytes();
    const std::string image(bytes.begin(), bytes.end());
    // With two bytes per voxel, a cut after 17 bytes falls inside the ninth voxel, so a reader has
    // to join the members to get it whole.
    const std::string halves =
        ozr_test::GzipMember(image.substr(0, 17)) + ozr_test::GzipMember(image.substr(17));
    put(header, "--ids.gz--\n", ozr_test::GzipMember(image));
    put(header, "--ids.gz--\n", halves);
    // The ".ids" file is read as the header says, so this compressed data goes only with the gzip
    // header.
    if (gzip) put(header, "--ids--\n", halves + ozr_test::GzipMember(""));
    // Layout bytes: three members, shifted cuts with an empty last member,
    // and either as ".ids.gz".
    for (unsigned char layout : {0x01, 0x5a, 0x82, 0xc7})
      put(header, "--ids-members--\n", std::string(1, char(layout)) + image);
    std::remove((tmp + ".ics").c_str());
    std::remove((tmp + ".ids").c_str());
  }
  f.version = 2;
  f.gzip = true;
  ozr_test::WriteIcs(tmp + ".ics", f);
  const std::string whole = Slurp(tmp + ".ics");
  const std::vector<unsigned char> bytes = f.Bytes();
  const std::string image(bytes.begin(), bytes.end());
  // The data starts right after the "end" line, whose pattern is 6 characters long. The header,
  // which announces gzip, is kept, and the single compressed block is replaced by two members cut
  // inside a voxel and an empty one.
  const size_t data = whole.find("\nend\t\n") + 6;
  Put(v2 + "/members", whole.substr(0, data) + ozr_test::GzipMember(image.substr(0, 31)) +
                           ozr_test::GzipMember(image.substr(31)) + ozr_test::GzipMember(""));
  std::remove((tmp + ".ics").c_str());
}

void IcsSeeds() {
  const std::string v2 = Dir("ics_reader");
  const std::string v1 = Dir("ics_v1_reader");
  int n = 0;
  // Each fixture is taken as a copy, because its version is changed for the two files written from
  // it.
  for (IcsFixture f : IcsFixtures()) {
    const std::string tag = std::to_string(n++);
    f.version = 2;
    ozr_test::WriteIcs(v2 + "/fixture" + tag + ".ics", f);
    // Version 1: header and data as one seed, joined by the marker line.
    const std::string tmp = out_dir + "/v1-" + tag;
    f.version = 1;
    ozr_test::WriteIcs(tmp + ".ics", f);
    Put(v1 + "/fixture" + tag, Slurp(tmp + ".ics") + "--ids--\n" + Slurp(tmp + ".ids"));
    std::remove((tmp + ".ics").c_str());
    std::remove((tmp + ".ids").c_str());
  }
  IcsDataLayoutSeeds(v1, v2);
  LibrarySeeds(v2, ".ics", ozr::IMG_ICS, true);
  // Version 1 gives two files per image but a fuzz target takes one input, so the pairs are
  // written aside and then joined.
  const std::string tmp_dir = out_dir + "/v1-library";
  ::mkdir(tmp_dir.c_str(), 0755);
  LibrarySeeds(tmp_dir, ".ics", ozr::IMG_ICS_V1, true);
  // 32 is the number of files LibrarySeeds writes with `all` set, 2 * 2 * 8. More voxel types or
  // sizes there need a higher limit here; numbers without a file are skipped.
  for (int i = 0; i < 32; ++i) {
    const std::string base = tmp_dir + "/library" + std::to_string(i);
    std::ifstream probe(base + ".ics");
    if (!probe) continue;
    Put(v1 + "/library" + std::to_string(i), Slurp(base + ".ics") + "--ids--\n" + Slurp(base + ".ids"));
  }
  std::system(("rm -rf '" + tmp_dir + "'").c_str());
}

void VectorSeeds() {
  const std::string dir = Dir("vector_text");
  // Besides plain vectors these hold the limits of 64-bit unsigned and 32-bit signed integers,
  // values that only floating point types can take, white space in odd places and unbalanced
  // brackets.
  const char* texts[] = {"(1,2,3)",   "(0.25,10,1e5)", " (1,-2,3)", "(18446744073709551615,0,1)",
                         "(-2147483648,2147483647,0)", "(1,2,3", "(nan,inf,-0)", "(1 ,2,3)",
                         "(\t1,\n2,3)", "((1,2,3)"};
  int n = 0;
  for (const char* t : texts) Put(dir + "/seed" + std::to_string(n++), t);
}

void ConfigSeeds() {
  const std::string dir = Dir("ozr_config");
  // Two complete headers, then the edge cases of the line format: spaces around keys, "\r\n" line
  // ends, a second separator in a value, a line without one, empty keys, a repeated key and a
  // vector of two components.
  const char* texts[] = {
      "size:(256,256,10)\nresolution:(10,10,2.5)\noffset:(0,0,0)\ntype:GRAY8\nmask:^vol_[0-9][0-9].tif\n\n",
      "size:(4,3,1)\noffset:(0,0,0)\ntype:float\nmask:^one.tif\n\n",
      "  size :  (1,2,3)  \r\na:b:c\r\nnovalue\r\n:\r\n\r\n",
      "\n:x\n",
      "type:GRAY8\ntype:RGB\nsize:(1,2)\n",
  };
  int n = 0;
  for (const char* t : texts) Put(dir + "/seed" + std::to_string(n++), t);
#ifdef HAVE_OZR
  // Headers that the library's own OZR writer writes.
  const std::string tmp = out_dir + "/ozr-library";
  ::mkdir(tmp.c_str(), 0755);
  LibraryWrite<unsigned char>(tmp + "/vol.ozr", ozr::IMG_OZR, ozr::GRAY8, ozr::Vector3d<size_t>(4, 3, 12),
                              true, true);
  LibraryWrite<unsigned short>(tmp + "/one.ozr", ozr::IMG_OZR, ozr::GRAY16, ozr::Vector3d<size_t>(4, 3, 1),
                               false, false);
  // Only the header file becomes a seed; whatever else the writer put into the folder is deleted
  // with it.
  Put(dir + "/library0", Slurp(tmp + "/vol.ozr"));
  Put(dir + "/library1", Slurp(tmp + "/one.ozr"));
  std::system(("rm -rf '" + tmp + "'").c_str());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTDIR\n";
    return 2;
  }
  out_dir = argv[1];
  ::mkdir(out_dir.c_str(), 0755);
  try {
    // Silences warnings only; libtiff's errors are still printed.
    TIFFSetWarningHandler(nullptr);
    TiffSeeds();
    LibrarySeeds(Dir("tiff_reader"), ".tif", ozr::IMG_TIFF, false);
    IcsSeeds();
    VectorSeeds();
    ConfigSeeds();
  } catch (const ozr::LibException& e) {
    // Library errors carry their text in `message`, those thrown by Slurp and Put in what().
    // Either ends the run with 1, and seeds already written stay.
    std::cerr << "make_seeds: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "make_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
