// The output-file owner: files appear under their final names only at
// Commit, an older file stays until then, and nothing temporary survives a
// failure, a destruction or a termination signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/basic.h"
#include "io/imgICS.h"
#include "io/output/rename_hook.h"
#include "io/outputfile.h"
#include "io/ozrio.h"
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

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;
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

// Only a slash separates the folder from the name: a backslash is one more
// character of the file's name.
TEST(OutputFiles, BackslashStaysInTheFileName) {
  TempDir dir;
  const std::string out = dir.file("a\\b.tif");
  OutputFiles set;
  const std::string tmp = set.Add(out);
  EXPECT_EQ("a\\b.tif", Base(tmp));
  EXPECT_EQ(dir.path(), Parent(Parent(tmp)));
  WriteFileBytes(tmp, "new");
  set.Commit();
  EXPECT_EQ("new", ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{"a\\b.tif"}, Entries(dir.path()));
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

// In-place saves keep who owns the file and who may read it; a link stays
// a link and the file it leads to is the one replaced.
TEST(OutputFiles, ReplacedFileKeepsItsOwnerPermissionsAndLinks) {
  TempDir dir;
  const std::string target = dir.file("private.tif");
  const std::string link = dir.file("link.tif");
  WriteFileBytes(target, "old");
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  // Root may give the file away; anyone else keeps their own.
  const uid_t owner = geteuid() == 0 ? kNobody : geteuid();
  const gid_t group = geteuid() == 0 ? kNogroup : getegid();
  ASSERT_EQ(0, chown(target.c_str(), owner, group));
  ASSERT_EQ(0, symlink("private.tif", link.c_str()));
  OutputFiles set;
  WriteFileBytes(set.Add(link), "new");
  set.Commit();
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(owner, st.st_uid);
  EXPECT_EQ(group, st.st_gid);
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

// A child forked while a save is under way (to run another program, say)
// that takes a signal leaves the parent's files alone.
TEST(OutputFiles, ForkedChildsSignalPathLeavesTheParentsFiles) {
  TempDir dir;
  OutputFiles set;
  const std::string tmp = set.Add(dir.file("out.tif"));
  WriteFileBytes(tmp, "half");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ozr::RemoveUnfinishedOutputs();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ("half", ReadFileBytes(tmp));
  set.Commit();
  EXPECT_EQ("half", ReadFileBytes(dir.file("out.tif")));
}

// ---------------------------------------------------------------------------
// A set of several files commits whole

// Every entry of a folder with its bytes; a folder shows as "<folder>".
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& n : Entries(dir)) {
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      files[n] = "<folder>";
    else
      files[n] = ReadFileBytes(dir + "/" + n);
  }
  return files;
}

bool HasPrivateFolder(const std::string& dir) {
  for (const std::string& n : Entries(dir))
    if (n.find(".unfinished-") != std::string::npos) return true;
  return false;
}

const ozr::Vector3d<size_t> kSetSize(4, 3, 40);

std::vector<unsigned char> SetVoxels(unsigned char seed) {
  std::vector<unsigned char> v(kSetSize.x * kSetSize.y * kSetSize.z);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

// An OZR header and its forty slices.
void SaveOzr(const std::string& dir, unsigned char seed) {
  const std::vector<unsigned char> v = SetVoxels(seed);
  ozr::WriterHandle w(ozr::CreateWriter((dir + "/vol.ozr").c_str(), ozr::IMG_OZR, kSetSize));
  w->SetDim(kSetSize);
  w->SetVoxelType(ozr::GRAY8);
  w->SaveImageInfo();
  w->SaveImageData(v.data());
}

// An ICS version 1 header and its data file.
void SaveIcsVersion1(const std::string& dir, unsigned char seed) {
  const std::vector<unsigned char> v = SetVoxels(seed);
  ozr::ICSWriter w((dir + "/vol.ics").c_str(), 1);
  w.SetDim(kSetSize);
  w.SetVoxelType(ozr::GRAY8);
  w.SaveImageInfo();
  w.SaveImageData(v.data());
}

// What strikes the commit once its first file is in place.
enum class Strike { kThisThread, kAnotherThread };

struct Interrupted {
  int signal;
  const char* format;
  void (*save)(const std::string& dir, unsigned char seed);
  Strike strike;
};

void PrintTo(const Interrupted& c, std::ostream* os) { *os << c.signal << " " << c.format; }

int g_strike_signal = 0;
pthread_t g_other_thread;
std::atomic<bool> g_handler_entered{false};

// The command's handler: remove what is unfinished, then die of the signal
// (installed with SA_RESETHAND).
void MarkRemoveAndDie(int sig) {
  g_handler_entered = true;
  ozr::RemoveUnfinishedOutputs();
  raise(sig);
}

void RaiseAfterFirstRename(size_t renamed) {
  if (renamed == 1) raise(g_strike_signal);
}

// The handler runs on another thread while this one commits; it is given
// time to ask the commit to undo itself.
void SignalOtherThreadAfterFirstRename(size_t renamed) {
  if (renamed != 1) return;
  pthread_kill(g_other_thread, g_strike_signal);
  while (!g_handler_entered) sched_yield();
  const timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

class InterruptedCommit : public ::testing::TestWithParam<Interrupted> {};

TEST_P(InterruptedCommit, LeavesOneWholeSetAndNoPrivateFolder) {
  const Interrupted& c = GetParam();
  TempDir dir, fresh;
  c.save(dir.path(), 1);
  c.save(fresh.path(), 2);  // what the interrupted save would have made
  const std::map<std::string, std::string> older = Snapshot(dir.path()), newer = Snapshot(fresh.path());
  ASSERT_EQ(older.size(), newer.size());
  ASSERT_NE(older, newer);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);  // a hang ends as SIGALRM, not as a stuck test
    struct sigaction action = {};
    action.sa_handler = MarkRemoveAndDie;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);
    sigaction(c.signal, &action, nullptr);
    g_strike_signal = c.signal;
    if (c.strike == Strike::kAnotherThread) {
      std::thread other([] {
        for (;;) pause();
      });
      g_other_thread = other.native_handle();
      other.detach();
      ozr::output_internal::SetRenameHook(SignalOtherThreadAfterFirstRename);
    } else {
      ozr::output_internal::SetRenameHook(RaiseAfterFirstRename);
    }
    try {
      c.save(dir.path(), 2);
    } catch (const ozr::IOException&) {
    }
    for (;;) pause();  // the handler ends the process
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(c.signal, WTERMSIG(status));
  const std::map<std::string, std::string> after = Snapshot(dir.path());
  if (c.strike == Strike::kThisThread) {
    EXPECT_TRUE(after == older) << "the older set is not as it was";
  } else {
    // The commit may have ended before the handler reached it.
    EXPECT_TRUE(after == older || after == newer) << "a mixed set";
  }
  EXPECT_FALSE(HasPrivateFolder(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedCommit,
    ::testing::Values(Interrupted{SIGTERM, "ozr", SaveOzr, Strike::kThisThread},
                      Interrupted{SIGINT, "ozr", SaveOzr, Strike::kThisThread},
                      Interrupted{SIGHUP, "ozr", SaveOzr, Strike::kThisThread},
                      Interrupted{SIGTERM, "ics_v1", SaveIcsVersion1, Strike::kThisThread},
                      Interrupted{SIGINT, "ics_v1", SaveIcsVersion1, Strike::kThisThread},
                      Interrupted{SIGHUP, "ics_v1", SaveIcsVersion1, Strike::kThisThread},
                      Interrupted{SIGTERM, "ozr", SaveOzr, Strike::kAnotherThread},
                      Interrupted{SIGTERM, "ics_v1", SaveIcsVersion1, Strike::kAnotherThread}),
    [](const ::testing::TestParamInfo<Interrupted>& info) {
      const int sig = info.param.signal;
      return std::string(sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP") + "_" + info.param.format +
             (info.param.strike == Strike::kAnotherThread ? "_on_another_thread" : "");
    });

// SIGKILL while a set is renamed into place is what no handler can undo:
// the set is mixed, and the private folder holds every older file of the
// set as ".older-<name>" beside the new files not yet renamed, so moving
// those back restores the older set.
TEST(OutputFiles, KillDuringACommitLeavesEveryOlderFileInThePrivateFolder) {
  TempDir dir, fresh;
  SaveOzr(dir.path(), 1);
  SaveOzr(fresh.path(), 2);
  const std::map<std::string, std::string> older = Snapshot(dir.path()), newer = Snapshot(fresh.path());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    g_strike_signal = SIGKILL;
    ozr::output_internal::SetRenameHook(RaiseAfterFirstRename);
    SaveOzr(dir.path(), 2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::string folder;
  for (const std::string& n : Entries(dir.path()))
    if (n.find(".unfinished-") != std::string::npos) folder = dir.file(n);
  ASSERT_FALSE(folder.empty());
  std::map<std::string, std::string> after = Snapshot(dir.path());
  after.erase(Base(folder));
  // The last slice, renamed first, is new; everything else still older.
  for (const auto& file : older) {
    const std::string& want = file.first == "vol_39.tif" ? newer.at(file.first) : file.second;
    EXPECT_TRUE(after.at(file.first) == want) << file.first;
  }
  const std::map<std::string, std::string> left = Snapshot(folder);
  for (const auto& file : older) {
    EXPECT_TRUE(left.at(".older-" + file.first) == file.second) << file.first;
    if (file.first != "vol_39.tif") {
      EXPECT_TRUE(left.at(file.first) == newer.at(file.first)) << file.first;
    }
  }
  EXPECT_EQ(2 * older.size() - 1, left.size());
  for (const auto& file : older)
    ASSERT_EQ(0, rename((folder + "/.older-" + file.first).c_str(), dir.file(file.first).c_str()));
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(Snapshot(dir.path()) == older);
}

// A stop signal the caller blocks itself (to take it with sigwait) is not
// the commit's to act on: the set goes into place.
TEST(OutputFiles, SignalTheCallerBlocksDoesNotCancelTheCommit) {
  TempDir dir;
  SaveOzr(dir.path(), 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    g_strike_signal = SIGTERM;
    ozr::output_internal::SetRenameHook(RaiseAfterFirstRename);
    try {
      SaveOzr(dir.path(), 2);
    } catch (const ozr::IOException&) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  TempDir fresh;
  SaveOzr(fresh.path(), 2);
  EXPECT_TRUE(Snapshot(dir.path()) == Snapshot(fresh.path()));
}

// The obstacle a test puts in the way of a later rename.
std::string g_obstacle;

void BlockALaterRename(size_t renamed) {
  if (renamed != 1) return;
  mkdir(g_obstacle.c_str(), 0700);
  WriteFileBytes(g_obstacle + "/inside", "x");
}

// A rename that fails part way puts back every older file already replaced
// and removes the new files that had none.
TEST(OutputFiles, RenameFailingPartWayPutsTheOlderSetBack) {
  TempDir dir;
  WriteFileBytes(dir.file("b"), "older b");
  WriteFileBytes(dir.file("c"), "older c");
  ASSERT_EQ(0, chmod(dir.file("c").c_str(), 0640));
  {
    OutputFiles set;
    for (const char* name : {"a", "b", "c", "d"}) WriteFileBytes(set.Add(dir.file(name)), std::string("new ") + name);
    // Renamed d, c, b, then a: a is a non-empty folder by then.
    g_obstacle = dir.file("a");
    ozr::output_internal::SetRenameHook(BlockALaterRename);
    const std::string m = ozr_test::ThrownMessage([&] { set.Commit(); });
    ozr::output_internal::SetRenameHook(nullptr);
    EXPECT_EQ(0u, m.find("Output: Cannot finish " + dir.file("a"))) << m;
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Entries(dir.path()));
  EXPECT_EQ("older b", ReadFileBytes(dir.file("b")));
  EXPECT_EQ("older c", ReadFileBytes(dir.file("c")));
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("c").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// ---------------------------------------------------------------------------
// A replace is refused where a plain write would be

// `body` in a child process as the user nobody when we are root (the files
// it needs must then be nobody's), as ourselves otherwise; its exit status,
// or -1.
int AsOrdinaryUser(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                           setresuid(kNobody, kNobody, kNobody) != 0))
      _exit(125);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A folder the ordinary user owns.
void GiveAway(const std::string& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(path.c_str(), kNobody, kNogroup));
  }
}

TEST(OutputFiles, FileTheCallerMayNotWriteIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  if (geteuid() == 0 && !ozr_test::OthersCanReach(dir.path())) GTEST_SKIP() << "nobody cannot reach " << dir.path();
  GiveAway(dir.path());
  const std::string keep = dir.file("keep.tif");
  WriteFileBytes(keep, "older");
  GiveAway(keep);
  ASSERT_EQ(0, chmod(keep.c_str(), 0444));
  const int status = AsOrdinaryUser([&] {
    OutputFiles set;
    const std::string m = ozr_test::ThrownMessage([&] { set.Add(keep); });
    return m == "Output: Cannot replace " + keep + " (Permission denied)" ? 0 : 1;
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("older", ReadFileBytes(keep));
  EXPECT_EQ(std::vector<std::string>{"keep.tif"}, Entries(dir.path()));
}

// A file the caller may write but not read cannot be linked where hard
// links are protected; in a set it is moved aside instead, and still put
// back by a failure. Its owner and group are not the caller's to give: the
// new file's group may then do no more than anyone.
TEST(OutputFiles, FileThatCannotBeLinkedIsStillKeptUntilTheSetIsInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a file of another user";
  TempDir dir;
  if (geteuid() == 0 && !ozr_test::OthersCanReach(dir.path())) GTEST_SKIP() << "nobody cannot reach " << dir.path();
  GiveAway(dir.path());
  const std::string foreign = dir.file("foreign");
  WriteFileBytes(foreign, "older");
  ASSERT_EQ(0, chmod(foreign.c_str(), 0662));
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failed" : "committed");
    const int status = AsOrdinaryUser([&] {
      OutputFiles set;
      WriteFileBytes(set.Add(dir.file("new")), "new");
      {
        FILE* f = fopen(set.Add(foreign).c_str(), "w");
        if (f == nullptr || fputs("replaced", f) < 0 || fclose(f) != 0) return 2;
      }
      g_obstacle = dir.file("new");
      ozr::output_internal::SetRenameHook(fail ? BlockALaterRename : nullptr);
      const std::string m = ozr_test::ThrownMessage([&] { set.Commit(); });
      return m == (fail ? "Output: Cannot finish " + dir.file("new") + " (Is a directory)" : ozr_test::kNothingThrown)
                 ? 0
                 : 1;
    });
    EXPECT_EQ(0, status);
    struct stat st;
    ASSERT_EQ(0, stat(foreign.c_str(), &st));
    if (fail) {
      EXPECT_EQ("older", ReadFileBytes(foreign));
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(0662u, st.st_mode & 07777);
      EXPECT_EQ((std::vector<std::string>{"foreign", "new"}), Entries(dir.path()));
      std::filesystem::remove_all(dir.file("new"));
    } else {
      EXPECT_EQ("replaced", ReadFileBytes(foreign));
      EXPECT_EQ(kNobody, st.st_uid);
      EXPECT_EQ(kNogroup, st.st_gid);
      EXPECT_EQ(0622u, st.st_mode & 07777);
      EXPECT_EQ((std::vector<std::string>{"foreign", "new"}), Entries(dir.path()));
    }
  }
}

// ---------------------------------------------------------------------------
// Paths as long as a direct write allows

// A folder under `dir` whose path is `length` characters long, made of
// components of at most 200.
std::string DeepFolder(const std::string& dir, size_t length) {
  std::string path = dir;
  while (path.size() < length) {
    const size_t n = std::min<size_t>(200, length - path.size() - 1);
    path += "/" + std::string(std::max<size_t>(n, 1), 'd');
    if (mkdir(path.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << path.size() << " characters deep";
  }
  return path;
}

TEST(OutputFiles, FinalNameNearTheSystemLimitCommits) {
  TempDir dir;
  const std::string base(200, 'b');
  const std::string folder = DeepFolder(dir.path(), PATH_MAX - 2 - base.size());
  const std::string out = folder + "/" + base;
  ASSERT_EQ(size_t(PATH_MAX - 1), out.size());
  WriteFileBytes(out, "older");
  OutputFiles set;
  const std::string tmp = set.Add(out);
  EXPECT_GE(tmp.size(), size_t(PATH_MAX)) << "beyond what a path may be";
  const int fd = set.Create(tmp, O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, write(fd, "new", 3));
  ASSERT_EQ(0, close(fd));
  // Named for a library with a fixed buffer: through /proc, same base name.
  const std::string short_name = set.ShortName(tmp, 512);
  ASSERT_FALSE(short_name.empty());
  EXPECT_LT(short_name.size(), 512u);
  EXPECT_EQ(base, Base(short_name));
  EXPECT_EQ("new", ReadFileBytes(short_name));
  EXPECT_EQ(tmp, set.ShortName(tmp, tmp.size() + 1)) << "a name short enough stays";
  set.Commit();
  EXPECT_EQ("new", ReadFileBytes(out));
  EXPECT_EQ(std::vector<std::string>{base}, Entries(folder));
}

// ---------------------------------------------------------------------------
// The registry under signals on any thread

std::atomic<int> g_walks{0};

void CountedRemoval(int) {
  ozr::RemoveUnfinishedOutputs();
  ++g_walks;
}

// Threads make, write, commit and drop sets while a signal whose handler
// walks the registry lands on each of them in turn (and on this thread):
// nothing freed under a walk, no race, no deadlock, nothing left behind.
TEST(OutputFilesRegistry, HandlerOnAnyThreadWhileOthersChangeTheSets) {
  TempDir dir;
  struct sigaction action = {}, before;
  action.sa_handler = CountedRemoval;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &before));
  std::atomic<bool> stop{false};
  const int kWorkers = 3;
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; !stop; ++round) {
        try {
          OutputFiles set;
          for (int k = 0; k < 3; ++k) {
            const std::string tmp = set.Add(dir.file("w" + std::to_string(t) + "_" + std::to_string(k)));
            const int fd = set.Create(tmp, O_WRONLY | O_TRUNC);
            if (fd >= 0) close(fd);
          }
          if (round % 2 == 0) set.Commit();
        } catch (const ozr::IOException&) {
          // a walk took the set: what a dying process sees
        }
      }
    });
  std::vector<pthread_t> targets;
  for (std::thread& w : workers) targets.push_back(w.native_handle());
  targets.push_back(pthread_self());
  const int kSignals = 3000;
  std::thread signaller([&] {
    const timespec pause{0, 20 * 1000};
    for (int i = 0; i < kSignals; ++i) {
      pthread_kill(targets[i % targets.size()], SIGUSR1);
      nanosleep(&pause, nullptr);
    }
    stop = true;
  });
  signaller.join();
  for (std::thread& w : workers) w.join();
  ASSERT_EQ(0, sigaction(SIGUSR1, &before, nullptr));
  EXPECT_GT(g_walks.load(), 0);
  EXPECT_FALSE(HasPrivateFolder(dir.path()));
}

}  // namespace
