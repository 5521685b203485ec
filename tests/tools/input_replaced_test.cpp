// An ICS input replaced again and again while voxmorph converts it: a run
// either refuses the file or writes one file's voxels with that same file's
// resolution, never one file's voxels with the other's resolution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"
#include "tests/tools/voxmorph_process.h"

namespace {

using ozr_test::TempDir;

// Two version 2 files of one size and type: every voxel `value`, every
// axis `scale` microns.
struct Version {
  uint8_t value;
  double scale;
};
const Version kVersions[2] = {{10, 0.5}, {200, 2.0}};

void WriteVersion(const std::string& path, const Version& v, bool gzip) {
  ozr_test::IcsFixture f;
  f.dims = {64, 64, 16};
  f.data.assign(64 * 64 * 16, v.value);
  for (int axis = 0; axis < 3; ++axis) f.positions.push_back({axis, 0.0, v.scale, "micrometers"});
  f.gzip = gzip;
  ozr_test::WriteIcs(path, f);
}

// What an output holds: its voxels, when all are one value, and the first
// page's x resolution.
struct Written {
  bool uniform = false;
  uint8_t value = 0;
  float xres = 0;
};

Written ReadBack(const std::string& tif_path) {
  Written w;
  const std::vector<uint8_t> voxels = ozr_test::TiffVoxels(tif_path);
  w.uniform = !voxels.empty();
  for (uint8_t v : voxels) w.uniform = w.uniform && v == voxels[0];
  if (!voxels.empty()) w.value = voxels[0];
  ozr_test::TiffFile tif(tif_path, "r");
  w.xres = ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).value_or(0);
  return w;
}

// Links one of the two files over the input, at random moments, until told
// to stop: each replacement is one rename, and the two inodes come back
// again and again.
class Replacer {
 public:
  Replacer(const std::string& input, const std::string& a, const std::string& b)
      : thread_([=] {
          std::mt19937 gen(1);
          const std::string tmp = input + ".next";
          for (unsigned i = 0; !stop_; ++i) {
            ::unlink(tmp.c_str());
            if (::link(i % 2 ? b.c_str() : a.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), input.c_str()) != 0)
              failed_ = true;
            std::this_thread::sleep_for(std::chrono::microseconds(gen() % 3000));
          }
        }) {}
  ~Replacer() { Stop(); }
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

TEST(IcsInputReplaced, NoRunMixesTheTwoFiles) {
  for (bool gzip : {false, true}) {
    TempDir dir;
    const std::string a = dir.file("a.ics"), b = dir.file("b.ics"), input = dir.file("x.ics");
    const std::string out = dir.file("out.tif");
    WriteVersion(a, kVersions[0], gzip);
    WriteVersion(b, kVersions[1], gzip);
    // The resolution each file converts to when nothing replaces it.
    float xres[2] = {};
    for (int v = 0; v < 2; ++v) {
      ASSERT_EQ(0, ozr_test::Voxmorph(dir, v ? b : a, out).status);
      const Written w = ReadBack(out);
      ASSERT_TRUE(w.uniform && w.value == kVersions[v].value);
      xres[v] = w.xres;
    }
    ASSERT_NE(xres[0], xres[1]);
    ASSERT_EQ(0, ::link(a.c_str(), input.c_str()));

    int converted = 0, refused = 0;
    Replacer replacer(input, a, b);
    for (int run = 0; run < 40; ++run) {
      ::unlink(out.c_str());
      const ozr_test::Outcome o = ozr_test::Voxmorph(dir, input, out);
      if (o.status == 1) {
        EXPECT_EQ("OZR library I/O error. ICSReader: the file '" + input + "' changed while it was read.", o.last_line);
        ++refused;
        continue;
      }
      ASSERT_EQ(0, o.status) << o.err;
      ++converted;
      const Written w = ReadBack(out);
      ASSERT_TRUE(w.uniform) << "run " << run << (gzip ? " gzip" : " plain") << ": voxels of both files";
      const int v = w.value == kVersions[0].value ? 0 : 1;
      EXPECT_EQ(kVersions[v].value, w.value);
      EXPECT_EQ(xres[v], w.xres) << "run " << run << (gzip ? " gzip" : " plain") << ": the voxels of "
                                 << (v ? "b" : "a") << " with the other file's resolution";
    }
    EXPECT_TRUE(replacer.Stop());
    std::cerr << (gzip ? "gzip" : "plain") << ": " << converted << " converted, " << refused << " refused\n";
  }
}

}  // namespace
