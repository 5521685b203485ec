// The output-file owner: files appear under their final names only at
// Commit, an older file stays until then, and nothing temporary survives a
// failure, a destruction or a termination signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/basic.h"
#include "io/outputfile.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::OutputFiles;
using ozr_test::FileExists;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::WriteFileBytes;

// Every name in a folder, hidden ones too, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(OutputFiles, TemporaryKeepsBaseNameInPlainlyNamedFolderBeside) {
  TempDir dir;
  OutputFiles set;
  const std::string tmp = set.Add(dir.file("out.tif"));
  EXPECT_EQ("out.tif", Base(tmp));
  EXPECT_EQ(dir.path(), Parent(Parent(tmp)));
  EXPECT_EQ(0u, Base(Parent(tmp)).rfind(".out.tif.unfinished-", 0)) << tmp;
  EXPECT_FALSE(FileExists(tmp)) << "Add makes the folder, not the file";
  EXPECT_EQ(tmp, set.Add(dir.file("out.tif"))) << "one name, one temporary";
}

TEST(OutputFiles, CommitReplacesTheOldFileOnlyThen) {
  TempDir dir;
  const std::string out = dir.file("out.tif");
  WriteFileBytes(out, "old");
  OutputFiles set;
  const std::string tmp = set.Add(out);
  WriteFileBytes(tmp, "new contents");
  EXPECT_EQ("old", ReadFileBytes(out));
  set.Commit();
  EXPECT_EQ("new contents", ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{"out.tif"}, Entries(dir.path()));
}

// Files of one set in one folder share one private folder; another folder
// gets its own. All of them are in place after one Commit.
TEST(OutputFiles, OneFolderPerDestinationAndAllCommittedTogether) {
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
  const std::vector<std::string> finals = {dir.file("a.ics"), dir.file("a.ids"), dir.file("sub/b.tif")};
  OutputFiles set;
  std::vector<std::string> temps;
  for (const std::string& f : finals) temps.push_back(set.Add(f));
  EXPECT_EQ(Parent(temps[0]), Parent(temps[1]));
  EXPECT_NE(Parent(temps[0]), Parent(temps[2]));
  for (size_t i = 0; i < temps.size(); ++i) WriteFileBytes(temps[i], "file " + std::to_string(i));
  EXPECT_EQ(2u, Entries(dir.path()).size()) << "one private folder and sub";
  set.Commit();
  for (size_t i = 0; i < finals.size(); ++i) EXPECT_EQ("file " + std::to_string(i), ReadFileBytes(finals[i]));
  EXPECT_EQ((std::vector<std::string>{"a.ics", "a.ids", "sub"}), Entries(dir.path()));
  EXPECT_EQ(std::vector<std::string>{"b.tif"}, Entries(dir.file("sub")));
}

// A set that is not committed, however it ends, leaves the old file as it
// was and nothing else.
struct Unfinished {
  const char* what;
  void (*end)(OutputFiles& set, const std::string& final_name);
};

void PrintTo(const Unfinished& c, std::ostream* os) { *os << c.what; }

class OutputFilesUnfinished : public ::testing::TestWithParam<Unfinished> {};

TEST_P(OutputFilesUnfinished, OldFileStaysAndNoTemporaryIsLeft) {
  TempDir dir;
  const std::string out = dir.file("out.tif");
  WriteFileBytes(out, "old");
  {
    OutputFiles set;
    const std::string tmp = set.Add(out);
    WriteFileBytes(tmp, "half");
    GetParam().end(set, out);
  }
  EXPECT_EQ("old", ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{"out.tif"}, Entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OutputFilesUnfinished,
    ::testing::Values(
        Unfinished{"destroyed", [](OutputFiles&, const std::string&) {}},
        Unfinished{"removed_by_the_signal_path",
                   [](OutputFiles&, const std::string&) { ozr::RemoveUnfinishedOutputs(); }},
        // A second file that the writer never made: Commit fails naming it,
        // before anything is renamed.
        Unfinished{"commit_fails", [](OutputFiles& set, const std::string& out) {
                     const std::string other = Parent(out) + "/never.ids";
                     set.Add(other);
                     const std::string m = ozr_test::ThrownMessage([&] { set.Commit(); });
                     EXPECT_NE(std::string::npos, m.find(other)) << m;
                     EXPECT_EQ(std::string::npos, m.find("unfinished")) << m;
                   }}),
    [](const ::testing::TestParamInfo<Unfinished>& info) { return std::string(info.param.what); });

// Names that cannot be written give an IOException naming the final file,
// and nothing is made.
struct Refused {
  const char* what;
  const char* name;     // inside the test folder
  const char* prepare;  // what the test folder holds first
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class OutputFilesRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(OutputFilesRefused, IOExceptionNamingTheFinalFile) {
  const Refused& c = GetParam();
  TempDir dir;
  const std::string prepare = c.prepare;
  if (prepare == "read_only") {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0500));
  } else if (prepare == "folder") {
    ASSERT_EQ(0, mkdir(dir.file(c.name).c_str(), 0700));
  } else if (prepare == "dangling_link") {
    ASSERT_EQ(0, symlink("nowhere", dir.file(c.name).c_str()));
  } else if (prepare == "device_link") {
    ASSERT_EQ(0, symlink("/dev/null", dir.file(c.name).c_str()));
  }
  const std::vector<std::string> before = Entries(dir.path());
  const std::string final_name = dir.file(c.name);
  OutputFiles set;
  const std::string m = ozr_test::ThrownMessage([&] { set.Add(final_name); });
  EXPECT_NE(std::string::npos, m.find(final_name)) << m;
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(before, Entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFilesRefused,
                         ::testing::Values(Refused{"missing_folder", "missing/out.tif", ""},
                                           Refused{"folder_not_writable", "out.tif", "read_only"},
                                           Refused{"name_is_a_folder", "out.tif", "folder"},
                                           Refused{"dangling_link", "out.tif", "dangling_link"},
                                           Refused{"link_to_a_device", "out.tif", "device_link"}),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.what); });

// In-place saves keep who may read the file; a link stays a link and the
// file it leads to is the one replaced.
TEST(OutputFiles, ReplacedFileKeepsItsPermissionsAndLinks) {
  TempDir dir;
  const std::string target = dir.file("private.tif");
  const std::string link = dir.file("link.tif");
  WriteFileBytes(target, "old");
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  ASSERT_EQ(0, symlink("private.tif", link.c_str()));
  OutputFiles set;
  WriteFileBytes(set.Add(link), "new");
  set.Commit();
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("new", ReadFileBytes(target));
  EXPECT_EQ((std::vector<std::string>{"link.tif", "private.tif"}), Entries(dir.path()));
}

// Two saves to one name at once write apart; the last commit wins whole.
TEST(OutputFiles, ConcurrentSetsToOneNameDoNotMix) {
  TempDir dir;
  const std::string out = dir.file("out.tif");
  OutputFiles first, second;
  const std::string a = first.Add(out), b = second.Add(out);
  EXPECT_NE(a, b);
  WriteFileBytes(a, std::string(1000, 'a'));
  WriteFileBytes(b, std::string(10, 'b'));
  second.Commit();
  first.Commit();
  EXPECT_EQ(std::string(1000, 'a'), ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{"out.tif"}, Entries(dir.path()));
}

// Two processes committing sets of many files into one folder at once: the
// folder is locked while a set is renamed, so every name ends with the
// contents of the same one.
TEST(OutputFiles, ConcurrentSetsOfManyFilesEndWhole) {
  TempDir dir;
  const int kFiles = 64;
  for (int round = 0; round < 10; ++round) {
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> children;
    for (const char* mark : {"a", "b"}) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        OutputFiles set;
        for (int i = 0; i < kFiles; ++i) WriteFileBytes(set.Add(dir.file("f" + std::to_string(i))), mark);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(2);  // starts when the pipe closes
        set.Commit();
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string first = ReadFileBytes(dir.file("f0"));
    for (int i = 1; i < kFiles; ++i) ASSERT_EQ(first, ReadFileBytes(dir.file("f" + std::to_string(i)))) << round;
    EXPECT_EQ(size_t(kFiles), Entries(dir.path()).size());
  }
}

// What the command's handlers do: remove every pending file and folder,
// then die of the signal.
void RemoveAndDie(int sig) {
  ozr::RemoveUnfinishedOutputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

TEST(OutputFiles, TerminationSignalLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string out = dir.file("out.tif");
  WriteFileBytes(out, "old");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGTERM, RemoveAndDie);
    OutputFiles set, other;
    WriteFileBytes(set.Add(out), "half");
    WriteFileBytes(other.Add(dir.file("b.ics")), "half");
    raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ("old", ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{"out.tif"}, Entries(dir.path()));
}

}  // namespace
