// How the ICS writer puts its files in place: under temporary names in a
// private folder, renamed over the final names only once libics has
// written them completely. The bytes are those of a direct write through
// libics, an older file survives every failure, and nothing temporary is
// left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSWriter;
using ozr::Vector3d;
using ozr_test::ThrownMessage;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::WriteFileBytes;

// Every entry of a folder, hidden ones too: a private folder left behind
// shows here.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const Vector3d<size_t> kSize(16, 12, 5);

std::vector<unsigned short> Voxels() {
  std::vector<unsigned short> v(kSize.x * kSize.y * kSize.z);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned short>((i * 131) % 4000);
  return v;
}

void Save(const std::string& name, unsigned version, bool gzip, const std::vector<unsigned short>& v,
          const Vector3d<float>* resolution = nullptr) {
  ICSWriter w(name.c_str(), version);
  w.SetDim(kSize);
  w.SetVoxelType(ozr::GRAY16);
  w.SetCompression(gzip);
  if (resolution != nullptr) w.SetResolution(*resolution);
  w.SetOffset(Vector3d<float>(1.5f, 0.0f, -2.0f));
  w.SaveImageInfo();
  w.SaveImageData(v.data());
}

// The same file written by libics alone, straight under `name`, with the
// calls the writer makes.
void SaveThroughLibics(const std::string& name, unsigned version, bool gzip,
                       const std::vector<unsigned short>& v, const Vector3d<float>* resolution) {
  ICS* ics = nullptr;
  ASSERT_EQ(IcsErr_Ok, IcsOpen(&ics, name.c_str(), version == 1 ? "w1" : "w2"));
  size_t dims[3] = {kSize.x, kSize.y, kSize.z};
  EXPECT_EQ(IcsErr_Ok, IcsSetLayout(ics, Ics_uint16, 3, dims));
  EXPECT_EQ(IcsErr_Ok, IcsSetSignificantBits(ics, 16));
  const double origin[3] = {1.5, 0.0, -2.0};
  for (int d = 0; d < 3; ++d) {
    const double scale = resolution != nullptr ? 1.0 / static_cast<double>((*resolution)[d]) : 1.0;
    EXPECT_EQ(IcsErr_Ok,
              IcsSetPosition(ics, d, origin[d], scale, resolution != nullptr ? "micrometers" : nullptr));
  }
  if (gzip) {
    EXPECT_EQ(IcsErr_Ok, IcsSetCompression(ics, IcsCompr_gzip, 6));
  }
  EXPECT_EQ(IcsErr_Ok, IcsAddHistoryString(ics, "software", "vizoza"));
  EXPECT_EQ(IcsErr_Ok, IcsSetData(ics, v.data(), v.size() * sizeof(unsigned short)));
  ASSERT_EQ(IcsErr_Ok, IcsClose(ics));
}

// One worker: the writer then hands the data to libics, as before there
// were workers, and the data bytes can be compared too.
class OneWorker {
 public:
  OneWorker() {
    const char* was = std::getenv("VIZOZA_THREADS");
    had_ = was != nullptr;
    if (had_) before_ = was;
    ::setenv("VIZOZA_THREADS", "1", 1);
  }
  ~OneWorker() {
    if (had_)
      ::setenv("VIZOZA_THREADS", before_.c_str(), 1);
    else
      ::unsetenv("VIZOZA_THREADS");
  }
  OneWorker(const OneWorker&) = delete;
  OneWorker& operator=(const OneWorker&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

TEST(IcsWriterOutputs, BytesEqualADirectWriteOfTheFinalName) {
  const OneWorker one;
  const std::vector<unsigned short> v = Voxels();
  const Vector3d<float> resolution(4.0f, 4.0f, 0.5f);
  for (unsigned version : {1u, 2u})
    for (bool gzip : {false, true})
      for (const Vector3d<float>* r : {static_cast<const Vector3d<float>*>(nullptr), &resolution}) {
        TempDir dir;
        ASSERT_EQ(0, ::mkdir(dir.file("ours").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(dir.file("libics").c_str(), 0755));
        Save(dir.file("ours/vol.ics"), version, gzip, v, r);
        SaveThroughLibics(dir.file("libics/vol.ics"), version, gzip, v, r);
        const std::string what =
            "version " + std::to_string(version) + (gzip ? " gzip" : "") + (r ? " units" : "");
        EXPECT_EQ(ReadFileBytes(dir.file("libics/vol.ics")), ReadFileBytes(dir.file("ours/vol.ics"))) << what;
        // The header names the file by its base name, never the private folder.
        EXPECT_EQ(std::string::npos, ReadFileBytes(dir.file("ours/vol.ics")).find("unfinished")) << what;
        if (version == 1) {
          EXPECT_EQ(ReadFileBytes(dir.file("libics/vol.ids")), ReadFileBytes(dir.file("ours/vol.ids")))
              << what;
        }
        EXPECT_EQ(Entries(dir.file("libics")), Entries(dir.file("ours"))) << what;
      }
}

// Failures after the checks: the older files of the final names stay as
// they were, and the private folder goes.
TEST(IcsWriterOutputs, FailedSaveKeepsTheOlderFiles) {
  const std::vector<unsigned short> v = Voxels();
  for (unsigned version : {1u, 2u}) {
    TempDir dir;
    WriteFileBytes(dir.file("vol.ics"), "older header");
    if (version == 1) {
      // The data file cannot be put in place: a folder holds its name.
      ASSERT_EQ(0, ::mkdir(dir.file("vol.ids").c_str(), 0755));
    } else {
      // The header's name is a link to something no file may replace.
      ASSERT_EQ(0, ::unlink(dir.file("vol.ics").c_str()));
      ASSERT_EQ(0, ::mkdir(dir.file("held").c_str(), 0755));
      ASSERT_EQ(0, ::symlink("held", dir.file("vol.ics").c_str()));
    }
    const std::vector<std::string> before = Entries(dir.path());
    EXPECT_EQ(0u, ThrownMessage([&] { Save(dir.file("vol.ics"), version, true, v); }).find("ICS error: "));
    EXPECT_EQ(before, Entries(dir.path())) << version;
    if (version == 1) {
      EXPECT_EQ("older header", ReadFileBytes(dir.file("vol.ics")));
    }
  }
}

// Refusals come before anything is made: no private folder, the old file intact.
TEST(IcsWriterOutputs, RefusedSaveTouchesNothing) {
  TempDir dir;
  WriteFileBytes(dir.file("vol.ics"), "older header");
  std::vector<int> ints(kSize.x * kSize.y * kSize.z);
  {
    ICSWriter w(dir.file("vol.ics").c_str(), 1);
    w.SetDim(kSize);
    w.SetVoxelType(ozr::GRAY16);
    w.SaveImageInfo();
    EXPECT_EQ(0u, ThrownMessage([&] { w.SaveImageData(ints.data()); }).find("ICSWriter: "));
    EXPECT_EQ((std::vector<std::string>{"vol.ics"}), Entries(dir.path()));
  }
  {
    ICSWriter w(dir.file("vol.ics").c_str(), 2);
    w.SetDim(kSize);
    w.SetVoxelType(ozr::VECTOR3D_FLOAT);
    EXPECT_EQ(0u, ThrownMessage([&] { w.SaveImageInfo(); }).find("ICSWriter: "));
    EXPECT_EQ((std::vector<std::string>{"vol.ics"}), Entries(dir.path()));
  }
  EXPECT_EQ("older header", ReadFileBytes(dir.file("vol.ics")));
}

// A successful save replaces the older files and leaves only the final names.
TEST(IcsWriterOutputs, SaveReplacesTheOlderFilesWholly) {
  const std::vector<unsigned short> v = Voxels();
  for (unsigned version : {1u, 2u})
    for (bool gzip : {false, true}) {
      TempDir dir;
      WriteFileBytes(dir.file("vol.ics"), "older header");
      WriteFileBytes(dir.file("vol.ids"), "older data");
      Save(dir.file("vol.ics"), version, gzip, v);
      const ozr_test::IcsContents c = ozr_test::ReadIcs(dir.file("vol.ics"));
      EXPECT_EQ(static_cast<int>(version), c.version);
      EXPECT_EQ(v, c.DataAs<unsigned short>()) << version << gzip;
      EXPECT_EQ((std::vector<std::string>{"vol.ics", "vol.ids"}), Entries(dir.path()));
      if (version == 2) {
        EXPECT_EQ("older data", ReadFileBytes(dir.file("vol.ids")));
      }
    }
}

// A version 1 header written through a link with another name: the link's
// target is replaced, and the data file takes the name the link gives,
// which is where libics looks for it.
TEST(IcsWriterOutputs, Version1ThroughALinkReadsBack) {
  const std::vector<unsigned short> v = Voxels();
  for (bool gzip : {false, true}) {
    TempDir dir;
    WriteFileBytes(dir.file("real.ics"), "older header");
    ASSERT_EQ(0, ::symlink("real.ics", dir.file("link.ics").c_str()));
    Save(dir.file("link.ics"), 1, gzip, v);
    EXPECT_EQ((std::vector<std::string>{"link.ics", "link.ids", "real.ics"}), Entries(dir.path()));
    EXPECT_EQ(v, ozr_test::ReadIcs(dir.file("link.ics")).DataAs<unsigned short>()) << gzip;
  }
}

}  // namespace
