// The directory lock keeps a second writer out of a directory for exactly as
// long as the first one holds it, and names the holder. The holder in the
// main test is another process (a forked child), as it is between two kavod:
// a lock that only worked inside one process, that did not end with its
// holder, or that named the wrong pid fails here.

#include "platform/files/directory_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/testing/scratch_dir.h"

namespace kavo {
namespace {

class DirectoryLockTest : public ::testing::Test {
 protected:
  std::string LockFileText() const {
    std::ifstream in(dir_ + "/kavod.lock");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::ScratchDir scratch_{"kavo-lock-test-"};
  std::string dir_ = scratch_.Path().string();
};

TEST_F(DirectoryLockTest, AnotherProcessIsKeptOutWhileTheHolderLivesAndNamed) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto attempt = DirectoryLock::TryAcquire(dir_);
    const char ok = attempt && attempt->lock ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(LockFileText(), std::to_string(child) + "\n");
  auto holder = LockHolder(dir_);
  ASSERT_TRUE(holder) << holder.error().text;
  EXPECT_EQ(*holder, std::optional<pid_t>(child));
  auto refused = DirectoryLock::TryAcquire(dir_);
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_FALSE(refused->lock);
  EXPECT_EQ(refused->holder, child);

  // However the holder ends, its lock ends with it; the file it leaves
  // behind locks nothing.
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  holder = LockHolder(dir_);
  ASSERT_TRUE(holder) << holder.error().text;
  EXPECT_EQ(*holder, std::nullopt);
  auto taken = DirectoryLock::TryAcquire(dir_);
  ASSERT_TRUE(taken) << taken.error().text;
  ASSERT_TRUE(taken->lock);
  EXPECT_EQ(taken->lock->Path(), dir_ + "/kavod.lock");
  EXPECT_EQ(LockFileText(), std::to_string(::getpid()) + "\n");
}

// Inside one process too: the lock belongs to the open file, so two nodes a
// test runs side by side, or one node handed the same directory twice,
// conflict like two processes.
TEST_F(DirectoryLockTest, SecondLockInTheSameProcessIsRefusedUntilTheFirstIsReleased) {
  auto first = DirectoryLock::TryAcquire(dir_);
  ASSERT_TRUE(first && first->lock);
  auto second = DirectoryLock::TryAcquire(dir_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder, ::getpid());

  DirectoryLock moved = std::move(*first->lock);
  first->lock.reset();  // the moved-from lock releases nothing
  EXPECT_FALSE(DirectoryLock::TryAcquire(dir_)->lock);
  { DirectoryLock released = std::move(moved); }
  EXPECT_TRUE(DirectoryLock::TryAcquire(dir_)->lock);
}

TEST_F(DirectoryLockTest, NoLockFileMeansNoHolderAndAMissingDirectoryIsAnError) {
  auto holder = LockHolder(dir_);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, std::nullopt);

  const std::string missing = dir_ + "/missing";
  auto attempt = DirectoryLock::TryAcquire(missing);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().kind, ErrorKind::kIo);
  EXPECT_EQ(attempt.error().text, "open " + missing + "/kavod.lock: no such file or directory");
  holder = LockHolder(missing);
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, std::nullopt);
}

}  // namespace
}  // namespace kavo
