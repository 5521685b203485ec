// Registration of the private z-axis tags with libtiff. Each case runs in a
// fresh process (threadsafe death-test style re-runs the binary), so that
// no earlier reader or writer has installed the extender yet.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/imgTIFF.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

int foreign_calls = 0;
TIFFExtendProc foreign_parent = nullptr;

// Another library's extender, installed before ours.
void ForeignExtender(TIFF* tif) {
  ++foreign_calls;
  if (foreign_parent) foreign_parent(tif);
}

TIFFExtendProc CurrentExtender() {
  TIFFExtendProc current = TIFFSetTagExtender(nullptr);
  TIFFSetTagExtender(current);
  return current;
}

[[noreturn]] void Finish(bool ok, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(ok ? 0 : 1);
}

void WritePlainFile(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) Finish(false, "open for writing");
  unsigned char row[2] = {1, 2};
  const bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFWriteScanline(t, row, 0, 0) == 1 && TIFFWriteDirectory(t);
  TIFFClose(t);
  if (!ok) Finish(false, "write plain file");
}

// Our extender must chain to the one installed before it and be installed
// only once; a handle opened by plain libtiff then knows both tags.
void CheckRegistration(const std::string& path) {
  foreign_parent = TIFFSetTagExtender(ForeignExtender);
  WritePlainFile(path);
  { ozr::TIFFReader first(path.c_str(), nullptr); }
  const TIFFExtendProc installed = CurrentExtender();
  if (installed == ForeignExtender) Finish(false, "not installed");
  { ozr::TIFFReader second(path.c_str(), nullptr); }
  if (CurrentExtender() != installed) Finish(false, "installed again");

  foreign_calls = 0;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) Finish(false, "open for reading");
  const TIFFField* z = TIFFFieldWithTag(t, 65000);
  const TIFFField* zr = TIFFFieldWithTag(t, 65001);
  const bool ok = foreign_calls > 0 && z && zr && std::strcmp(TIFFFieldName(z), "ZPosition") == 0 &&
                  std::strcmp(TIFFFieldName(zr), "ZResolution") == 0 &&
                  TIFFFieldDataType(z) == TIFF_RATIONAL && TIFFFieldDataType(zr) == TIFF_RATIONAL;
  TIFFClose(t);
  Finish(ok, "fields and chain");
}

// The writer registers too, so its tags are written under their own
// numbers and read back by any program with the same definitions.
void CheckWriterTags(const std::string& path) {
  {
    ozr::TIFFWriter w(path.c_str());
    w.SetDim(1, 1, 2);
    w.SetVoxelType(ozr::GRAY8);
    w.SetOffset(ozr::Vector3d<float>(0, 0, 6.5f));
    w.SetResolution(ozr::Vector3d<float>(1, 1, 0.25f));
    w.SaveImageInfo();
    const unsigned char voxels[2] = {3, 4};
    w.SaveImageData(voxels);
  }
  ozr_test::RegisterZTags();
  ozr_test::TiffFile f(path, "r");
  const bool ok = ozr_test::GetFloat(f, 65000) == 6.5f && ozr_test::GetFloat(f, 65001) == 2500.0f;
  Finish(ok, "z tags read back");
}

class TiffTagRegistration : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TiffTagRegistration, InstalledOnceAndChainedToThePreviousExtender) {
  ozr_test::TempDir dir;
  EXPECT_EXIT(CheckRegistration(dir.file("plain.tif")), ::testing::ExitedWithCode(0), "fields and chain");
}

TEST_F(TiffTagRegistration, WriterRegistersBeforeOpening) {
  ozr_test::TempDir dir;
  EXPECT_EXIT(CheckWriterTags(dir.file("v.tif")), ::testing::ExitedWithCode(0), "z tags read back");
}

}  // namespace
