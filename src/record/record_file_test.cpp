/*
 * Saves records through writeRecord() into a real directory and checks the bytes on disk, the
 * error returned and the names left behind. Each fixture test starts with an empty directory of
 * its own and removes it afterwards, while the cases looped over inside one test share it. The
 * last test touches no files and checks only the wording of errors.
 */
#include "record/record_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_replacement.h"

namespace {

const SaveError kNotARegular = SaveError::Refusal::kNotARegularFile;

class RecordFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // Unique per process, so that two builds can run their suites at once.
    dir_ = std::filesystem::temp_directory_path() /
           ("tournamaster-record-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have ended before its TearDown(); its files would
    // upset the directory listing checked below.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // Binary mode and stream-buffer iterators keep each byte, blanks and newlines included. A file
  // that cannot be opened reads as an empty string.
  static std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // wins stays at its default of 0, which is the last line of the expected texts.
  static Character rook() {
    Character player;
    player.name = "Rook";
    player.hp = 92;
    player.atk = 7;
    player.def = 5;
    player.spd = 10;
    player.luk = 3;
    return player;
  }

  std::filesystem::path dir_;
};

TEST_F(RecordFileTest, WritesTheSevenLines) {
  struct Case {
    const char* label;
    Character player;
    const char* expected;
  };
  Character negative = rook();
  negative.name = "  Iron  Maw ";
  // The smallest 32-bit int, written as a difference because 2147483648 itself does not fit an
  // int.
  negative.hp = -2147483647 - 1;
  negative.luk = -3;
  negative.atk = 0;
  Character unnamed = rook();
  unnamed.name.clear();
  const Case cases[] = {
      {"plain", rook(), "Rook\n92\n7\n5\n10\n3\n0\n"},
      {"spaces and negatives", negative,
       "  Iron  Maw \n-2147483648\n0\n5\n10\n-3\n0\n"},
      {"empty name", unnamed, "\n92\n7\n5\n10\n3\n0\n"},
  };
  // The cases save under one name, so the second and third also replace the record before them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordStream saveFile;
    ASSERT_FALSE(writeRecord(saveFile, path("rook.txt"), c.player).error);
    EXPECT_FALSE(saveFile.isOpen());
    EXPECT_EQ(contents(path("rook.txt")), c.expected);
  }
}

TEST_F(RecordFileTest, ASecondSaveLeavesNothingOfTheFirst) {
  Character first = rook();
  // The longer first record would leave a tail behind the second if its bytes were overwritten
  // without being cut off.
  first.name = "A name much longer than the one that replaces it";
  first.hp = -1000000;
  RecordStream firstFile;
  ASSERT_FALSE(writeRecord(firstFile, path("rook.txt"), first).error);
  RecordStream secondFile;
  ASSERT_FALSE(writeRecord(secondFile, path("rook.txt"), rook()).error);
  EXPECT_EQ(contents(path("rook.txt")), "Rook\n92\n7\n5\n10\n3\n0\n");
}

// /dev/NAME to save to, or as root a node of that device in `dir`: a save
// that took a device for a record, as root, would put a file in its place,
// and /dev is the system's.
std::string device(const std::filesystem::path& dir, const char* name) {
  std::string system = std::string("/dev/") + name;
  struct stat found = {};
  if (geteuid() != 0 || stat(system.c_str(), &found) != 0) {
    return system;
  }
  const std::string node = (dir / name).string();
  return mknod(node.c_str(), S_IFCHR | 0666, found.st_rdev) == 0 ? node
                                                                 : system;
}

TEST_F(RecordFileTest, ReportsWhyTheSaveFailedAndLeavesNothingBehind) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink("loop", path("loop"));
  const std::string full = device(dir_, "full");
  const std::string null = device(dir_, "null");
  struct Case {
    const char* label;
    std::string filename;
    SaveError error;
    rlim_t sizeLimit = RLIM_INFINITY;
  };
  // In the size-limit case, rook() comes to 5+3+2+2+3+2+2 = 19 bytes, more than the 10 allowed.
  // The NUL case passes the length 5, for the NUL and ".txt", because a plain literal would end at
  // the NUL.
  const Case cases[] = {
      // Refused once the stream holds the record: it must let go of it.
      {"a record longer than a file-size limit", path("rook.txt"), EFBIG, 10},
      {"missing directory", path("no-such-dir/rook.txt"), ENOENT},
      {"a directory's name", dir_.string(), EISDIR},
      {"a file's name used as a directory", path("fifo/rook.txt"), ENOTDIR},
      {"a device that takes nothing", full, kNotARegular},
      {"a device that takes anything", null, kNotARegular},
      {"a FIFO, which would hang the open", path("fifo"), kNotARegular},
      {"a link to itself", path("loop"), ELOOP},
      {"a NUL inside the name", path("rook") + std::string("\0.txt", 5),
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    struct rlimit before = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    // The soft limit may not exceed the hard one, so a case without a limit of its own gets the
    // hard limit.
    limit.rlim_cur = std::min(c.sizeLimit, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    RecordStream saveFile;
    const SaveError error = writeRecord(saveFile, c.filename, rook()).error;
    // Put back before the checks, so that the limit cannot cut short what a failing check prints
    // to a file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(saveFile.isOpen());
  }
  std::vector<std::string> left;
  std::transform(
      std::filesystem::directory_iterator(dir_),
      std::filesystem::directory_iterator(), std::back_inserter(left),
      [](const auto& entry) { return entry.path().filename().string(); });
  std::vector<std::string> made = {"fifo", "loop"};
  // A node is expected here only if device() made it in dir_; rfind() from position 0 matches just
  // a leading dir_, so /dev names are skipped.
  for (const std::string& node : {full, null}) {
    if (node.rfind(dir_.string(), 0) == 0) {
      made.push_back(std::filesystem::path(node).filename().string());
    }
  }
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(left, made);
}

TEST(SaveErrorReason, NamesTheSystemsReasonOrTheRefusal) {
  EXPECT_EQ(saveErrorReason(kNotARegular), "Not a regular file");
  EXPECT_EQ(saveErrorReason(SaveError::Refusal::kProgramsOwnStream),
            "It is the program's own input or output");
  EXPECT_EQ(saveErrorReason(ENOENT), "No such file or directory");
  EXPECT_EQ(saveErrorReason(EFBIG), "File too large");
}

}  // namespace
