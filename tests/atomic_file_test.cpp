// Files written through a temporary file: replaced only when complete, with
// the permissions of a new file, no temporary file left, pairs both or neither.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "pipeline/atomic_file.h"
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

}  // namespace
