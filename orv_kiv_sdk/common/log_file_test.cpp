/*
 * Runs the rolling log file against a real temporary directory and a date the test sets by hand.
 * Each test prepares files, creates the log through create(), writes records, and then judges the
 * result by file names and contents on disk, not only by the object's getters. The fixture holds
 * the folder and the date, and the log asks for the date through a callback, so a test crosses
 * midnight by assigning a string.
 */
#include "orv_kiv_sdk/common/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

namespace orv_kiv_sdk::common {
namespace {

namespace fs = std::filesystem;

class RollingLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("kiv_log_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run but does not create the folder, so create() has to do
    // that itself; tests that place files beforehand make it first.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  LogFileConfig config(std::uint64_t max_size, std::uint64_t max_files, bool daily = true) {
    return {.directory = dir_,
            .file_prefix = "app",
            .max_file_size = max_size,
            .max_files = max_files,
            .daily_rotation = daily};
  }
  RollingLogFile::DateSource clock() {
    // Captures the fixture, not a copy of the date, so a later assignment to today_ is seen at the
    // next rotation check. The log must not be used after the fixture is gone.
    return [this] { return today_; };
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void touch(const std::string& name, std::time_t mtime) {
    std::ofstream(dir_ / name) << "x";
    // Sets access and modification time alike; retention sorts by the latter, so the tests fix the
    // age order without waiting.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }

  fs::path dir_;
  std::string today_ = "2024-01-31";
};

TEST_F(RollingLogFileTest, FirstFileOfTheDayIsIndexZeroInANewFolder) {
  auto file = RollingLogFile::create(config(100, 0), clock());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->current_path(), dir_ / "app.2024-01-31.0.log");
  EXPECT_TRUE(fs::exists(dir_ / "app.2024-01-31.0.log"));
  EXPECT_EQ(log_file_name("app", "2024-01-31", 0), "app.2024-01-31.0.log");
}

// The limit is inclusive: 5 + 5 = 10 stays in index 0, and 10 + 1 goes to index 1. The 25-byte
// record then moves to index 2, since 1 + 25 exceeds 10, and is not split.
TEST_F(RollingLogFileTest, SizeRotationMovesTheRecordThatWouldCrossTheMaximum) {
  auto file = RollingLogFile::create(config(10, 0), clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("12345"));
  ASSERT_TRUE(file->write_all("67890"));  // exactly 10: stays
  ASSERT_TRUE(file->write_all("a"));      // would be 11: next index
  EXPECT_EQ(read("app.2024-01-31.0.log"), "1234567890");
  EXPECT_EQ(read("app.2024-01-31.1.log"), "a");
  // A record longer than the maximum goes whole into a new file.
  ASSERT_TRUE(file->write_all(std::string(25, 'z')));
  EXPECT_EQ(read("app.2024-01-31.2.log"), std::string(25, 'z'));
}

TEST_F(RollingLogFileTest, DailyRotationRestartsTheIndexAndOffKeepsTheDate) {
  {
    auto file = RollingLogFile::create(config(4, 0), clock());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("abcd"));
    ASSERT_TRUE(file->write_all("efgh"));  // index 1
    // The file at index 1 is full, yet the new date takes precedence and the index returns to 0
    // instead of going to 2.
    today_ = "2024-02-01";
    ASSERT_TRUE(file->write_all("ij"));
    EXPECT_EQ(file->index(), 0u);
    EXPECT_EQ(read("app.2024-02-01.0.log"), "ij");
  }
  today_ = "2024-02-02";
  auto file = RollingLogFile::create(config(4, 0, /*daily=*/false), clock());
  ASSERT_TRUE(file);
  // The date changes after creation but daily rotation is off, so both records keep the 02-02
  // name. The second still rotates by size: 2 + 4 is above 4.
  today_ = "2024-02-03";
  ASSERT_TRUE(file->write_all("kl"));
  ASSERT_TRUE(file->write_all("mnop"));
  EXPECT_EQ(read("app.2024-02-02.0.log"), "kl");
  EXPECT_EQ(read("app.2024-02-02.1.log"), "mnop");
  EXPECT_FALSE(fs::exists(dir_ / "app.2024-02-03.0.log"));
}

// Of the four files only index 3 and "+7" count: "x9" is no number and 12 belongs to another day.
// The greatest, 7, is continued.
TEST_F(RollingLogFileTest, RestartContinuesTheHighestIndexOfTheDay) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.2024-01-31.3.log") << "old";
  std::ofstream(dir_ / "app.2024-01-31.+7.log") << "seven";
  std::ofstream(dir_ / "app.2024-01-31.x9.log") << "ignored";
  std::ofstream(dir_ / "app.2024-01-30.12.log") << "other day";
  auto file = RollingLogFile::create(config(100, 0), clock());
  ASSERT_TRUE(file);
  // "+7" counts as 7; the file opened is named with the plain number.
  EXPECT_EQ(file->index(), 7u);
  // "app.2024-01-31.7.log" is a new, empty file; the five bytes of the "+7" file are not counted.
  EXPECT_EQ(file->size(), 0u);
  ASSERT_TRUE(file->write_all("!"));
  EXPECT_EQ(read("app.2024-01-31.7.log"), "!");
}

TEST_F(RollingLogFileTest, ExistingFileIsContinuedNotTruncated) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "app.2024-01-31.0.log") << "kept";
  auto file = RollingLogFile::create(config(100, 0), clock());
  ASSERT_TRUE(file);
  // The starting size comes from the file itself, so bytes written before a restart count towards
  // the limit.
  EXPECT_EQ(file->size(), 4u);
  ASSERT_TRUE(file->write_all("+more"));
  EXPECT_EQ(read("app.2024-01-31.0.log"), "kept+more");
}

TEST_F(RollingLogFileTest, RetentionRemovesTheOldestOfTheSeriesOnly) {
  fs::create_directories(dir_);
  touch("app.2020-01-01.0.log", 1000);
  touch("app.2020-01-02.0.log", 2000);
  touch("app.2020-01-03.0.log", 3000);
  touch("app.2020-01-04.0.log", 4000);
  touch("other.2020-01-01.0.log", 10);
  touch("app.2020-01-01.0.txt", 10);
  // The new file makes five in the series, so a limit of 3 removes the two oldest. The other
  // prefix and the .txt file are older still but match no pattern, so they stay.
  auto file = RollingLogFile::create(config(100, 3), clock());
  ASSERT_TRUE(file);
  EXPECT_EQ(names(), (std::set<std::string>{"app.2020-01-03.0.log", "app.2020-01-04.0.log",
                                            "app.2024-01-31.0.log", "other.2020-01-01.0.log",
                                            "app.2020-01-01.0.txt"}));
}

TEST_F(RollingLogFileTest, RetentionNeverDeletesTheOpenFile) {
  fs::create_directories(dir_);
  touch("app.2024-01-31.0.log", 1000);  // continued, yet the oldest by time
  touch("app.2020-01-02.0.log", 2000);
  touch("app.2020-01-03.0.log", 3000);
  // Three files against a limit of 2 leave one to remove. The oldest is open and skipped, so the
  // next oldest, 01-02, goes in its place.
  auto file = RollingLogFile::create(config(100, 2), clock());
  ASSERT_TRUE(file);
  EXPECT_EQ(names(), (std::set<std::string>{"app.2024-01-31.0.log", "app.2020-01-03.0.log"}));
}

TEST_F(RollingLogFileTest, ZeroKeepsEveryFile) {
  fs::create_directories(dir_);
  for (int i = 0; i < 5; ++i) touch("app.2020-01-0" + std::to_string(i + 1) + ".0.log", 100 + i);
  auto file = RollingLogFile::create(config(1, 0), clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("ab"));
  // Five old files, index 0 from create(), and index 1, because two bytes already exceed the
  // maximum of 1.
  EXPECT_EQ(names().size(), 7u);
}

TEST_F(RollingLogFileTest, FailedOpeningKeepsWritingToThePreviousFile) {
  auto file = RollingLogFile::create(config(4, 0), clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("abcd"));
  // The next file's name is taken by a folder, so opening it fails.
  fs::create_directories(dir_ / "app.2024-01-31.1.log");
  // 4 + 1 exceeds 4, so index 1 is tried, and a folder cannot be opened for writing.
  EXPECT_FALSE(file->rotate_if_needed(1));
  EXPECT_TRUE(file->is_open());
  ASSERT_TRUE(file->write_all("e"));  // tries index 2, which opens
  EXPECT_EQ(read("app.2024-01-31.2.log"), "e");
}

TEST_F(RollingLogFileTest, UncreatableFolderFails) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "file";
  auto cfg = config(100, 0);
  // A path below a plain file cannot become a directory, so create() fails before any log is
  // opened.
  cfg.directory = dir_ / "plain" / "logs";
  auto file = RollingLogFile::create(cfg, clock());
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("os error"), std::string::npos) << file.error();
}

}  // namespace
}  // namespace orv_kiv_sdk::common
