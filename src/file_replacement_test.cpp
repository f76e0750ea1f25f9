#include "file_replacement.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t handled = 0;

extern "C" void countSignal(int /*signal*/) { handled = handled + 1; }

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A process that handles a signal itself (a fuzzing harness's SIGALRM, a
// host's SIGUSR1) expects that signal to come back to it, and the save to
// go on: its temporary file must not be cleaned away by the save's own
// handler.
TEST(FileReplacement, ASignalHandledElsewhereLetsTheSaveGoOn) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tournamaster-replacement-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path record = dir / "rook.txt";
  for (const int signal : {SIGUSR1, SIGALRM, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::ofstream(record) << "An older record\n";
    struct sigaction action = {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(sigaction(signal, &action, &before), 0);
    handled = 0;
    {
      FileReplacement file;
      ASSERT_FALSE(file.begin(record.string()));
      ASSERT_EQ(std::raise(signal), 0);
      EXPECT_EQ(handled, 1);
      EXPECT_FALSE(file.commit("Rook\n"));
    }
    struct sigaction after = {};
    sigaction(signal, &before, &after);
    EXPECT_EQ(after.sa_handler, &countSignal);
    EXPECT_EQ(contents(record), "Rook\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
  }
  std::filesystem::remove_all(dir);
}

// A link to nothing names the file a save makes, made as the shell's `>`
// makes it. Whoever made it (another program may have, as the save
// looked), it is never the save's to remove: a save that ends without its
// record leaves it, empty, and says so.
TEST(FileReplacement, AFileMadeThroughALinkIsNeverTheSavesToRemove) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tournamaster-link-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink("target.txt", dir / "link");
  {
    FileReplacement replacement;
    ASSERT_FALSE(replacement.begin((dir / "link").string()));
    EXPECT_TRUE(std::filesystem::exists(dir / "target.txt"));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(contents(dir / "target.txt"), "");
  std::filesystem::remove_all(dir);
}

// The kernel follows a chain of links, each by its own rules, however long
// the path it makes; the save writes where the chain ends, as the shell's
// `>` would, and every link stays a link.
TEST(FileReplacement, AChainOfLinksIsFollowedAsTheKernelFollowsIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tournamaster-chain-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  const std::string longName(200, 'N');
  std::filesystem::create_directories(dir / longName);
  constexpr int kLinks = 25;
  for (int link = 1; link < kLinks; ++link) {
    std::filesystem::create_symlink(
        "../" + longName + "/l" + std::to_string(link + 1),
        dir / longName / ("l" + std::to_string(link)));
  }
  std::filesystem::create_symlink(
      "../" + longName + "/target",
      dir / longName / ("l" + std::to_string(kLinks)));
  {
    FileReplacement replacement;
    ASSERT_FALSE(replacement.begin((dir / longName / "l1").string()));
    EXPECT_FALSE(replacement.commit("Rook\n"));
  }
  EXPECT_EQ(contents(dir / longName / "target"), "Rook\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / longName / "l1"));
  std::filesystem::remove_all(dir);
}

}  // namespace
