/*
 * Checks that InputFile::open refuses a FIFO without a writer, a character device and a directory,
 * each with its exact message, and returns without blocking; each test gets its own temporary
 * folder for the FIFO.
 */
#include "io/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace io {
namespace {

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "karvik_io_XXXXXX";
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
};

TEST_F(InputFileTest, RefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  const std::string fifo = folder_ + "/tile.las";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path, message;
  } cases[] = {
      {fifo, "not a regular file: " + fifo},  // no writer: a blocking open would wait forever
      {"/dev/zero", "not a regular file: /dev/zero"},
      {folder_, "Is a directory: " + folder_},
  };
  // SIGALRM's default action ends the process, so a hang fails the run instead of stalling it.
  signal(SIGALRM, SIG_DFL);
  alarm(20);  // a hang ends the test here
  for (const auto& c : cases) {
    const auto file = InputFile::open(c.path);
    EXPECT_FALSE(file) << c.path;
    if (!file) {
      EXPECT_EQ(file.error().message(), c.message);
    }
  }
  // Cancels the alarm so it cannot fire during later tests.
  alarm(0);
}

}  // namespace
}  // namespace io
