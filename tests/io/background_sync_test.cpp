// A file made durable piece by piece while it is written: the data stay
// as written, and a sync that fails reaches the writer.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "io/output/background_sync.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::BackgroundSync;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
}

// Pieces below, at and over the interval, many syncs asked for while
// earlier ones run, and the object waited for or only destroyed.
TEST(BackgroundSync, SyncsAsTheFileGrowsAndKeepsItsBytes) {
  for (const bool wait : {true, false}) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      BackgroundSync sync(fd, 4096);
      for (size_t i = 0; i < 300; ++i) {
        const std::string piece(1 + (i * 37) % 9000, char('a' + i % 26));
        WriteAll(fd, piece);
        sync.Written(piece.size());
        expected += piece;
      }
      if (wait) {
        EXPECT_EQ(0, sync.Wait());
        EXPECT_EQ(0, sync.Wait());  // a second wait has nothing left to do
      }
    }
    ASSERT_EQ(0, ::close(fd));
    EXPECT_EQ(expected, ReadFileBytes(path)) << (wait ? "waited" : "destroyed");
  }
}

// Nothing reaches the interval: no sync, no thread, nothing to report.
TEST(BackgroundSync, ASmallFileNeedsNoSync) {
  BackgroundSync sync(-1, 1 << 20);
  sync.Written(1000);
  EXPECT_EQ(0, sync.Wait());
}

// A sync that fails is reported once by the system, so Wait must say so.
TEST(BackgroundSync, AFailedSyncIsReported) {
  const int closed = 1 << 20;  // far above any descriptor this process has open
  BackgroundSync sync(closed, 10);
  sync.Written(5);
  sync.Written(5);
  sync.Written(25);
  EXPECT_EQ(EBADF, sync.Wait());
}

}  // namespace
