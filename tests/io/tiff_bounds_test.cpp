// What a TIFF input may claim: compressed pages bounded by what their strips
// can decode to (while files of the most compressible data libtiff writes
// still read), and inputs that are not regular files refused unopened.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "io/imgTIFF.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"
#include "tests/support/voxmorph_run.h"

namespace {

using ozr_test::TempDir;
using ozr_test::ThrownMessage;
using ozr_test::TiffFile;

// The shape of one fixture page; every page of a file has the same.
struct Shape {
  uint16_t compression;
  uint16_t bits;  // 1 or 8, one sample
  uint32_t width;
  uint32_t height;
  uint32_t rows_per_strip;
};

void Describe(TIFF* t, const Shape& s) {
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression), 1);
  ASSERT_EQ(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip), 1);
}

// `pages` pages of zeros, encoded by libtiff strip by strip.
void WriteZeros(const std::string& path, const Shape& s, size_t pages) {
  TiffFile f(path, "w");
  for (size_t p = 0; p < pages; ++p) {
    Describe(f, s);
    const tmsize_t row = TIFFScanlineSize(f);
    ASSERT_GT(row, 0);
    const std::vector<unsigned char> zeros(size_t(row) * s.rows_per_strip, 0);
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(f); ++strip) {
      const uint32_t rows = std::min(s.rows_per_strip, s.height - strip * s.rows_per_strip);
      ASSERT_NE(TIFFWriteEncodedStrip(f, strip, const_cast<unsigned char*>(zeros.data()), row * rows), -1);
    }
    ASSERT_EQ(TIFFWriteDirectory(f), 1);
  }
}

// `pages` pages whose one strip is `raw`, stored as it is: a page may claim
// any size.
void WriteClaims(const std::string& path, const Shape& s, size_t pages, const std::string& raw) {
  TiffFile f(path, "w");
  for (size_t p = 0; p < pages; ++p) {
    Describe(f, s);
    ASSERT_EQ(TIFFWriteRawStrip(f, 0, const_cast<char*>(raw.data()), tmsize_t(raw.size())), tmsize_t(raw.size()));
    ASSERT_EQ(TIFFWriteDirectory(f), 1);
  }
}

std::string Deflated(size_t zeros) {
  const std::vector<unsigned char> in(zeros, 0);
  std::vector<unsigned char> out(compressBound(uLong(zeros)));
  uLongf n = uLongf(out.size());
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(zeros), 9), Z_OK);
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

const char* CodecName(uint16_t c) {
  const TIFFCodec* codec = TIFFFindCODEC(c);
  return codec ? codec->name : "unknown";
}

// ---------------------------------------------------------------------------
// All-zero pages from libtiff's own encoders are the most that each codec
// packs into a strip, in one big strip per page and in strips of a row or
// two: every one must pass the bound and read back as zeros.

struct ZeroCase {
  Shape shape;
  size_t pages;
};

class TiffBoundZeros : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(TiffBoundZeros, ReadsBackAsZeros) {
  const ZeroCase& c = GetParam();
  if (!TIFFIsCODECConfigured(c.shape.compression)) GTEST_SKIP() << "libtiff without " << CodecName(c.shape.compression);
  TempDir dir;
  const std::string path = dir.file("zeros.tif");
  WriteZeros(path, c.shape, c.pages);
  ozr::TIFFReader reader(path.c_str(), nullptr);
  ASSERT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }), ozr_test::kNothingThrown);
  const size_t n = size_t(c.shape.width) * c.shape.height * c.pages;
  ASSERT_EQ(reader.GetDim(), ozr::Vector3d<size_t>(c.shape.width, c.shape.height, c.pages));
  if (c.shape.bits == 1) {
    // Stored as min-is-white zeros: every voxel reads as set.
    std::vector<unsigned char> raw(n + 1, 0x55);
    reader.LoadImageData(reinterpret_cast<bool*>(raw.data()));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(raw[i], 1) << i;
    EXPECT_EQ(raw[n], 0x55);
  } else {
    std::vector<unsigned char> voxels(n + 1, 0x55);
    reader.LoadImageData(voxels.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(voxels[i], 0) << i;
    EXPECT_EQ(voxels[n], 0x55);
  }
}

std::vector<ZeroCase> ZeroCases() {
  const uint16_t grey_codecs[] = {COMPRESSION_LZW,  COMPRESSION_PACKBITS, COMPRESSION_ADOBE_DEFLATE,
                                  COMPRESSION_DEFLATE, COMPRESSION_JPEG, COMPRESSION_ZSTD,
                                  COMPRESSION_LZMA, COMPRESSION_LERC,     COMPRESSION_PIXARLOG};
  std::vector<ZeroCase> cases;
  for (const uint16_t c : grey_codecs) {
    const uint32_t small_rows = c == COMPRESSION_JPEG ? 8 : 1;  // JPEG strips hold whole 8-row blocks
    cases.push_back({{c, 8, 2048, 2048, 2048}, 2});
    cases.push_back({{c, 8, 64, 19, small_rows}, 3});
  }
  for (const uint16_t c : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4, COMPRESSION_PACKBITS, COMPRESSION_LZW}) {
    cases.push_back({{c, 1, 4096, 4096, 4096}, 2});
    cases.push_back({{c, 1, 61, 19, 1}, 3});
  }
  // JBIG writes one strip per page only, and decodes whole strips only.
  cases.push_back({{COMPRESSION_JBIG, 1, 4096, 4096, 4096}, 2});
  cases.push_back({{COMPRESSION_JBIG, 1, 61, 19, 19}, 3});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Codecs, TiffBoundZeros, ::testing::ValuesIn(ZeroCases()),
                         [](const ::testing::TestParamInfo<ZeroCase>& i) {
                           std::ostringstream name;
                           std::string codec = CodecName(i.param.shape.compression);
                           for (char& ch : codec)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           name << codec << "_" << i.param.shape.compression << "_" << i.param.shape.bits << "bit_"
                                << i.param.shape.width << "x" << i.param.shape.height << "_strips_of_"
                                << i.param.shape.rows_per_strip;
                           return name.str();
                         });

// ---------------------------------------------------------------------------
// Small files claiming gigabytes in compressed pages: refused by
// LoadImageInfo, before any room is allocated.

struct ClaimCase {
  const char* what;
  Shape shape;
  size_t pages;
  std::string strip;
};

std::vector<ClaimCase> ClaimCases() {
  const std::string lzw("\x80\x00\x00\x00", 4);
  return {
      // 4 GiB in a Deflate stream of 64 KiB of zeros (some 400 bytes in all).
      {"deflate_65535_squared", {COMPRESSION_ADOBE_DEFLATE, 8, 65535, 65535, 65535}, 1, Deflated(65536)},
      // 2 GiB in some 130 bytes of LZW.
      {"lzw_2_gib", {COMPRESSION_LZW, 8, 65536, 32768, 32768}, 1, lzw},
      // 4 GiB over 16 LZW pages of 256 MiB each, in some 2 KB.
      {"lzw_16_pages", {COMPRESSION_LZW, 8, 16384, 16384, 16384}, 16, lzw},
      // Every row of a fax page takes a bit at least: 8 rows per byte.
      {"group4_rows", {COMPRESSION_CCITTFAX4, 1, 65535, 65535, 65535}, 1, std::string(16, '\0')},
      {"zstd_4_gib", {COMPRESSION_ZSTD, 8, 65535, 65535, 65535}, 1, std::string(64, '\0')},
      {"packbits_1_gib", {COMPRESSION_PACKBITS, 8, 32768, 32768, 32768}, 1, std::string(1000, '\x81')},
  };
}

class TiffBoundClaims : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(TiffBoundClaims, RefusedWhenDescribed) {
  const ClaimCase& c = GetParam();
  if (!TIFFIsCODECConfigured(c.shape.compression)) GTEST_SKIP() << "libtiff without " << CodecName(c.shape.compression);
  TempDir dir;
  const std::string path = dir.file("claim.tif");
  WriteClaims(path, c.shape, c.pages, c.strip);
  EXPECT_LT(ozr_test::ReadFileBytes(path).size(), 4096u);
  ozr::TIFFReader reader(path.c_str(), nullptr);
  EXPECT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }),
            "TIFF: page 0 of '" + path + "' claims more rows than its compressed strips can hold.");
}

// A strip whose byte count runs past the end of the file counts only the
// bytes the file has: a claim of 2 GiB of bytes is not 2 GiB.
TEST(TiffBoundClaims, ByteCountsPastTheEndOfTheFileDoNotCount) {
  TempDir dir;
  const std::string path = dir.file("claim.tif");
  {
    TiffFile f(path, "w");
    Describe(f, {COMPRESSION_LZW, 8, 65535, 65535, 65535});
    const std::string lzw("\x80\x00\x00\x00", 4);
    ASSERT_EQ(TIFFWriteRawStrip(f, 0, const_cast<char*>(lzw.data()), 4), 4);
    ASSERT_EQ(TIFFWriteDirectory(f), 1);
  }
  // The one byte count is a LONG that follows the strip: set it to 2^31.
  uint64_t at = 0;
  {
    TiffFile f(path, "r");
    at = TIFFGetStrileOffset(f, 0);
    ASSERT_EQ(TIFFGetStrileByteCount(f, 0), 4u);
  }
  std::string bytes = ozr_test::ReadFileBytes(path);
  bool patched = false;
  for (size_t i = 8; i + 12 <= bytes.size(); ++i)
    if (bytes.compare(i, 8, std::string("\x17\x01\x04\x00\x01\x00\x00\x00", 8)) == 0) {
      bytes.replace(i + 8, 4, std::string("\x00\x00\x00\x80", 4));
      patched = true;
      break;
    }
  ASSERT_TRUE(patched);
  ASSERT_GT(at, 0u);
  ozr_test::WriteFileBytes(path, bytes);
  ozr::TIFFReader reader(path.c_str(), nullptr);
  EXPECT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }),
            "TIFF: page 0 of '" + path + "' claims more rows than its compressed strips can hold.");
}

INSTANTIATE_TEST_SUITE_P(Table, TiffBoundClaims, ::testing::ValuesIn(ClaimCases()),
                         [](const ::testing::TestParamInfo<ClaimCase>& i) { return std::string(i.param.what); });

// The command on the same files, in a child whose address space is limited
// to 128 MiB: it fails with the refusal, not out of memory. (Under
// AddressSanitizer an address-space limit stops the process before main.)
TEST(TiffBoundCommand, HostileClaimsFailWellUnder256MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits and the sanitizers do not mix";
#endif
  for (const ClaimCase& c : ClaimCases()) {
    if (!TIFFIsCODECConfigured(c.shape.compression)) continue;
    TempDir dir;
    const std::string in = dir.file("claim.tif");
    WriteClaims(in, c.shape, c.pages, c.strip);
    const ozr_test::Command run = ozr_test::RunVoxmorph(dir, in, "ulimit -v 131072");
    ASSERT_NE(run.status, -1) << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    const std::string err = ozr_test::ReadFileBytes(dir.file("stderr"));
    EXPECT_NE(err.find("OZR library I/O error. TIFF: page 0 of '" + in +
                       "' claims more rows than its compressed strips can hold."),
              std::string::npos)
        << c.what << ": " << err;
    EXPECT_FALSE(ozr_test::FileExists(dir.file("out.ics"))) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Inputs that are not regular files are refused before libtiff opens them:
// a FIFO with no writer would block the open for ever. Each case runs in a
// child that is killed if it hangs.

TEST(TiffInputKind, NotARegularFileIsRefusedWithoutHanging) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.tif").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.tif").c_str(), 0700), 0);
  for (const std::string& path : {dir.file("fifo.tif"), dir.file("folder.tif"), std::string("/dev/null")}) {
    const std::string expected = "TIFF: '" + path + "' is not a regular file.";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string got = ThrownMessage([&] { ozr::TIFFReader r(path.c_str(), nullptr); });
      _exit(got == expected ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << path << ": the reader hung";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << path;
    EXPECT_EQ(WEXITSTATUS(status), 0) << path << " not refused with: " << expected;
  }
}

}  // namespace
