#include "runlog/run_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include "tests/package/package_bytes.h"
#ifndef _WIN32
#include "tests/runlog/file_size_limit.h"
#endif

namespace pkgflash::runlog {
namespace {

using test::ScratchDir;

std::string Contents(const std::filesystem::path& path) {
  const test::Bytes bytes = test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProductRecord Product(std::uint64_t count) {
  ProductRecord record;
  record.origin.port = "COM1";
  record.result = Result::kProgrammed;
  record.station_count = count;
  return record;
}

std::uint64_t StationCount(const std::string& line) {
  return nlohmann::json::parse(line).at("station_count").get<std::uint64_t>();
}

TEST(RunLog, AppendsWholeLinesAfterWhatIsThere) {
  const ScratchDir dir;
  const auto file = dir.Write("run.jsonl", std::string("{\"earlier\":1}\n"));
  {
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->Append(Product(1)));
    ASSERT_TRUE(log->Append(EntryRecord{}));
  }
  {
    // A second session appends as well.
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->Append(Product(2)));
  }
  const std::string text = Contents(file);
  ASSERT_EQ(text.back(), '\n');
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"earlier\":1}");
  for (const auto& line : lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  EXPECT_EQ(StationCount(lines[1]), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[2]).at("record"), "entry");
  EXPECT_EQ(StationCount(lines[3]), 2u);
}

TEST(RunLog, RecordAfterACutLineStartsOnALineOfItsOwn) {
  // An earlier session died in the middle of a line: the fragment stays a
  // broken line of its own and does not take the next record with it.
  const ScratchDir dir;
  const auto file = dir.Write("run.jsonl", std::string("{\"earlier\":1}\n{\"record\":\"prod"));
  {
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->Append(Product(1)));
    ASSERT_TRUE(log->Append(Product(2)));
  }
  const auto lines = Lines(Contents(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "{\"record\":\"prod");
  EXPECT_EQ(StationCount(lines[2]), 1u);
  EXPECT_EQ(StationCount(lines[3]), 2u);
}

TEST(RunLog, RefusesALineWithALineEnd) {
  const ScratchDir dir;
  auto log = RunLog::Open((dir.path() / "run.jsonl").string());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_FALSE(log->AppendLine("{}\n{}"));
  ASSERT_TRUE(log->AppendLine("{}"));
  EXPECT_EQ(Contents(dir.path() / "run.jsonl"), "{}\n");
}

TEST(RunLog, AFolderIsNoLog) {
  const ScratchDir dir;
  const auto log = RunLog::Open(dir.path().string());
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message.find(dir.path().string()), std::string::npos) << log.error().message;
  EXPECT_NE(log.error().message.find("cannot open the run log"), std::string::npos) << log.error().message;
}

#ifndef _WIN32
TEST(RunLog, CreatesTheFileReadableByAll) {
  const ScratchDir dir;
  const auto file = dir.path() / "new.jsonl";
  const mode_t saved = ::umask(022);
  auto log = RunLog::Open(file.string());
  ::umask(saved);
  ASSERT_TRUE(log) << log.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(RunLog, OpenFailureNamesThePathAndTheReason) {
  const ScratchDir dir;
  const auto plain = dir.Write("plain", std::string("x"));
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int reason;
  } cases[] = {
      {dir.path().string(), EISDIR},
      {(dir.path() / "missing" / "run.jsonl").string(), ENOENT},
      {(plain / "run.jsonl").string(), ENOTDIR},
      // Nobody reads it: an error at once, not a run that hangs on its first record.
      {fifo.string(), ENXIO},
      // Root may write anywhere, so this case only holds for other users.
      {(locked / "run.jsonl").string(), ::geteuid() == 0 ? 0 : EACCES},
  };
  for (const auto& c : cases) {
    if (c.reason == 0) continue;
    const auto log = RunLog::Open(c.path);
    ASSERT_FALSE(log) << c.path;
    EXPECT_EQ(log.error().message, c.path + ": cannot open the run log: " + std::strerror(c.reason));
  }
}

TEST(RunLog, WriteFailureNamesThePathAndTheReason) {
  auto log = RunLog::Open("/dev/full");
  ASSERT_TRUE(log) << log.error().message;
  const Status status = log->Append(Product(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, std::string("/dev/full: cannot write to the run log: ") + std::strerror(ENOSPC));
}

TEST(RunLog, LineCutByAFailedWriteIsEndedBeforeTheNext) {
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_TRUE(log->Append(Product(1)));
  const auto first = Contents(file).size();
  {
    const test::FileSizeLimit limit(first + 10);
    const Status status = log->Append(Product(2));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, file.string() + ": cannot write to the run log: " + std::strerror(EFBIG));
  }
  ASSERT_EQ(Contents(file).size(), first + 10);
  ASSERT_TRUE(log->Append(Product(3)));
  const auto lines = Lines(Contents(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(StationCount(lines[0]), 1u);
  EXPECT_EQ(lines[1].size(), 10u);
  EXPECT_EQ(StationCount(lines[2]), 3u);
}
#endif

}  // namespace
}  // namespace pkgflash::runlog
