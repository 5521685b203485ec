// Hostile files that the fuzz targets found or that are known to break
// libtiff or libics: each is refused with the library's IOException through
// the factory, or, where it is a valid file after all, read the same way
// every time with every voxel written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/voxeltypes.h"
#include "io/imgfiles.h"
#include "io/ozrio.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"
#include "tests/support/voxmorph_run.h"

namespace {

using ozr_test::Command;
using ozr_test::RunVoxmorph;
using ozr_test::TempDir;

// What the factory and the reader make of one file: the first IOException
// message from creating the reader, LoadImageInfo or loading, or "" when
// all went through. Loading uses the element type of the file's voxel type
// and a buffer filled with `fill`, returned in `bytes`.
std::string ReadThrough(const std::string& name, unsigned char fill, std::vector<unsigned char>* bytes) {
  try {
    ozr::ReaderHandle reader(ozr::CreateReader(name.c_str(), nullptr, false));
    reader->LoadImageInfo();
    const ozr::Vector3d<size_t> d = reader->GetDim();
    const size_t n = d.x * d.y * d.z;
    const bool loaded = ozr::VisitVoxelType(reader->GetVoxelType(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (ozr::kIsOneOf<T, bool, unsigned char, unsigned short, ozr::RGB_generic<unsigned char>,
                                  ozr::RGB_generic<unsigned short>, float>) {
        bytes->assign(n * sizeof(T), fill);
        reader->LoadImageData(reinterpret_cast<T*>(bytes->data()));
        return true;
      } else {
        return false;
      }
    });
    if (!loaded) ADD_FAILURE() << "unexpected voxel type " << reader->GetVoxelType();
  } catch (const ozr::IOException& e) {
    return e.message;
  }
  return "";
}

// ---------------------------------------------------------------------------
// ICS headers

// A version 2 header of a 16-bit 2 x 2 image with its data after "end".
std::string Ics16(const std::string& extra) {
  return "\t\nics_version\t2.0\nfilename\tx\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
         "layout\tsizes\t16\t2\t2\nlayout\tsignificant_bits\t16\nrepresentation\tformat\tinteger\n"
         "representation\tsign\tunsigned\nrepresentation\tcompression\tuncompressed\n" +
         extra + "end\t\n" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
}

// The same header with other layout sizes (bits first, then the extents).
std::string IcsSized(const std::string& sizes) {
  std::string h = Ics16("");
  const std::string from = "layout\tsizes\t16\t2\t2\n";
  return h.replace(h.find(from), from.size(), "layout\tsizes\t" + sizes + "\n");
}

std::string ByteOrder(const std::string& entries) { return "representation\tbyte_order\t" + entries + "\n"; }

struct IcsCase {
  const char* what;
  std::string file;
  const char* refusal;  // prefix of the message; null: read, with these bytes
  std::vector<unsigned char> voxels;
};

void PrintTo(const IcsCase& c, std::ostream* os) { *os << c.what; }

class HostileIcs : public ::testing::TestWithParam<IcsCase> {};

std::string IcsCaseName(const ::testing::TestParamInfo<IcsCase>& info) { return info.param.what; }

TEST_P(HostileIcs, RefusedOrReadCompletely) {
  const IcsCase& c = GetParam();
  TempDir dir;
  const std::string name = dir.file("h.ics");
  ozr_test::WriteFileBytes(name, c.file);
  std::vector<unsigned char> zeros, ones;
  const std::string first = ReadThrough(name, 0x00, &zeros);
  const std::string second = ReadThrough(name, 0xff, &ones);
  EXPECT_EQ(first, second);
  if (c.refusal != nullptr) {
    EXPECT_EQ(0u, first.find(c.refusal)) << first;
  } else {
    EXPECT_EQ("", first);
    EXPECT_EQ(c.voxels, zeros);
    EXPECT_EQ(c.voxels, ones);
  }
}

const std::vector<unsigned char> kNative = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<unsigned char> kSwapped = {2, 1, 4, 3, 6, 5, 8, 7};

// libics uses a byte order that covers the element as source positions: a
// repeated position left bytes undefined (found by the fuzz target), one
// past the element read outside it.
INSTANTIATE_TEST_SUITE_P(
    ByteOrder, HostileIcs,
    ::testing::Values(IcsCase{"absent", Ics16(""), nullptr, kNative},
                      IcsCase{"native", Ics16(ByteOrder("1\t2")), nullptr, kNative},
                      IcsCase{"swapped", Ics16(ByteOrder("2\t1")), nullptr, kSwapped},
                      IcsCase{"later_line_wins", Ics16(ByteOrder("3\t1\t1") + ByteOrder("2\t1")), nullptr, kSwapped},
                      IcsCase{"repeated_position", Ics16(ByteOrder("2\t2")), "ICSReader: bad byte order", {}},
                      IcsCase{"repeated_first", Ics16(ByteOrder("1\t1")), "ICSReader: bad byte order", {}},
                      IcsCase{"past_the_element", Ics16(ByteOrder("16\t16")), "ICSReader: bad byte order", {}},
                      IcsCase{"past_after_change", Ics16(ByteOrder("2\t1") + ByteOrder("3")),
                              "ICSReader: bad byte order", {}},
                      IcsCase{"too_few_entries", Ics16(ByteOrder("1")), "ICSReader: bad byte order", {}}),
    IcsCaseName);


std::string Sensorless(const std::string& line) { return Ics16(line + "\n"); }

// libics reads the sensor keywords under its other categories too, and one
// without a parameter is a null pointer in libics there (found by the fuzz
// target as "parameter s_states").
INSTANTIATE_TEST_SUITE_P(
    SensorKeyword, HostileIcs,
    ::testing::Values(IcsCase{"parameter_states", Sensorless("parameter\ts_states"), "ICSReader: bad ICS header", {}},
                      IcsCase{"parameter_params", Sensorless("parameter\ts_params"), "ICSReader: bad ICS header", {}},
                      IcsCase{"layout_params", Sensorless("LAYOUT\tS_PARAMS"), "ICSReader: bad ICS header", {}},
                      IcsCase{"representation_states", Sensorless("representation\ts_states"),
                              "ICSReader: bad ICS header", {}},
                      IcsCase{"source_params", Sensorless("Source\ts_params\t\t"), "ICSReader: bad ICS header", {}},
                      IcsCase{"history_is_free_text", Sensorless("history\ts_params"), nullptr, kNative}),
    IcsCaseName);

// What the layout claims is checked against what the file holds before a
// caller allocates room: extents whose product wraps around, and data far
// shorter than the extents.
INSTANTIATE_TEST_SUITE_P(
    Claims, HostileIcs,
    ::testing::Values(IcsCase{"extents_wrap_around", IcsSized("16\t4294967296\t4294967296"), "ICSReader: ", {}},
                      IcsCase{"8_gib_in_8_bytes", IcsSized("16\t65536\t65536"), "ICSReader: the data file", {}},
                      IcsCase{"extent_zero", IcsSized("16\t0\t2"), "ICSReader: ", {}},
                      IcsCase{"what_the_data_holds", IcsSized("16\t4\t1"), nullptr, kNative}),
    IcsCaseName);

// ---------------------------------------------------------------------------
// TIFF files

// A little-endian classic TIFF of one directory at offset 8, written byte by
// byte, so that tags can say what libtiff would never write. Values are
// inline (SHORT or LONG, count 1); `next` is the next directory's offset.
struct Entry {
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG
  uint32_t value;
};

std::string RawTiff(std::vector<Entry> entries, uint32_t next, const std::string& tail) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::string out("II*\0\x08\0\0\0", 8);
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(entries.size(), 2);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(1, 4);
    put(e.value, 4);
  }
  put(next, 4);
  return out + tail;
}

// An uncompressed grey page of w x h at `bits`, its one strip right after
// the directory of 8 entries (8 + 2 + 8 * 12 + 4 = 110 bytes).
std::vector<Entry> GreyPage(uint32_t w, uint32_t h, uint16_t bits) {
  return {{256, 4, w}, {257, 4, h}, {258, 3, bits}, {259, 3, 1}, {262, 3, 1}, {273, 4, 110}, {277, 3, 1}, {278, 4, h}};
}

struct TiffCase {
  const char* what;
  std::string file;
  const char* refusal;  // message, or its start with a trailing '*'; null: read
};

void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.what; }

class HostileTiff : public ::testing::TestWithParam<TiffCase> {};

// Refusals come from LoadImageInfo, before any caller allocates room.
TEST_P(HostileTiff, RefusedWhenDescribed) {
  const TiffCase& c = GetParam();
  TempDir dir;
  const std::string name = dir.file("h.tif");
  ozr_test::WriteFileBytes(name, c.file);
  std::string message;
  try {
    ozr::ReaderHandle reader(ozr::CreateReader(name.c_str(), nullptr, false));
    reader->LoadImageInfo();
  } catch (const ozr::IOException& e) {
    message = e.message;
  }
  if (c.refusal == nullptr) {
    EXPECT_EQ("", message);
    std::vector<unsigned char> zeros, ones;
    EXPECT_EQ("", ReadThrough(name, 0x00, &zeros));
    EXPECT_EQ("", ReadThrough(name, 0xff, &ones));
    EXPECT_EQ(zeros, ones);
    return;
  }
  const std::string want = c.refusal;
  if (!want.empty() && want.back() == '*')
    EXPECT_EQ(0u, message.find(want.substr(0, want.size() - 1))) << message;
  else
    EXPECT_EQ(want, message);
}

std::string Fixture(const std::vector<ozr_test::TiffPage>& pages) {
  TempDir dir;
  ozr_test::WriteTiff(dir.file("f.tif"), pages);
  return ozr_test::ReadFileBytes(dir.file("f.tif"));
}

ozr_test::TiffPage Page(uint16_t bits, uint16_t photometric = PHOTOMETRIC_MINISBLACK) {
  ozr_test::TiffPage p;
  p.bits = bits;
  p.photometric = photometric;
  p.data.assign(size_t(p.height) * ((size_t(p.width) * bits + 7) / 8), 7);
  return p;
}

ozr_test::TiffPage Palette(uint16_t bits) {
  ozr_test::TiffPage p = Page(bits, PHOTOMETRIC_PALETTE);
  p.colormap.assign(3 * (size_t(1) << bits), 1000);
  return p;
}

std::vector<TiffCase> TiffCases() {
  std::vector<Entry> twelve = GreyPage(4, 3, 8);
  const std::string pixels(12, '\x05');
  std::vector<Entry> loop = GreyPage(4, 3, 8);
  ozr_test::TiffPage wide = Page(8);
  wide.width = 5;
  wide.data.assign(15, 7);
  return {
      // 65536 x 65536 x 16 bits in 110 bytes: libtiff makes up 8 GiB of
      // strips, which the command would allocate and zero.
      {"claims_8_gib_without_byte_counts", RawTiff(GreyPage(65536, 65536, 16), 0, ""),
       "TIFF: the pages of*"},
      {"claims_8_gib_with_short_byte_counts",
       RawTiff([] { auto e = GreyPage(65536, 65536, 16); e.push_back({279, 4, 100}); return e; }(), 0, ""),
       "TIFF: the pages of*"},
      {"rows_that_fit_exactly", RawTiff(twelve, 0, pixels), nullptr},
      {"bits_per_sample_12", Fixture({Page(12)}), "OZR::TIFFReader: unsupported color type."},
      {"bits_per_sample_64", Fixture({Page(64)}), "OZR::TIFFReader: unsupported color type."},
      {"palette_of_4_bits", Fixture({Palette(4)}), "OZR::TIFFReader: unsupported color type."},
      {"palette_of_8_bits", Fixture({Palette(8)}), nullptr},
      {"pages_differ", Fixture({Page(8), wide}),
       "TIFF: 3D image doesn't have same header information in each page."},
      // The directory names itself as the next one: libtiff only warns.
      {"directory_loop", RawTiff(loop, 8, pixels), "TIFF: cannot read page 1 of*"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, HostileTiff, ::testing::ValuesIn(TiffCases()),
                         [](const ::testing::TestParamInfo<TiffCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// Files kept from the fuzz runs, under tests/data/hostile: whatever each is,
// reading it twice gives the same outcome, a library exception or the same
// voxels whatever the buffer held before. An ".ics" file with an ".ids"
// beside it is a version 1 pair.

std::vector<std::string> KeptFiles() {
  std::vector<std::string> names;
  const std::filesystem::path dir = std::filesystem::path(VIZOZA_SOURCE_DIR) / "tests" / "data" / "hostile";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".tif" || ext == ".ics" || ext == ".ozr") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KeptHostileFile : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptHostileFile, SameOutcomeEveryTime) {
  TempDir dir;
  const std::filesystem::path from = std::filesystem::path(VIZOZA_SOURCE_DIR) / "tests" / "data" / "hostile";
  const std::filesystem::path name = GetParam();
  std::filesystem::copy_file(from / name, dir.file(name.string()));
  std::filesystem::path ids = name;
  ids.replace_extension(".ids");
  if (std::filesystem::exists(from / ids)) std::filesystem::copy_file(from / ids, dir.file(ids.string()));

  std::vector<unsigned char> zeros, ones;
  const std::string first = ReadThrough(dir.file(name.string()), 0x00, &zeros);
  const std::string second = ReadThrough(dir.file(name.string()), 0xff, &ones);
  EXPECT_EQ(first, second);
  if (first.empty()) {
    EXPECT_EQ(zeros, ones);
  }
}

// TIFF strips are decoded by several workers: what a damaged file gives
// must not depend on how many.
TEST_P(KeptHostileFile, SameOutcomeForEveryWorkerCount) {
  const std::filesystem::path name = GetParam();
  if (name.extension() != ".tif") GTEST_SKIP() << "not a TIFF file";
  TempDir dir;
  const std::filesystem::path from = std::filesystem::path(VIZOZA_SOURCE_DIR) / "tests" / "data" / "hostile";
  std::filesystem::copy_file(from / name, dir.file(name.string()));
  std::vector<std::string> outcomes;
  std::vector<std::vector<unsigned char> > voxels;
  for (const char* workers : {"1", "2", "8"}) {
    setenv("VIZOZA_THREADS", workers, 1);
    std::vector<unsigned char> v;
    outcomes.push_back(ReadThrough(dir.file(name.string()), 0x5a, &v));
    voxels.push_back(v);
  }
  unsetenv("VIZOZA_THREADS");
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[0], outcomes[i]);
    if (outcomes[0].empty()) {
      EXPECT_EQ(voxels[0], voxels[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Data, KeptHostileFile, ::testing::ValuesIn(KeptFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });


// ---------------------------------------------------------------------------
// The command on hostile input: one failure line, the last on standard
// error, and exit status 1.

struct CommandCase {
  const char* what;
  const char* name;
  std::string file;
  const char* last_line;  // start of the last line of standard error
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.what; }

class HostileInputCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(HostileInputCommand, OneFailureLineAndStatusOne) {
  const CommandCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file(c.name);
  ozr_test::WriteFileBytes(in, c.file);
  const Command run = RunVoxmorph(dir, in, "true");
  EXPECT_EQ(1, run.status);
  ASSERT_FALSE(run.err_lines.empty());
  EXPECT_EQ(0u, run.err_lines.back().find(c.last_line)) << run.err_lines.back();
  EXPECT_FALSE(ozr_test::FileExists(dir.file("out.ics")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInputCommand,
    ::testing::Values(CommandCase{"tiff_claims_8_gib", "claim.tif", RawTiff(GreyPage(65536, 65536, 16), 0, ""),
                                  "OZR library I/O error. TIFF: the pages of"},
                      CommandCase{"ics_sensor_keyword", "sensor.ics", Sensorless("parameter\ts_states"),
                                  "OZR library I/O error. ICSReader: bad ICS header"},
                      CommandCase{"ics_byte_order", "order.ics", Ics16(ByteOrder("2\t2")),
                                  "OZR library I/O error. ICSReader: bad byte order"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.what); });

// A compressed page is only bounded by what its strips could decode to, so
// a claim of 2 GiB in 70 KB of ZSTD (which can repeat a byte 128 KiB times
// in 4) passes the header and the volume is allocated. When that fails the
// command says so. (Under AddressSanitizer an address-space limit stops the
// process before main, so the case runs in the plain build only.)
TEST(HostileInputMemory, AnAllocationThatFailsIsNotEnoughMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits and the sanitizers do not mix";
#endif
  if (!TIFFIsCODECConfigured(COMPRESSION_ZSTD)) GTEST_SKIP() << "libtiff without ZSTD";
  TempDir dir;
  std::vector<Entry> zstd = GreyPage(65536, 16384, 16);
  for (Entry& e : zstd)
    if (e.tag == 259) e.value = COMPRESSION_ZSTD;
  zstd.push_back({279, 4, 70000});
  const std::string in = dir.file("zstd.tif");
  ozr_test::WriteFileBytes(in, RawTiff(zstd, 0, std::string(70000, '\0')));
  const Command run = RunVoxmorph(dir, in, "ulimit -v 1048576");
  EXPECT_EQ(1, run.status);
  ASSERT_FALSE(run.err_lines.empty());
  EXPECT_EQ("Not enough memory.", run.err_lines.back());
}

}  // namespace
