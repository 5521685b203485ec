// Gzip data of ICS files, version 1 and 2, and a version 1 header whose
// data file is only there compressed (".ids.gz", read as gzip whatever the
// header says): the reader inflates them itself, one member or several one
// after another, and refuses data that are damaged, cut short, longer or
// shorter than the image, followed by other bytes, or whose CRC-32 or
// length is wrong; intact data read the same as libics reads them, whole,
// by region and by channel, in any byte order, and so do plain data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSReader;
using ozr::Vector3d;
using ozr_test::IcsFixture;
using ozr_test::ThrownMessage;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::WriteFileBytes;
using VoxelVOI = ozr::VOI<ozr::T_pair<int, unsigned long> >;

// How a test reads a file: all of it, the box below, or channel 0 (the
// whole 3D image as one block).
enum class Mode { kWhole, kRegion, kChannel };
const Mode kModes[] = {Mode::kWhole, Mode::kRegion, Mode::kChannel};
const char* Name(Mode m) { return m == Mode::kWhole ? "whole" : m == Mode::kRegion ? "region" : "channel"; }

const VoxelVOI kBox(Vector3d<int>(1, 2, 1), Vector3d<unsigned long>(5, 3, 2));

template <typename T>
std::vector<T> Read(const std::string& name, Mode mode) {
  ICSReader r(name.c_str(), mode == Mode::kRegion ? &kBox : nullptr);
  r.ChooseChannel(mode == Mode::kChannel ? 0 : -1);
  r.LoadImageInfo();
  r.ChooseChannel(mode == Mode::kChannel ? 0 : -1);
  const Vector3d<size_t> s = mode == Mode::kRegion ? kBox.size : r.GetDim();
  std::vector<T> v(s.x * s.y * s.z);
  r.LoadImageData(v.data());
  return v;
}

// The voxels of `all` (extents `dims`) that kBox covers, or all of them.
template <typename T>
std::vector<T> Expected(const std::vector<T>& all, const std::vector<size_t>& dims, Mode mode) {
  if (mode != Mode::kRegion) return all;
  std::vector<T> out;
  for (size_t z = 1; z < 3; ++z)
    for (size_t y = 2; y < 5; ++y)
      for (size_t x = 1; x < 6; ++x) out.push_back(all[(z * dims[1] + y) * dims[0] + x]);
  return out;
}

std::vector<unsigned short> AsShorts(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned short> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// One gzip member of `data`, as zlib makes it, with `extra` as its
// header's extra field.
std::string Gzip(const std::string& data, const std::string& extra = "") {
  return ozr_test::GzipMember(data, extra);
}

// The pieces of `data` between the cuts (ascending; a repeated cut makes an
// empty member), each a member of its own, one after another.
std::string Members(const std::string& data, const std::vector<size_t>& cuts, const std::string& extra = "") {
  std::string out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out += Gzip(data.substr(from, cut - from), extra);
    from = cut;
  }
  return out + Gzip(data.substr(from), extra);
}

// The block bgzip ends every file with: an empty member whose extra field
// says so.
const std::string kBgzipEnd("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0\x42\x43\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);
// The extra subfield bgzip puts in each member (its block size, here left 0).
const std::string kBgzipField("\x42\x43\x02\0\0\0", 6);

// Where the gzip data are: after a version 2 header, in a version 1 data
// file, or in a version 1 ".ids.gz" beside a header that says
// "uncompressed" (no ".ids" there).
enum class Layout { kV1, kV2, kV1Fallback };
const Layout kLayouts[] = {Layout::kV1, Layout::kV2, Layout::kV1Fallback};
const char* Name(Layout l) { return l == Layout::kV1 ? "v1" : l == Layout::kV2 ? "v2" : "v1 .ids.gz"; }

// A GRAY16 file of 8 x 6 x 4 written through libics with gzip data; `random`
// fills it with noise that barely compresses (several reads of input).
struct GzipFile {
  std::string header;  // the .ics file
  std::string data;    // the file with the gzip data: .ids, .ids.gz or the header
  size_t start;        // where the gzip data begin in `data`
  std::vector<size_t> dims;
  std::vector<unsigned char> bytes;
};

GzipFile MakeFile(const TempDir& dir, Layout layout, bool random = false) {
  GzipFile g;
  g.header = dir.file("g.ics");
  g.data = layout == Layout::kV2 ? g.header : dir.file(layout == Layout::kV1 ? "g.ids" : "g.ids.gz");
  IcsFixture f;
  f.data_type = Ics_uint16;
  f.dims = random ? std::vector<size_t>{64, 64, 64} : std::vector<size_t>{8, 6, 4};
  f.version = layout == Layout::kV2 ? 2 : 1;
  f.gzip = layout != Layout::kV1Fallback;
  if (random) {
    std::mt19937 gen(7);
    f.data.resize(f.DataBytes());
    for (unsigned char& b : f.data) b = static_cast<unsigned char>(gen());
  }
  ozr_test::WriteIcs(g.header, f);
  g.dims = f.dims;
  g.bytes = f.Bytes();
  if (layout == Layout::kV1Fallback) {
    WriteFileBytes(g.data, Gzip(std::string(g.bytes.begin(), g.bytes.end())));
    EXPECT_EQ(0, ::unlink(dir.file("g.ids").c_str()));
  }
  const std::string contents = ReadFileBytes(g.data);
  g.start = layout == Layout::kV2 ? contents.find("\nend\t\n") + 6 : 0;
  return g;
}

// The file with its gzip data replaced by `gzip`.
void ReplaceData(const GzipFile& g, const std::string& gzip) {
  WriteFileBytes(g.data, ReadFileBytes(g.data).substr(0, g.start) + gzip);
}

TEST(IcsGzipIntact, ReadsAsWrittenInEveryMode) {
  for (Layout layout : kLayouts)
    for (bool random : {false, true}) {
      TempDir dir;
      const GzipFile g = MakeFile(dir, layout, random);
      const std::vector<unsigned short> all = AsShorts(g.bytes);
      for (Mode mode : kModes)
        EXPECT_EQ(Expected(all, g.dims, mode), Read<unsigned short>(g.header, mode))
            << Name(layout) << (random ? " noise " : " ") << Name(mode);
    }
}

// The fallback's data are bounded as gzip: compressed, they are shorter
// than the image, which an "uncompressed" header alone would refuse.
TEST(IcsGzipIntact, FallbackShorterThanTheImageIsRead) {
  TempDir dir;
  const GzipFile g = MakeFile(dir, Layout::kV1Fallback);
  ASSERT_LT(ReadFileBytes(g.data).size(), g.bytes.size());
  EXPECT_EQ(AsShorts(g.bytes), Read<unsigned short>(g.header, Mode::kWhole));
}

// Gzip data as several members one after another (cat a.gz b.gz, bgzip):
// together they are the image.
struct MembersCase {
  const char* what;
  std::vector<size_t> cuts;  // into the image's 384 bytes
  bool bgzip = false;        // bgzip's extra field in each member and its end block
};

void PrintTo(const MembersCase& c, std::ostream* os) { *os << c.what; }

class IcsGzipMembers : public ::testing::TestWithParam<MembersCase> {};

TEST_P(IcsGzipMembers, TogetherTheyAreTheImage) {
  const MembersCase& c = GetParam();
  for (Layout layout : kLayouts) {
    TempDir dir;
    const GzipFile g = MakeFile(dir, layout);
    const std::string image(g.bytes.begin(), g.bytes.end());
    ReplaceData(g, c.bgzip ? Members(image, c.cuts, kBgzipField) + kBgzipEnd : Members(image, c.cuts));
    const std::vector<unsigned short> all = AsShorts(g.bytes);
    for (Mode mode : kModes)
      EXPECT_EQ(Expected(all, g.dims, mode), Read<unsigned short>(g.header, mode)) << Name(layout) << " " << Name(mode);
  }
}

std::vector<size_t> EveryRow() {
  std::vector<size_t> cuts;
  for (size_t at = 16; at < 384; at += 16) cuts.push_back(at);
  return cuts;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IcsGzipMembers,
    ::testing::Values(MembersCase{"two_halves", {192}}, MembersCase{"first_byte_alone", {1}},
                      MembersCase{"last_byte_alone", {383}}, MembersCase{"inside_elements", {7, 101, 283}},
                      MembersCase{"every_row", EveryRow()}, MembersCase{"empty_first", {0}},
                      MembersCase{"empty_between", {100, 100}}, MembersCase{"empty_last", {384}},
                      MembersCase{"bgzip_blocks", {128, 256}, true}, MembersCase{"bgzip_one_block", {}, true}),
    [](const ::testing::TestParamInfo<MembersCase>& info) { return std::string(info.param.what); });

// Members of noise longer than a read of input each, cut where reads end
// in the middle of them.
TEST(IcsGzipMembersLarge, BoundariesAcrossReadsOfInput) {
  for (Layout layout : kLayouts) {
    TempDir dir;
    const GzipFile g = MakeFile(dir, layout, true);
    const std::string image(g.bytes.begin(), g.bytes.end());
    ReplaceData(g, Members(image, {100003, 300007, 300008}));
    const std::vector<unsigned short> all = AsShorts(g.bytes);
    for (Mode mode : kModes)
      EXPECT_EQ(Expected(all, g.dims, mode), Read<unsigned short>(g.header, mode)) << Name(layout) << " " << Name(mode);
  }
}

// Colour planes (a fourth axis of three) come through the gzip path as
// libics gives them from plain data, whole and by region.
TEST(IcsGzipIntact, ColourPlanesAsFromPlainData) {
  TempDir dir;
  for (bool gzip : {false, true}) {
    IcsFixture f;
    f.data_type = Ics_uint8;
    f.dims = {8, 6, 4, 3};
    f.order = {"", "", "", "RGB"};
    f.gzip = gzip;
    ozr_test::WriteIcs(dir.file(gzip ? "z.ics" : "p.ics"), f);
  }
  for (Mode mode : {Mode::kWhole, Mode::kRegion}) {
    const auto plain = Read<ozr::RGB_generic<unsigned char> >(dir.file("p.ics"), mode);
    const auto packed = Read<ozr::RGB_generic<unsigned char> >(dir.file("z.ics"), mode);
    ASSERT_EQ(plain.size(), packed.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(plain[i].red, packed[i].red) << Name(mode) << " " << i;
      EXPECT_EQ(plain[i].green, packed[i].green) << Name(mode) << " " << i;
      EXPECT_EQ(plain[i].blue, packed[i].blue) << Name(mode) << " " << i;
    }
  }
}

// Damage done to the data file of a good one, and the words its message holds.
struct Damage {
  const char* what;
  std::function<std::string(const std::string& member, const std::string& data)> make;
  const char* says;
};

std::string Flip(std::string s, size_t at, unsigned char mask) {
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

std::vector<Damage> Damages() {
  return {
      {"byte_in_stream_flipped",
       [](const std::string& m, const std::string&) { return Flip(m, m.size() / 2, 0x10); }, "are damaged"},
      {"crc_wrong", [](const std::string& m, const std::string&) { return Flip(m, m.size() - 8, 0x01); },
       "are damaged (incorrect data check)"},
      {"length_wrong", [](const std::string& m, const std::string&) { return Flip(m, m.size() - 4, 0x01); },
       "are damaged (incorrect length check)"},
      {"trailer_cut", [](const std::string& m, const std::string&) { return m.substr(0, m.size() - 3); },
       "end before the image does"},
      {"stream_cut", [](const std::string& m, const std::string&) { return m.substr(0, m.size() / 2); },
       "end before the image does"},
      {"bytes_follow", [](const std::string& m, const std::string&) { return m + std::string(1, '\0'); },
       "goes on after the end of its compressed data"},
      {"second_image_follows", [](const std::string& m, const std::string& d) { return m + Gzip(d); },
       "hold more than the image"},
      {"one_byte_of_a_member_follows", [](const std::string& m, const std::string&) { return m + "\x1f"; },
       "goes on after the end of its compressed data"},
      {"empty_member_follows_damaged",
       [](const std::string& m, const std::string&) { return m + Flip(Gzip(""), Gzip("").size() - 8, 0x01); },
       "are damaged (incorrect data check)"},
      {"empty_member_follows_cut", [](const std::string& m, const std::string&) { return m + Gzip("").substr(0, 12); },
       "end before the image does"},
      // Several members, which together are not the image or not intact.
      {"members_hold_less",
       [](const std::string&, const std::string& d) { return Gzip(d.substr(0, 100)) + Gzip(d.substr(100, 282)); },
       "end before the image does"},
      {"members_hold_more",
       [](const std::string&, const std::string& d) { return Gzip(d.substr(0, 100)) + Gzip(d.substr(100) + "xy"); },
       "hold more than the image"},
      {"second_member_crc_wrong",
       [](const std::string&, const std::string& d) {
         const std::string second = Gzip(d.substr(100));
         return Gzip(d.substr(0, 100)) + Flip(second, second.size() - 8, 0x01);
       },
       "are damaged (incorrect data check)"},
      {"second_member_length_wrong",
       [](const std::string&, const std::string& d) {
         const std::string second = Gzip(d.substr(100));
         return Gzip(d.substr(0, 100)) + Flip(second, second.size() - 4, 0x01);
       },
       "are damaged (incorrect length check)"},
      {"second_member_cut",
       [](const std::string&, const std::string& d) {
         const std::string second = Gzip(d.substr(100));
         return Gzip(d.substr(0, 100)) + second.substr(0, second.size() / 2);
       },
       "end before the image does"},
      {"bytes_between_members",
       [](const std::string&, const std::string& d) { return Gzip(d.substr(0, 100)) + '\0' + Gzip(d.substr(100)); },
       "are damaged (incorrect header check)"},
      {"bytes_after_the_last_member",
       [](const std::string&, const std::string& d) { return Members(d, {100}) + std::string(1, '\0'); },
       "goes on after the end of its compressed data"},
      // Members whose trailers match their contents, which are not the image.
      {"member_longer", [](const std::string&, const std::string& d) { return Gzip(d + "xy"); },
       "hold more than the image"},
      {"member_shorter", [](const std::string&, const std::string& d) { return Gzip(d.substr(2)); },
       "end before the image does"},
      {"not_gzip", [](const std::string& m, const std::string&) { return Flip(m, 0, 0xff); }, "are damaged"},
  };
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class IcsGzipDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(IcsGzipDamaged, RefusedInEveryMode) {
  for (Layout layout : kLayouts) {
    TempDir dir;
    const GzipFile g = MakeFile(dir, layout);
    const std::string member = ReadFileBytes(g.data).substr(g.start);
    const std::string image(g.bytes.begin(), g.bytes.end());
    ReplaceData(g, GetParam().make(member, image));
    for (Mode mode : kModes) {
      const std::string m = ThrownMessage([&] { Read<unsigned short>(g.header, mode); });
      EXPECT_EQ(0u, m.find("ICSReader: ")) << m;
      EXPECT_NE(std::string::npos, m.find("'" + g.data + "'")) << m;
      EXPECT_NE(std::string::npos, m.find(GetParam().says)) << Name(layout) << " " << Name(mode) << ": " << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IcsGzipDamaged, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.what);
                         });

// Headers written by hand: the same elements stored in another byte order,
// plain and gzip, must come out as libics reads the plain file.
std::string Header(const std::string& format, int bits, const std::string& order,
                   const std::string& compression) {
  const int significant = format == "complex" ? bits / 2 : bits;
  return "\t\nics_version\t2.0\nfilename\th\nlayout\tparameters\t4\nlayout\torder\tbits\tx\ty\tz\n"
         "layout\tsizes\t" +
         std::to_string(bits) + "\t8\t6\t4\nlayout\tsignificant_bits\t" + std::to_string(significant) +
         "\nrepresentation\tformat\t" + format + "\nrepresentation\tsign\t" +
         (format == "integer" ? "unsigned" : "signed") +
         "\n"
         "representation\tcompression\t" +
         compression + "\nrepresentation\tbyte_order\t" + order + "\nend\t\n";
}

struct OrderCase {
  const char* what;
  const char* format;
  int bits;  // per element
  const char* order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }

// The bytes our reader gives for a file, read as a type of `element` bytes.
std::vector<unsigned char> ReadBytes(const std::string& name, Mode mode, size_t element) {
  auto bytes = [](const auto& v) {
    std::vector<unsigned char> out(v.size() * sizeof v[0]);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  if (element == 2) return bytes(Read<unsigned short>(name, mode));
  if (element == 4) return bytes(Read<float>(name, mode));
  return bytes(Read<std::complex<float> >(name, mode));
}

// The elements of `all` that a mode reads, as bytes.
std::vector<unsigned char> ExpectedBytes(const std::vector<unsigned char>& all, Mode mode, size_t element) {
  std::vector<std::string> elements;
  for (size_t at = 0; at < all.size(); at += element)
    elements.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + element));
  std::vector<unsigned char> out;
  for (const std::string& e : Expected(elements, {8, 6, 4}, mode)) out.insert(out.end(), e.begin(), e.end());
  return out;
}

class IcsGzipByteOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(IcsGzipByteOrder, SameAsLibicsReadsPlainData) {
  const OrderCase& c = GetParam();
  TempDir dir;
  const size_t element = static_cast<size_t>(c.bits) / 8;
  std::string data(8 * 6 * 4 * element, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 37) % 253);
  WriteFileBytes(dir.file("plain.ics"), Header(c.format, c.bits, c.order, "uncompressed") + data);
  WriteFileBytes(dir.file("gzip.ics"), Header(c.format, c.bits, c.order, "gzip") + Gzip(data));
  const std::vector<unsigned char> libics = ozr_test::ReadIcs(dir.file("plain.ics")).data;
  for (Mode mode : kModes) {
    const std::vector<unsigned char> expected = ExpectedBytes(libics, mode, element);
    EXPECT_EQ(expected, ReadBytes(dir.file("plain.ics"), mode, element)) << "plain " << Name(mode);
    EXPECT_EQ(expected, ReadBytes(dir.file("gzip.ics"), mode, element)) << "gzip " << Name(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IcsGzipByteOrder,
                         ::testing::Values(OrderCase{"u16_native", "integer", 16, "1\t2"},
                                           OrderCase{"u16_swapped", "integer", 16, "2\t1"},
                                           OrderCase{"f32_rotated", "real", 32, "2\t3\t4\t1"},
                                           OrderCase{"f32_reversed", "real", 32, "4\t3\t2\t1"},
                                           OrderCase{"c64_halves", "complex", 64, "5\t6\t7\t8\t1\t2\t3\t4"}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.what);
                         });

// Kept files, each made from a good version 2 file: one byte of the stream
// flipped, a wrong CRC-32, a wrong length. The command refuses each and
// leaves no output.
TEST(IcsGzipKeptFiles, RefusedByTheCommandWithNoOutput) {
  const std::string from = std::string(VIZOZA_SOURCE_DIR) + "/tests/data/hostile/";
  const char* const files[] = {"ics_gzip_byte_flipped.ics", "ics_gzip_crc_wrong.ics",
                               "ics_gzip_length_wrong.ics"};
  for (const char* file : files) {
    TempDir dir;
    WriteFileBytes(dir.file("in.ics"), ReadFileBytes(from + file));
    EXPECT_EQ(0u,
              ThrownMessage([&] { Read<unsigned short>(dir.file("in.ics"), Mode::kWhole); }).find("ICSReader: "))
        << file;
    if (std::string(VOXMORPH_PATH).empty()) continue;
    const std::string command = "'" + std::string(VOXMORPH_PATH) + "' '" + dir.file("in.ics") + "' '" +
                                dir.file("out.tif") + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << file;
    EXPECT_EQ(1, WEXITSTATUS(status)) << file;
    EXPECT_FALSE(ozr_test::FileExists(dir.file("out.tif"))) << file;
  }
}

}  // namespace
