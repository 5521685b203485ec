// An ICS input is one file from the first open to the last: the reader
// reads every file from the descriptor it opened first and refuses, with
// one message, a file whose name names another file by the end of a read
// or that was rewritten in place. The voxel type a caller probed and the
// volume it then loads come from one file too.
#include <gtest/gtest.h>
#include <libics.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image3d.h"
#include "io/ics/input.h"
#include "io/imgICS.h"
#include "io/ozrio.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSReader;
using ozr::Vector3d;
using ozr_test::IcsFixture;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::ThrownMessage;
using ozr_test::WriteFileBytes;
using VoxelVOI = ozr::VOI<ozr::T_pair<int, unsigned long> >;

std::string Changed(const std::string& path) {
  return "ICSReader: the file '" + path + "' changed while it was read.";
}

// Two versions of one image: 8 x 6 x 4 GRAY8, every voxel `value`, every
// axis `scale` microns.
IcsFixture Version(unsigned char value, double scale, int version, bool gzip) {
  IcsFixture f;
  f.dims = {8, 6, 4};
  f.data.assign(8 * 6 * 4, value);
  for (int axis = 0; axis < 3; ++axis) f.positions.push_back({axis, 0.0, scale, "micrometers"});
  f.version = version;
  f.gzip = gzip;
  return f;
}

// Puts `from` in the place of `to` in one rename.
void Replace(const std::string& from, const std::string& to) { ASSERT_EQ(0, ::rename(from.c_str(), to.c_str())); }

// Overwrites the last `n` bytes of the file in place (the same inode) and
// moves its modification time on, as a later write would.
void RewriteTail(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  const std::string other(n, '\x7f');
  ASSERT_EQ(static_cast<ssize_t>(n), ::pwrite(fd, other.data(), n, st.st_size - static_cast<off_t>(n)));
  // A coarse file-system clock may give the write the same time as the
  // file's creation; a later time is what another writer would leave.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 10;
  ASSERT_EQ(0, ::futimens(fd, times));
  ASSERT_EQ(0, ::close(fd));
}

// ---------------------------------------------------------------------------
// The files held

TEST(IcsInputFile, UnchangedUntilItsNameNamesAnotherFile) {
  TempDir dir;
  const std::string path = dir.file("x.ics");
  WriteFileBytes(path, "abc");
  ozr::ics::InputFile file(path);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(ozr_test::kNothingThrown, ThrownMessage([&] { file.CheckUnchanged(); }));
  // Another name for it changes nothing that matters.
  ASSERT_EQ(0, ::link(path.c_str(), dir.file("other").c_str()));
  EXPECT_EQ(ozr_test::kNothingThrown, ThrownMessage([&] { file.CheckUnchanged(); }));
  WriteFileBytes(dir.file("new"), "abc");
  Replace(dir.file("new"), path);
  EXPECT_EQ(Changed(path), ThrownMessage([&] { file.CheckUnchanged(); }));
  ASSERT_EQ(0, ::unlink(path.c_str()));
  EXPECT_EQ(Changed(path), ThrownMessage([&] { file.CheckUnchanged(); }));
}

TEST(IcsInputFile, RewrittenInPlace) {
  TempDir dir;
  const std::string path = dir.file("x.ics");
  WriteFileBytes(path, "abcdef");
  ozr::ics::InputFile same_length(path);
  RewriteTail(path, 2);
  EXPECT_EQ(Changed(path), ThrownMessage([&] { same_length.CheckUnchanged(); }));
  ozr::ics::InputFile cut(path);
  ASSERT_EQ(0, ::truncate(path.c_str(), 3));
  EXPECT_EQ(Changed(path), ThrownMessage([&] { cut.CheckUnchanged(); }));
}

// What libics parses through the descriptor's name is the file first
// opened, whatever its path names by then.
TEST(IcsInputFile, LibicsParsesTheFileHeldThroughItsDescriptor) {
  TempDir dir;
  const std::string path = dir.file("x.ics");
  ozr_test::WriteIcs(path, Version(10, 0.5, 2, false));
  ozr::ics::InputFile file(path);
  IcsFixture other = Version(20, 2.0, 2, false);
  other.dims = {3, 2};
  other.positions.resize(2);
  other.data.assign(6, 20);
  ozr_test::WriteIcs(dir.file("y.ics"), other);
  Replace(dir.file("y.ics"), path);

  const std::string by_fd = file.DescriptorPath();
  ASSERT_FALSE(by_fd.empty()) << "no descriptor names on this system";
  ICS* ics = nullptr;
  ASSERT_EQ(IcsErr_Ok, IcsOpen(&ics, by_fd.c_str(), "rf"));
  Ics_DataType dt;
  int nd = 0;
  size_t dims[ICS_MAXDIM] = {};
  EXPECT_EQ(IcsErr_Ok, IcsGetLayout(ics, &dt, &nd, dims));
  IcsClose(ics);
  EXPECT_EQ(3, nd);
  EXPECT_EQ(8u, dims[0]);
}

// ---------------------------------------------------------------------------
// The reader

// How the files of a case are laid out.
struct Files {
  const char* what;
  int version;
  bool gzip;
  bool fallback;  // version 1 data only as ".ids.gz"
  bool source;    // version 2 data in a file of their own
};

const Files kFiles[] = {
    {"v2", 2, false, false, false},        {"v2_gzip", 2, true, false, false},
    {"v1", 1, false, false, false},        {"v1_gzip", 1, true, false, false},
    {"v1_ids_gz", 1, false, true, false},  {"v2_own_source", 2, false, false, true},
};

// Writes base.ics and its data file for the case. An own source is always
// named x.raw in the header, so that y.raw can be put in its place.
void Write(const TempDir& dir, const Files& f, const std::string& base, unsigned char value, double scale) {
  const std::string header = dir.file(base + ".ics");
  if (f.source) {
    const std::string data(8 * 6 * 4, static_cast<char>(value));
    WriteFileBytes(dir.file(base + ".raw"), data);
    WriteFileBytes(header,
                   "\t\nics_version\t2.0\nfilename\tx\nsource\tfile\t" + dir.file("x.raw") +
                       "\nsource\toffset\t0\nlayout\tparameters\t4\nlayout\torder\tbits\tx\ty\tz\n"
                       "layout\tsizes\t8\t8\t6\t4\nrepresentation\tformat\tinteger\nrepresentation\tsign\tunsigned\n"
                       "representation\tcompression\tuncompressed\nparameter\tscale\t1\t" +
                       std::to_string(scale) + "\t" + std::to_string(scale) + "\t" + std::to_string(scale) +
                       "\nparameter\tunits\tbits\tmicrometers\tmicrometers\tmicrometers\nend\t\n");
    return;
  }
  ozr_test::WriteIcs(header, Version(value, scale, f.version, f.gzip));
  if (f.fallback) {
    const std::string ids = dir.file(base + ".ids");
    WriteFileBytes(ids + ".gz", ozr_test::GzipMember(ReadFileBytes(ids)));
    ASSERT_EQ(0, ::unlink(ids.c_str()));
  }
}

// The data file of the case, named after `base`; empty for version 2 data
// in the header's file.
std::string DataFile(const TempDir& dir, const Files& f, const std::string& base) {
  if (f.source) return dir.file(base + ".raw");
  if (f.version == 2) return "";
  return dir.file(base + (f.fallback ? ".ids.gz" : ".ids"));
}

enum class Mode { kWhole, kRegion, kChannel };
const Mode kModes[] = {Mode::kWhole, Mode::kRegion, Mode::kChannel};
const VoxelVOI kBox(Vector3d<int>(1, 1, 1), Vector3d<unsigned long>(3, 2, 2));

std::unique_ptr<ICSReader> Open(const std::string& name, Mode mode) {
  auto r = std::make_unique<ICSReader>(name.c_str(), mode == Mode::kRegion ? &kBox : nullptr);
  r->ChooseChannel(mode == Mode::kChannel ? 0 : -1);
  return r;
}

void Load(ICSReader& r, Mode mode) {
  std::vector<unsigned char> v(mode == Mode::kRegion ? 12 : 8 * 6 * 4);
  r.LoadImageData(v.data());
}

// What is done to the files between two steps of a read.
struct Change {
  const char* what;
  // Returns the file the reader must name in its refusal.
  std::function<std::string(const TempDir&, const Files&)> apply;
};

const Change kHeaderReplaced{"header_replaced", [](const TempDir& dir, const Files& f) {
                               Write(dir, f, "y", 20, 2.0);
                               Replace(dir.file("y.ics"), dir.file("x.ics"));
                               return dir.file("x.ics");
                             }};

const Change kDataReplaced{"data_replaced", [](const TempDir& dir, const Files& f) {
                             Write(dir, f, "y", 20, 2.0);
                             const std::string data = DataFile(dir, f, "x");
                             if (data.empty()) {
                               Replace(dir.file("y.ics"), dir.file("x.ics"));
                               return dir.file("x.ics");
                             }
                             Replace(DataFile(dir, f, "y"), data);
                             return data;
                           }};

const Change kDataRewritten{"data_rewritten_in_place", [](const TempDir& dir, const Files& f) {
                              std::string data = DataFile(dir, f, "x");
                              if (data.empty()) data = dir.file("x.ics");
                              RewriteTail(data, 4);
                              return data;
                            }};

const Change kDataCut{"data_cut_in_place", [](const TempDir& dir, const Files& f) {
                        std::string data = DataFile(dir, f, "x");
                        if (data.empty()) data = dir.file("x.ics");
                        struct stat st;
                        EXPECT_EQ(0, ::stat(data.c_str(), &st));
                        EXPECT_EQ(0, ::truncate(data.c_str(), st.st_size - 1));
                        return data;
                      }};

const Change kHeaderRemoved{"header_removed", [](const TempDir& dir, const Files&) {
                              EXPECT_EQ(0, ::unlink(dir.file("x.ics").c_str()));
                              return dir.file("x.ics");
                            }};

// Changed after LoadImageInfo: the data read refuses, in every mode.
TEST(IcsReaderSameFile, ChangedBeforeTheDataAreRead) {
  for (const Files& f : kFiles)
    for (const Change& c : {kHeaderReplaced, kDataReplaced, kDataRewritten, kDataCut, kHeaderRemoved})
      for (Mode mode : kModes) {
        TempDir dir;
        Write(dir, f, "x", 10, 0.5);
        auto r = Open(dir.file("x.ics"), mode);
        r->LoadImageInfo();
        const std::string named = c.apply(dir, f);
        EXPECT_EQ(Changed(named), ThrownMessage([&] { Load(*r, mode); }))
            << f.what << " " << c.what << " mode " << static_cast<int>(mode);
      }
}

// Changed between opening the header and LoadImageInfo: a data file opened
// now must have the header still beside it; data in the header's own file
// come from the header read.
TEST(IcsReaderSameFile, ChangedBeforeTheDataFileIsOpened) {
  for (const Files& f : kFiles) {
    TempDir dir;
    Write(dir, f, "x", 10, 0.5);
    auto r = Open(dir.file("x.ics"), Mode::kWhole);
    kHeaderReplaced.apply(dir, f);
    if (f.version == 1 || f.source) {
      EXPECT_EQ(Changed(dir.file("x.ics")), ThrownMessage([&] { r->LoadImageInfo(); })) << f.what;
    } else {
      r->LoadImageInfo();
      EXPECT_FLOAT_EQ(2.0f, (*r->GetResolution())[0]) << f.what << ": the first file's scale";
      EXPECT_EQ(Changed(dir.file("x.ics")), ThrownMessage([&] { Load(*r, Mode::kWhole); })) << f.what;
    }
  }
}

// Left alone, or only given another name, every case reads.
TEST(IcsReaderSameFile, UnchangedFilesRead) {
  for (const Files& f : kFiles)
    for (Mode mode : kModes) {
      TempDir dir;
      Write(dir, f, "x", 10, 0.5);
      auto r = Open(dir.file("x.ics"), mode);
      r->LoadImageInfo();
      ASSERT_EQ(0, ::link(dir.file("x.ics").c_str(), dir.file("another.ics").c_str()));
      std::vector<unsigned char> v(mode == Mode::kRegion ? 12 : 8 * 6 * 4, 0);
      r->LoadImageData(v.data());
      EXPECT_EQ(std::vector<unsigned char>(v.size(), 10), v) << f.what << " mode " << static_cast<int>(mode);
    }
}

// ---------------------------------------------------------------------------
// The probe and the load

// A caller that probes the voxel type and then loads a volume of that type
// gets one file: another type is refused by the load, and a replacement of
// the same type loads whole, its voxels with its own resolution.
TEST(IcsProbeThenLoad, OneFileOrRefused) {
  TempDir dir;
  const std::string x = dir.file("x.ics");
  ozr_test::WriteIcs(x, Version(10, 0.5, 2, false));
  ASSERT_EQ(ozr::GRAY8, ozr::ReadImageType(x.c_str()));

  IcsFixture wider = Version(10, 0.5, 2, false);
  wider.data_type = Ics_uint16;
  wider.data.assign(8 * 6 * 4 * 2, 1);
  ozr_test::WriteIcs(dir.file("y.ics"), wider);
  Replace(dir.file("y.ics"), x);
  const std::string m = ThrownMessage([&] { ozr::Image3d<unsigned char> image(x.c_str()); });
  EXPECT_NE(std::string::npos, m.find("Incompatible input file type")) << m;

  ozr_test::WriteIcs(dir.file("z.ics"), Version(20, 2.0, 2, false));
  Replace(dir.file("z.ics"), x);
  ozr::Image3d<unsigned char> image(x.c_str());
  EXPECT_EQ(20, image.GetVoxel(0, 0, 0));
  EXPECT_EQ(20, image.GetVoxel(7, 5, 3));
  EXPECT_FLOAT_EQ(0.5f, image.GetResolution().GetRes()[0]);
}

}  // namespace
