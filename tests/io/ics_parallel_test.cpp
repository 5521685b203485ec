// Gzip data deflated by several workers: one valid gzip member, whatever
// the number of workers, that libics, zlib, gzip and our own reader all
// read as the voxels given; the same bytes for every number of workers
// above one, and libics's own bytes for one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSReader;
using ozr::ICSWriter;
using ozr::Vector3d;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::ThrownMessage;
using ozr_test::WriteFileBytes;

// VIZOZA_THREADS for one scope.
class Workers {
 public:
  explicit Workers(unsigned n) {
    const char* was = std::getenv("VIZOZA_THREADS");
    had_ = was != nullptr;
    if (had_) before_ = was;
    ::setenv("VIZOZA_THREADS", std::to_string(n).c_str(), 1);
  }
  ~Workers() {
    if (had_)
      ::setenv("VIZOZA_THREADS", before_.c_str(), 1);
    else
      ::unsetenv("VIZOZA_THREADS");
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

// Smooth values with some noise, like a microscope's: compressible, not trivially.
std::vector<unsigned short> Volume(const Vector3d<size_t>& size) {
  std::vector<unsigned short> v(size.x * size.y * size.z);
  std::mt19937 gen(11);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<unsigned short>(1000 + (i / 7) % 300 + static_cast<unsigned>(gen() % 16));
  return v;
}

void Save(const std::string& name, unsigned version, const Vector3d<size_t>& size,
          const std::vector<unsigned short>& v) {
  ICSWriter w(name.c_str(), version);
  w.SetDim(size);
  w.SetVoxelType(ozr::GRAY16);
  w.SetCompression(true);
  w.SaveImageInfo();
  w.SaveImageData(v.data());
}

// The gzip member of a file: all of a version 1 data file, what follows
// the header's "end" line in version 2.
std::string Member(const std::string& folder, unsigned version) {
  if (version == 1) return ReadFileBytes(folder + "/vol.ids");
  const std::string all = ReadFileBytes(folder + "/vol.ics");
  return all.substr(all.find("\nend\t\n") + 6);
}

// zlib on its own: one member, inflated whole, checked, nothing after it.
std::string Inflate(const std::string& member, size_t expected) {
  z_stream z{};
  EXPECT_EQ(Z_OK, inflateInit2(&z, 16 + MAX_WBITS));
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, inflate(&z, Z_FINISH));
  EXPECT_EQ(0u, z.avail_in);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

bool GzipTestPasses(const std::string& path) {
  const std::string command = "gzip -t < '" + path + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct VolumeCase {
  const char* what;
  Vector3d<size_t> size;
  bool chunked;  // more than one chunk: the workers deflate it
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.what; }

class IcsParallelGzip : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(IcsParallelGzip, OneValidMemberReadByEveryone) {
  const Vector3d<size_t> size = GetParam().size;
  const std::vector<unsigned short> v = Volume(size);
  const std::string raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(unsigned short));
  for (unsigned version : {1u, 2u}) {
    TempDir dir;
    std::vector<std::string> files;
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
      const std::string folder = dir.file("w" + std::to_string(workers));
      ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
      {
        const Workers set(workers);
        Save(folder + "/vol.ics", version, size, v);
      }
      const std::string what =
          "version " + std::to_string(version) + ", " + std::to_string(workers) + " workers";
      const ozr_test::IcsContents c = ozr_test::ReadIcs(folder + "/vol.ics");
      EXPECT_EQ(IcsCompr_gzip, c.compression) << what;
      EXPECT_EQ(v, c.DataAs<unsigned short>()) << what;
      const std::string member = Member(folder, version);
      EXPECT_EQ(raw, Inflate(member, raw.size())) << what;
      WriteFileBytes(dir.file("member.gz"), member);
      EXPECT_TRUE(GzipTestPasses(dir.file("member.gz"))) << what;
      std::vector<unsigned short> back(v.size());
      ICSReader r((folder + "/vol.ics").c_str(), nullptr);
      r.LoadImageInfo();
      r.LoadImageData(back.data());
      EXPECT_EQ(v, back) << what;
      files.push_back(ReadFileBytes(folder + "/vol.ics") +
                      (version == 1 ? ReadFileBytes(folder + "/vol.ids") : ""));
    }
    // The chunks depend on the volume alone: every count above one writes the same.
    EXPECT_EQ(files[1], files[2]) << version;
    EXPECT_EQ(files[1], files[3]) << version;
    // One worker is libics's single stream; the chunked member differs from it.
    EXPECT_EQ(GetParam().chunked, files[0] != files[1]) << version;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IcsParallelGzip,
    ::testing::Values(VolumeCase{"one_chunk", Vector3d<size_t>(40, 30, 1), false},
                      VolumeCase{"two_chunks", Vector3d<size_t>(128, 128, 3), true},
                      VolumeCase{"short_last_chunk", Vector3d<size_t>(200, 170, 3), true},
                      VolumeCase{"many_chunks", Vector3d<size_t>(256, 256, 20), true}),
    [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.what); });

// Chunks cost little: within 1 % of the one stream libics writes.
TEST(IcsParallelGzipSize, CloseToTheSingleStream) {
  const Vector3d<size_t> size(512, 512, 16);
  const std::vector<unsigned short> v = Volume(size);
  TempDir dir;
  for (unsigned workers : {1u, 4u}) {
    const Workers set(workers);
    Save(dir.file("w" + std::to_string(workers) + ".ics"), 2, size, v);
  }
  const double single = static_cast<double>(ReadFileBytes(dir.file("w1.ics")).size());
  const double chunked = static_cast<double>(ReadFileBytes(dir.file("w4.ics")).size());
  EXPECT_LE(chunked, single * 1.01) << single << " " << chunked;
}

// A write that fails (the file size limit stands for a full disk) is
// reported with the message of the single-worker path, and leaves nothing.
// Gzip data of more megabytes than the writer lets pass between two syncs:
// synced while written, still one member holding the voxels.
TEST(IcsParallelGzipSize, SyncedWhileWrittenStillOneMember) {
  const Vector3d<size_t> size(2048, 1280, 2);
  std::vector<unsigned short> v(size.x * size.y * size.z);
  std::mt19937 gen(5);
  for (unsigned short& x : v) x = static_cast<unsigned short>(gen());  // barely compressible
  for (const unsigned version : {1u, 2u}) {
    TempDir dir;
    {
      Workers four(4);
      Save(dir.file("vol.ics"), version, size, v);
    }
    EXPECT_EQ(v, ozr_test::ReadIcs(dir.file("vol.ics")).DataAs<unsigned short>()) << "version " << version;
    const std::string member = Member(dir.path(), version);
    ASSERT_GT(member.size(), size_t(8) << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2), Inflate(member, v.size() * 2));
    WriteFileBytes(dir.file("member.gz"), member);
    EXPECT_TRUE(GzipTestPasses(dir.file("member.gz"))) << "version " << version;
  }
}

TEST(IcsParallelGzipFailure, SameMessageAndNothingLeft) {
  const Vector3d<size_t> size(256, 256, 4);
  const std::vector<unsigned short> v = Volume(size);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &before));
  struct rlimit old {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
  for (unsigned version : {1u, 2u}) {
    std::vector<std::string> messages;
    for (unsigned workers : {1u, 4u}) {
      TempDir dir;
      const Workers set(workers);
      struct rlimit small = old;
      small.rlim_cur = 8 << 10;
      ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
      messages.push_back(ThrownMessage([&] { Save(dir.file("vol.ics"), version, size, v); }));
      ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &old));
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << version << " " << workers;
    }
    EXPECT_EQ(0u, messages[0].find("ICS error: ")) << messages[0];
    EXPECT_EQ(messages[0], messages[1]) << version;
  }
  ASSERT_EQ(0, ::sigaction(SIGXFSZ, &before, nullptr));
}

}  // namespace
