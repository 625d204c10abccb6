/*
 * Exercises the file helpers against the real POSIX file system in a scratch directory, and
 * against the in-memory one where a crash or a failure at a chosen step has to be staged. Several
 * tests write through a helper and then check both the content read back and the bare list of
 * names in the directory, because a stray temporary file shows only in the latter. Two tests fork
 * a child and lower its file-size limit to stop a save half-way, so the parent can inspect what is
 * left on disk. Tables of cases pin error texts, temporary names and path cleaning by exact value.
 */
#include "platform/files/files.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo {
namespace {

// The files the clean-up tests write: theirs to clean up.
bool IsOurs(std::string_view base) { return base == "staking.db" || base == "proposals.db"; }

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  // Plain concatenation, so the path is not cleaned: the tests compare error texts with exactly
  // this spelling.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Names in the test directory, so a leftover temporary file shows up.
  std::vector<std::string> Names() const {
    // The order is whatever readdir gives, so a test that expects several names has to sort them
    // first.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Only the two directory links are dropped. Other dot names stay in, since the temporary
      // names start with a dot too.
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }

  // Writes in place and not through the helper, so it makes no temporary file of its own. The
  // unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the caller goes on.
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ reads
  // the path from it.
  testing::ScratchDir scratch_{"kavo-files-test-"};
  std::string dir_ = scratch_.Path().string();
};

TEST(ErrnoTextTest, LowerCasesTheSystemDescription) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},
      {EFBIG, "file too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

TEST_F(FilesTest, WriteCreatesAndReplacesWithoutLeftovers) {
  std::string path = Path("state.gob");
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), path, "first"));
  // The length 7 counts the zero byte in the middle. Built from the literal alone, the string
  // would end after "se" and the test would no longer cover binary content.
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), path, std::string("se\0cond", 7)));
  auto got = ReadFileIfExists(PosixFileSystem(), path);
  // The result holds an optional, so there are two checks: the first for an error, the second for
  // a missing file. Only after both may ** reach the bytes.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::string("se\0cond", 7));
  EXPECT_EQ(Names(), std::vector<std::string>{"state.gob"});

  // An empty write must still leave a file, one that reads back as "" and not as nullopt.
  ASSERT_TRUE(WriteFileAtomically(PosixFileSystem(), path, ""));
  got = ReadFileIfExists(PosixFileSystem(), path);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");
}

TEST_F(FilesTest, WritePermissionBitsFollowTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  mode_t old = ::umask(027);
  auto st = WriteFileAtomically(PosixFileSystem(), Path("f"), "x");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text;
  struct stat info;
  ASSERT_EQ(::stat(Path("f").c_str(), &info), 0);
  // 0666 with the bits of 027 cleared: the group loses write, others lose everything, which leaves
  // 0640.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFailsWithOpenText) {
  std::string path = Path("missing/state.gob");
  auto st = WriteFileAtomically(PosixFileSystem(), path, "x");
  ASSERT_FALSE(st);
  // The text names the target path, not the temporary file that could not be created.
  EXPECT_EQ(st.error().text, "open " + path + ": no such file or directory");
}

TEST_F(FilesTest, WriteOverADirectoryFailsAtRenameAndLeavesNothing) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("target/inner").c_str(), 0755), 0);
  // The temporary file is created beside `target`, so the open, write and sync succeed and the
  // rename is the first step to meet the directory.
  auto st = WriteFileAtomically(PosixFileSystem(), Path("target"), "x");
  ASSERT_FALSE(st);
  // rfind with position 0 is a "starts with" test. The cause after the prefix is left open.
  EXPECT_EQ(st.error().text.rfind("rename " + Path("target") + ": ", 0), 0u) << st.error().text;
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});
}

// A save that dies part-way through writing (here: the file-size limit stops
// the write after 4 bytes) must leave the previous file whole and no
// temporary file behind. The limit is set in a child so the test process
// keeps its own.
TEST_F(FilesTest, FailedWriteKeepsPreviousFile) {
  std::string path = Path("staking.db");
  Put(path, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child, so
    // the save runs its own failure path.
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = WriteFileAtomically(PosixFileSystem(), path, std::string(100, 'n'));
    // A gtest failure recorded in the child would not reach the parent, so the outcome travels as
    // the exit status. Leaving by _exit keeps the child from returning into gtest, which would
    // tear down the fixture and run further tests in a second process.
    bool ok = !st && st.error().text == "write " + path + ": file too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only for a child that ended normally, so one killed by a
  // signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child saw a different outcome";
  auto got = ReadFileIfExists(PosixFileSystem(), path);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"staking.db"});
}

// Pending tells of a change made before it is asked, leaves it for Changes,
// and tells of a watch that broke, on both file systems.
TEST(DirWatchTest, PendingTellsOfQueuedChangesWithoutTakingThem) {
  testing::ScratchDir scratch("kavo-watch-test-");
  const std::string posixDir = (scratch.Path() / "d").string();
  ASSERT_TRUE(std::filesystem::create_directory(posixDir));
  testing::MemoryFileSystem memory;
  ASSERT_TRUE(memory.MakeDir("/d"));
  struct Case {
    const char* name;
    // Held by reference to the interface, so both implementations go through the same steps below.
    FileSystem& fs;
    std::string dir;
  } cases[] = {{"posix", PosixFileSystem(), posixDir}, {"memory", memory, "/d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = c.fs.WatchDir(c.dir);
    ASSERT_TRUE(watch);
    DirWatch& w = **watch;
    // A watch hears only what happens after it was set up.
    EXPECT_FALSE(w.Pending());
    ASSERT_TRUE(WriteFileAtomically(c.fs, c.dir + "/f", "x"));
    EXPECT_TRUE(w.Pending());
    EXPECT_TRUE(w.Pending()) << "the look took the change";
    auto names = w.Changes();
    ASSERT_TRUE(names);
    // Searched for and not compared whole: an atomic write also touches its temporary name in the
    // watched directory, so "f" need not be the only entry.
    EXPECT_NE(std::find(names->begin(), names->end(), "f"), names->end());
    EXPECT_FALSE(w.Pending());
  }
  // A watch whose directory went away has something to tell: that it broke.
  auto watch = PosixFileSystem().WatchDir(posixDir);
  ASSERT_TRUE(watch);
  // Removing the directory ends the real watch. Pending must then be true although no name can be
  // delivered, and Changes must report the error.
  std::filesystem::remove_all(posixDir);
  EXPECT_TRUE((*watch)->Pending());
  EXPECT_FALSE((*watch)->Changes());
  watch = memory.WatchDir("/d");
  ASSERT_TRUE(watch);
  // The in-memory counterpart: Crash marks the existing watches as lost.
  memory.Crash();
  EXPECT_TRUE((*watch)->Pending());
  EXPECT_FALSE((*watch)->Changes());
}

// The name holding the marker twice reads as base name "a.tmp-1-2", process 3, sequence 4. The
// sequence 99999999999 is past what 32 bits hold and must still match.
TEST(TempNameTest, MatchesOnlyTheAtomicWriteNames) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".staking.db.tmp-123-0", true},
      {".proposals.db.tmp-4242-17", true},
      {".block_3.gob.tmp-1-99999999999", true},
      {".a.tmp-1-2.tmp-3-4", true},     // a base name may itself hold the marker
      {"staking.db.tmp-123-0", false},  // no leading dot
      {"..tmp-1-2", false},             // empty base name
      {".staking.db.tmp-123", false},
      {".staking.db.tmp--0", false},
      {".staking.db.tmp-123-", false},
      {".staking.db.tmp-12a-0", false},
      {".staking.db.tmp-123-0.bak", false},
      {".staking.db.tmp-123-0-1", false},
      {".staking.db", false},
      {"staking.db", false},
      {".", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicWriteTempName(c.name), c.temp) << c.name;
}

// A save killed between creating its temporary file and the rename (here:
// the file-size limit's signal kills the child part-way through the write)
// leaves the temporary file behind; the cleanup removes exactly such files
// and nothing else of the directory.
TEST_F(FilesTest, RemoveLeftoverTempFilesRemovesOnlyDebris) {
  std::string path = Path("staking.db");
  Put(path, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ keeps its default action here, so passing 4 bytes kills the child before it can
    // remove its temporary file. If the limit did not bite, the child would exit normally and the
    // WIFSIGNALED check would fail.
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)WriteFileAtomically(PosixFileSystem(), path, std::string(100, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  ASSERT_EQ(Names().size(), 2u) << "the killed save left its temporary file";

  // Removed as well: the process id in the name need not be that of the child above.
  Put(Path(".proposals.db.tmp-77-3"), "planted");
  // These two miss the pattern, the first for want of a leading dot, the second for want of the
  // numbers.
  Put(Path("notes.tmp-1-2"), "kept");
  Put(Path(".staking.db.tmp-x"), "kept");
  // The pattern, but not a file the caller writes.
  Put(Path(".operator-backup.tmp-20240101-1200"), "kept");
  // The directory and the link both carry matching names but are not regular files. The link leads
  // to a regular one, so the entry itself has to be judged, not what it points to.
  ASSERT_EQ(::mkdir(Path(".staking.db.tmp-1-2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path.c_str(), Path(".proposals.db.tmp-1-2").c_str()), 0);

  auto removed = RemoveLeftoverTempFiles(PosixFileSystem(), dir_, IsOurs);
  ASSERT_TRUE(removed) << removed.error().text;
  // The child's leftover and the planted .proposals.db.tmp-77-3.
  EXPECT_EQ(removed->size(), 2u);
  // The returned paths include the directory, so its length plus the slash is cut off to get the
  // base name.
  for (const std::string& p : *removed)
    EXPECT_TRUE(IsAtomicWriteTempName(p.substr(dir_.size() + 1))) << p;
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".operator-backup.tmp-20240101-1200",
                                             ".proposals.db.tmp-1-2", ".staking.db.tmp-1-2",
                                             ".staking.db.tmp-x", "notes.tmp-1-2", "staking.db"}));
  auto got = ReadFileIfExists(PosixFileSystem(), path);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "old");

  // A second run finds nothing more, so the files kept above are not picked up later either.
  auto again = RemoveLeftoverTempFiles(PosixFileSystem(), dir_, IsOurs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(FilesTest, RemoveLeftoverTempFilesInMissingOrUnlistableDirectory) {
  // A directory that is not there yet holds no debris, so this is success with an empty list. A
  // plain file in its place, below, is an error.
  auto missing = RemoveLeftoverTempFiles(PosixFileSystem(), Path("missing"), IsOurs);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_TRUE(missing->empty());

  Put(Path("plain"), "");
  auto file = RemoveLeftoverTempFiles(PosixFileSystem(), Path("plain"), IsOurs);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "open " + Path("plain") + ": not a directory");
}

TEST_F(FilesTest, ReadFileIfExists) {
  auto missing = ReadFileIfExists(PosixFileSystem(), Path("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  Put(Path("plain"), "abc");
  // The parent is a plain file, which gives "not a directory" and not "no such file". Only the
  // latter may turn into nullopt.
  auto under_file = ReadFileIfExists(PosixFileSystem(), Path("plain/x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text, "open " + Path("plain/x") + ": not a directory");

  // The single odd byte in a long run of equal ones would show up a block that was dropped,
  // repeated or misplaced.
  std::string big(200000, 'z');
  big[123456] = 'q';
  Put(Path("big"), big);
  auto got = ReadFileIfExists(PosixFileSystem(), Path("big"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);

  ASSERT_EQ(::symlink(Path("big").c_str(), Path("to-big").c_str()), 0);
  auto followed = ReadFileIfExists(PosixFileSystem(), Path("to-big"));
  ASSERT_TRUE(followed && *followed) << "a link to a regular file is read";
  EXPECT_EQ(**followed, big);

  // The limit is inclusive: 199999 refuses the 200000-byte file and 200000 accepts it.
  auto bounded = ReadFileIfExists(PosixFileSystem(), Path("big"), big.size() - 1);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text, "read " + Path("big") + ": file too large");
  EXPECT_TRUE(ReadFileIfExists(PosixFileSystem(), Path("big"), big.size()));
}

// None of these is opened: a FIFO would block the open until a writer came,
// /dev/zero would be read until memory ran out.
TEST_F(FilesTest, ReadFileIfExistsRefusesSpecialFiles) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("to-zero").c_str()), 0);
  ASSERT_EQ(::symlink(Path("fifo").c_str(), Path("to-fifo").c_str()), 0);
  for (const std::string& path :
       {Path("fifo"), Path("to-fifo"), std::string("/dev/zero"), Path("to-zero"), dir_}) {
    auto got = ReadFileIfExists(PosixFileSystem(), path);
    ASSERT_FALSE(got) << path;
    // The text carries the path as it was passed in, so for a link it names the link and not its
    // target.
    EXPECT_EQ(got.error().text, "open " + path + ": not a regular file");
  }
}

TEST_F(FilesTest, CreateDirectories) {
  std::string deep = Path("a/b/c");
  ASSERT_TRUE(CreateDirectories(PosixFileSystem(), deep));
  ASSERT_TRUE(CreateDirectories(PosixFileSystem(), deep + "/")) << "an existing directory is fine";
  struct stat info;
  ASSERT_EQ(::stat(deep.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  Put(Path("file"), "");
  // A plain file does not pass for an existing directory, neither as the last component nor as a
  // parent.
  EXPECT_FALSE(CreateDirectories(PosixFileSystem(), Path("file")));
  EXPECT_FALSE(CreateDirectories(PosixFileSystem(), Path("file/sub")));
}

// Through the in-memory file system, which forgets at a crash whatever was
// not synced: an acknowledged atomic write survives it whole, over an old
// file and as a new one, and an unfinished one leaves the old file.
TEST(AtomicWriteCrashTest, AnAcknowledgedWriteSurvivesACrash) {
  using kavo::testing::FsOp;
  for (bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "over an old file" : "a new file");
    kavo::testing::MemoryFileSystem fs;
    ASSERT_TRUE(fs.MakeDir("/data"));
    // Put makes both the bytes and the name durable at once, so the old file is what a crash would
    // bring back.
    if (replacing) fs.Put("/data/staking.db", "old");
    ASSERT_TRUE(WriteFileAtomically(fs, "/data/staking.db", "new"));
    fs.Crash();
    // Reading "new" needs both syncs: without the file's sync the bytes would be lost, without the
    // directory's the name would still lead to the old file or to none.
    EXPECT_EQ(fs.Contents("/data/staking.db"), "new");
    EXPECT_EQ(fs.Files(), std::set<std::string>{"/data/staking.db"});
  }

  // Stopped before each step: whatever the crash keeps is the old file.
  for (FsOp stop : {FsOp::kAppend, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    kavo::testing::MemoryFileSystem fs;
    ASSERT_TRUE(fs.MakeDir("/data"));
    fs.Put("/data/staking.db", "old");
    // The hook runs before the operation takes effect, so the failing step changes nothing. At
    // kSyncDir the rename has already happened, yet the durable name still leads to the old file,
    // and the crash brings that back.
    fs.SetHook([stop](FsOp op, const std::string&) -> Status {
      if (op == stop) return Fail(ErrorKind::kIo, "input/output error");
      return {};
    });
    EXPECT_FALSE(WriteFileAtomically(fs, "/data/staking.db", "new"));
    fs.SetHook(nullptr);
    fs.Crash();
    EXPECT_EQ(fs.Contents("/data/staking.db"), "old") << static_cast<int>(stop);
  }
}

// A ".." cancels the component before it and is kept when there is none: "a/../.." loses "a" and
// ends as "..". At the root there is nothing above, so "/../x" becomes "/x".
TEST(PathTest, CleanFilePath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},         {"/", "/"},
      {"//", "/"},         {"a//b/./", "a/b"}, {"/tmp/kavo-data/", "/tmp/kavo-data"},
      {"a/b/../c", "a/c"}, {"a/../..", ".."},  {"../../x", "../../x"},
      {"/../x", "/x"},     {"./data", "data"}, {"a/./b/.", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFilePath(c.in), c.want) << c.in;
}

// Cleaning applies to the joined path, so a ".." in the name can take away part of the directory:
// "a" and "../b" give "b". An empty directory must not turn "x" into "/x".
TEST(PathTest, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/tmp/kavo-data/", "block_1.gob", "/tmp/kavo-data/block_1.gob"},
      {"/tmp/kavo-data", "block_1.gob", "/tmp/kavo-data/block_1.gob"},
      {"a//b/./", "c", "a/b/c"},
      {"data", "state.gob", "data/state.gob"},
      {"", "x", "x"},
      {"a", "../b", "b"},
      {"/", "x", "/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace kavo
