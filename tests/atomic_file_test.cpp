// Files written through a temporary file: replaced only when complete, with
// the permissions of a new file, no temporary file left, pairs both or neither.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <stdexcept>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "testkit/tool_runner.h"

namespace {

std::string listing(const std::string& dir) {
  return runProgram("/bin/ls", {"-A", dir}, "/").out;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Writes `text`, leaving the bits PCL's writer sets while it holds its lock.
std::function<bool(const std::string&)> writing(const std::string& text) {
  return [text](const std::string& tmp) {
    writeFile(tmp, text);
    return ::chmod(tmp.c_str(), 02640) == 0;
  };
}

TEST(AtomicFile, ReplacesTheFileWithOrdinaryPermissions) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/a.txt", "old");
  ASSERT_EQ(::chmod((dir + "/a.txt").c_str(), 0600), 0);
  std::string why;
  ASSERT_TRUE(writeFileAtomically(dir + "/a.txt", writing("new"), &why)) << why;
  EXPECT_EQ(readFile(dir + "/a.txt"), "new");
  EXPECT_EQ(modeOf(dir + "/a.txt"), 0666u & ~currentUmask());
  EXPECT_EQ(listing(dir), "a.txt\n");
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/a.txt", "old");
  struct Case {
    std::function<bool(const std::string&)> write;
    std::string why;
  };
  const Case cases[] = {
      {[](const std::string& tmp) { writeFile(tmp, "half"); return false; }, "cannot write " + dir + "/a.txt"},
      {[](const std::string& tmp) -> bool {
         writeFile(tmp, "half");
         throw std::runtime_error("disk on fire");
       },
       "cannot write " + dir + "/a.txt: disk on fire"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(writeFileAtomically(dir + "/a.txt", c.write, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(readFile(dir + "/a.txt"), "old");
    EXPECT_EQ(listing(dir), "a.txt\n");
  }
}

TEST(AtomicFile, RefusesADirectoryOrAMissingFolderWithoutWriting) {
  const std::string dir = makeTempDir();
  ASSERT_EQ(::mkdir((dir + "/d.pcd").c_str(), 0755), 0);
  bool called = false;
  const auto write = [&called](const std::string&) { return called = true; };
  std::string why;
  EXPECT_FALSE(writeFileAtomically(dir + "/d.pcd", write, &why));
  EXPECT_EQ(why, "cannot write " + dir + "/d.pcd: it is a directory");
  EXPECT_FALSE(writeFileAtomically(dir + "/none/a.txt", write, &why));
  EXPECT_EQ(why, "cannot write " + dir + "/none/a.txt: No such file or directory");
  EXPECT_FALSE(called);
  EXPECT_EQ(listing(dir), "d.pcd\n");
}

TEST(AtomicFile, APairIsReplacedBothOrNeither) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/scene.pcd", "old scene");
  writeFile(dir + "/truth.json", "old truth");
  const auto fails = [](const std::string& tmp) { writeFile(tmp, "half"); return false; };
  std::string why;
  EXPECT_FALSE(writeFilePairAtomically(dir + "/scene.pcd", writing("new scene"), dir + "/truth.json", fails, &why));
  EXPECT_EQ(why, "cannot write " + dir + "/truth.json");
  EXPECT_FALSE(writeFilePairAtomically(dir + "/scene.pcd", fails, dir + "/truth.json", writing("new truth"), &why));
  EXPECT_EQ(why, "cannot write " + dir + "/scene.pcd");
  EXPECT_EQ(readFile(dir + "/scene.pcd"), "old scene");
  EXPECT_EQ(readFile(dir + "/truth.json"), "old truth");
  EXPECT_EQ(listing(dir), "scene.pcd\ntruth.json\n");

  ASSERT_TRUE(writeFilePairAtomically(dir + "/scene.pcd", writing("new scene"), dir + "/truth.json",
                                      writing("new truth"), &why))
      << why;
  EXPECT_EQ(readFile(dir + "/scene.pcd"), "new scene");
  EXPECT_EQ(readFile(dir + "/truth.json"), "new truth");
  EXPECT_EQ(modeOf(dir + "/truth.json"), 0666u & ~currentUmask());
  EXPECT_EQ(listing(dir), "scene.pcd\ntruth.json\n");
}


// A signal that ends the process while a file is being written: the signal
// still ends it (the status says which), the temporary file is gone and the
// earlier file is whole. The writer raises the signal itself, at a known
// point, from a child process.
struct Interruption {
  const char* name;
  int signal_number;
  bool pair;
};

class InterruptedWrite : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedWrite, LeavesNoTemporaryFileAndTheOldFileWhole) {
  const Interruption& c = GetParam();
  const std::string dir = makeTempDir();
  writeFile(dir + "/a.txt", "old a");
  writeFile(dir + "/b.txt", "old b");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    installTemporaryFileCleanup();
    const auto interrupted = [&c](const std::string& tmp) {
      writeFile(tmp, "half");
      ::raise(c.signal_number);
      return true;
    };
    std::string why;
    if (c.pair) writeFilePairAtomically(dir + "/a.txt", writing("new a"), dir + "/b.txt", interrupted, &why);
    else writeFileAtomically(dir + "/a.txt", interrupted, &why);
    ::_exit(0);  // not reached: the signal ended the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.signal_number);
  EXPECT_EQ(listing(dir), "a.txt\nb.txt\n");
  EXPECT_EQ(readFile(dir + "/a.txt"), "old a");
  EXPECT_EQ(readFile(dir + "/b.txt"), "old b");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedWrite,
                         ::testing::Values(Interruption{"sigint", SIGINT, false},
                                           Interruption{"sigterm", SIGTERM, false},
                                           Interruption{"sigint_in_a_pair", SIGINT, true},
                                           Interruption{"sigterm_in_a_pair", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

// What is at a path that a written file may replace, and what may not be.
TEST(AtomicFile, OnlyNothingOrARegularFileMayBeReplaced) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/file", "x");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir + "/null").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir + "/to-file").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", ""},
      {"file", ""},
      {"to-file", ""},
      {"fifo", "is a FIFO, not a regular file: it would be replaced"},
      {"folder", "is a folder"},
      {"null", "is a character device, not a regular file: it would be replaced"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(mayReplace(dir + "/" + c.first, &why), c.second.empty()) << c.first;
    EXPECT_EQ(why, c.second) << c.first;
  }
  // writeFileAtomically refuses the same, before writing anything.
  bool called = false;
  std::string why;
  EXPECT_FALSE(writeFileAtomically(dir + "/fifo", [&called](const std::string&) { return called = true; }, &why));
  EXPECT_EQ(why, "cannot write " + dir + "/fifo: it is a FIFO, not a regular file: it would be replaced");
  EXPECT_FALSE(called);
  EXPECT_TRUE(sameFile(dir + "/to-file", dir + "/file"));
  EXPECT_FALSE(sameFile(dir + "/fifo", dir + "/file"));
  EXPECT_FALSE(sameFile(dir + "/missing", dir + "/missing"));
}

// A name that is a link, a chain of links or a link to nothing yet: the
// written content lands in the file the last link names, and every link stays
// a link pointing where it did.
TEST(AtomicFile, WritesThroughLinksToTheFileTheyName) {
  const std::string dir = makeTempDir();
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
  writeFile(dir + "/real/a.txt", "old");
  ASSERT_EQ(::symlink("real/a.txt", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(("link"), (dir + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/real/new.txt").c_str(), (dir + "/dangling").c_str()), 0);
  struct Case {
    std::string name, target;
  };
  for (const Case& c : {Case{"link", "real/a.txt"}, Case{"chain", "real/a.txt"}, Case{"dangling", "real/new.txt"}}) {
    std::string why;
    ASSERT_TRUE(writeFileAtomically(dir + "/" + c.name, writing("via " + c.name), &why)) << c.name << ": " << why;
    EXPECT_EQ(readFile(dir + "/" + c.target), "via " + c.name) << c.name;
    struct stat info {};
    ASSERT_EQ(::lstat((dir + "/" + c.name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name << " is no longer a link";
  }
  EXPECT_EQ(listing(dir), "chain\ndangling\nlink\nreal\n");
  EXPECT_EQ(listing(dir + "/real"), "a.txt\nnew.txt\n");
  std::string why;
  EXPECT_TRUE(canWriteFile(dir + "/chain", &why)) << why;
}

// Standard output redirected to a file, and that file named as an output
// (directly or as /dev/stdout): replacing it would lose what was printed.
TEST(AtomicFile, TheProcesssOwnOutputIsNotReplaced) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/out.txt", "report\n");
  // In a child whose standard output is out.txt, both names are refused.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::FILE* out = std::freopen((dir + "/out.txt").c_str(), "a", stdout);
    std::string why_name, why_dev;
    const bool refused = out && !mayReplace(dir + "/out.txt", &why_name) && !mayReplace("/dev/stdout", &why_dev) &&
                         why_name == "is this run's standard output or error: it would be replaced" &&
                         why_dev == why_name && mayReplace(dir + "/other.txt", nullptr);
    std::_Exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(dir + "/out.txt"), "report\n");
}

}  // namespace
