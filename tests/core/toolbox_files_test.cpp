// File-name helpers, the current directory and mask expansion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"
#include "tests/support/tempdir.h"

namespace {

// The path keeps its trailing separator and the extension loses its dot, so "/data/vol.tif" splits
// into "/data/", "vol" and "tif".
struct SplitCase {
  std::string fn, path, name, ext;
};

class ToolboxFileNames : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ToolboxFileNames, SplitsIntoPathNameAndExtension) {
  const SplitCase& c = GetParam();
  // The outputs start with text so that an empty result proves the helper cleared them instead of
  // leaving them alone.
  std::string ext = "stale", path = "stale";
  ozr::GetExtension(c.fn, ext);
  EXPECT_EQ(ext, c.ext);
  ozr::GetPath(c.fn, path);
  EXPECT_EQ(path, c.path);

  std::string p = "stale", n = "stale", e = "stale";
  ozr::SplitFilename(c.fn, p, n, e);
  EXPECT_EQ(p, c.path);
  EXPECT_EQ(n, c.name);
  EXPECT_EQ(e, c.ext);
}

// Both slash kinds end the path, and a dot counts for the extension if it comes after the last of
// them, so "dir.d/name" has none. The last dot wins. A dot at the very end starts no extension and
// stays in the name, as in "a.", while ".hidden" is all extension with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolboxFileNames,
    ::testing::Values(
        SplitCase{"img.tif", "", "img", "tif"},
        SplitCase{"/data/vol.tif", "/data/", "vol", "tif"},
        SplitCase{"a.tar.gz", "", "a.tar", "gz"},
        SplitCase{"a.b.c", "", "a.b", "c"},
        SplitCase{".hidden", "", "", "hidden"},
        SplitCase{"dir/.hidden", "dir/", "", "hidden"},
        SplitCase{"a.", "", "a.", ""},
        SplitCase{"name.", "", "name.", ""},
        SplitCase{"name", "", "name", ""},
        SplitCase{"dir.d/name", "dir.d/", "name", ""},
        SplitCase{"dir.x\\file", "dir.x\\", "file", ""},
        SplitCase{"c:\\data\\img.ics", "c:\\data\\", "img", "ics"},
        SplitCase{"mixed/a\\b.c", "mixed/a\\", "b", "c"},
        SplitCase{"dir/", "dir/", "", ""},
        SplitCase{"/", "/", "", ""},
        SplitCase{"", "", "", ""},
        SplitCase{"x/.", "x/", ".", ""},
        SplitCase{"/a/b/c.TIF", "/a/b/", "c", "TIF"}));

TEST(ToolboxFileNamesAliasing, SplitFilenameMayWriteIntoItsInput) {
  std::string fn = "/data/vol.tif";
  std::string name, ext;
  // The input string is also the path output. Name and extension must not be looked up in it after
  // the path is stored, or they would be searched for in "/data/" and come out empty.
  ozr::SplitFilename(fn, fn, name, ext);
  EXPECT_EQ(fn, "/data/");
  EXPECT_EQ(name, "vol");
  EXPECT_EQ(ext, "tif");
}

// Restores the working directory when a test leaves.
class CwdGuard {
 public:
  // An open descriptor identifies the directory itself, so going back needs no path text. If open
  // fails, fd_ is negative and the destructor does nothing.
  CwdGuard() : fd_(open(".", O_RDONLY | O_DIRECTORY)) {}
  ~CwdGuard() {
    if (fd_ >= 0) {
      if (fchdir(fd_) != 0) ADD_FAILURE() << "cannot restore the working directory";
      close(fd_);
    }
  }
  // A copy would hold the same descriptor, and the second destructor would then use and close one
  // that is already closed.
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  int fd_;
};

// With a null buffer realpath allocates the result, which has to be freed here. An unresolvable
// path gives an empty string.
std::string RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : "";
  free(r);
  return out;
}

TEST(ToolboxDirectory, SetDirThenGetDir) {
  ozr_test::TempDir tmp;
  CwdGuard guard;  // leaves the folder before it is removed
  ozr::SetDir(tmp.path().c_str());
  // The temporary folder may be reached through a symbolic link, while the current directory is
  // reported resolved, so the expected path is resolved too.
  EXPECT_EQ(ozr::GetDir(), RealPath(tmp.path()));
}

TEST(ToolboxDirectory, SetDirFailureKeepsDirectoryAndNamesTheError) {
  ozr_test::TempDir tmp;
  CwdGuard guard;  // leaves the folder before it is removed
  ozr::SetDir(tmp.path().c_str());
  const std::string before = ozr::GetDir();
  const std::string missing = tmp.file("no-such-dir");
  try {
    ozr::SetDir(missing.c_str());
    FAIL() << "no exception";
  } catch (const ozr::IOException& e) {
    EXPECT_EQ(e.message, std::string("SetDir: ") + std::strerror(ENOENT));
  }
  EXPECT_EQ(ozr::GetDir(), before);
}

TEST(ToolboxDirectory, GetDirFailsForAPathOf1024BytesOrMore) {
  ozr_test::TempDir tmp;
  CwdGuard guard;  // leaves the folder before it is removed
  ozr::SetDir(tmp.path().c_str());
  // Walk down relative to the current folder until the absolute path is long.
  const std::string part(200, 'd');
  // The length is tracked by hand because GetDir is expected to fail once the path has grown too
  // long.
  size_t length = ozr::GetDir().size();
  // A step adds 201 bytes, 200 for the name and one for the slash. From a 20-byte start, five
  // steps give 1025 and the sixth gives 1226, which ends the loop well past 1024.
  while (length < 1100) {
    ASSERT_EQ(mkdir(part.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(chdir(part.c_str()), 0) << std::strerror(errno);
    length += part.size() + 1;
  }
  try {
    const std::string dir = ozr::GetDir();
    FAIL() << "no exception, got " << dir.size() << " bytes";
  } catch (const ozr::IOException& e) {
    EXPECT_EQ(e.message, std::string("GetDir: ") + std::strerror(ERANGE));
  }
}

TEST(ToolboxMaskExpand, PlainNameReplacesTheList) {
  std::vector<std::string> names = {"old1", "old2"};
  // The test creates no vol.tif, so a mask without wildcards comes back as given and counts as one
  // entry.
  EXPECT_EQ(ozr::MaskExpand("vol.tif", names, false), 1u);
  EXPECT_EQ(names, std::vector<std::string>{"vol.tif"});
}

TEST(ToolboxMaskExpand, RegularExpressionsAreNotSupported) {
  std::vector<std::string> names = {"old"};
  try {
    ozr::MaskExpand("^vol_[0-9].tif", names, true);
    FAIL() << "no exception";
  } catch (const ozr::IOException& e) {
    EXPECT_EQ(e.message,
              "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX flag and "
              "recompile the ozrlibs.");
  }
  // The list is emptied before the exception is thrown, so a caller that catches it must not
  // expect its old entries.
  EXPECT_TRUE(names.empty());
}

TEST(ToolboxMaskExpand, NullMaskIsRefused) {
  std::vector<std::string> names = {"old"};
  EXPECT_THROW(ozr::MaskExpand(nullptr, names, false), ozr::InternalException);
  EXPECT_TRUE(names.empty());
}

}  // namespace
