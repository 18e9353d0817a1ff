/*
 * Checks RunLog, which opens a JSON-lines file for appending and writes each record as one line.
 * Open failures read "<path>: cannot open the run log: <reason>"; write failures read "cannot
 * write to the run log" or say that the file was removed or replaced. Most tests check that a
 * record always starts on a line of its own: after a fragment left by an earlier session, by a
 * failed write or by another process that holds the file's lock. Tests outside Windows use a
 * umask, a fifo, /dev/full, a file size limit and a forked process.
 */
#include "runlog/run_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <csignal>
#endif

#include "tests/package/package_bytes.h"
#ifndef _WIN32
#include "tests/runlog/file_size_limit.h"
#endif

namespace pkgflash::runlog {
namespace {

using test::ScratchDir;

// The whole file as a string, so tests can check its last byte and its size.
std::string Contents(const std::filesystem::path& path) {
  const test::Bytes bytes = test::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Split at line ends: a last line without a line end is still returned, and a final line end adds
// no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// station_count is set only as a marker that tells the lines of a test apart.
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

// One earlier line, two records from the first session and one from the second make four lines; an
// empty EntryRecord still gives a valid line.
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

// The file ends in the middle of a line; the first Append must end that line before its record,
// and the second must not add a blank line.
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

// A refused line writes nothing at all: afterwards the file holds only the accepted line and the
// line end added to it.
TEST(RunLog, RefusesALineWithALineEnd) {
  const ScratchDir dir;
  auto log = RunLog::Open((dir.path() / "run.jsonl").string());
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_FALSE(log->AppendLine("{}\n{}"));
  ASSERT_TRUE(log->AppendLine("{}"));
  EXPECT_EQ(Contents(dir.path() / "run.jsonl"), "{}\n");
}

// The message must name the path and the kind of failure.
TEST(RunLog, AFolderIsNoLog) {
  const ScratchDir dir;
  const auto log = RunLog::Open(dir.path().string());
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message.find(dir.path().string()), std::string::npos) << log.error().message;
  EXPECT_NE(log.error().message.find("cannot open the run log"), std::string::npos) << log.error().message;
}

#ifndef _WIN32
// With umask 022 the file must come out 0644: readable by all, writable only by its owner, never
// executable. The umask is restored before any assertion, so a failed one does not leave it
// changed for later tests.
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

// Each case names the errno that its path must give, and the message is compared in full: path,
// fixed text, then the strerror text.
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
    // The locked-folder case is marked 0 when the test runs as root and is skipped then.
    if (c.reason == 0) continue;
    const auto log = RunLog::Open(c.path);
    ASSERT_FALSE(log) << c.path;
    EXPECT_EQ(log.error().message, c.path + ": cannot open the run log: " + std::strerror(c.reason));
  }
}

// /dev/full opens normally, but every write to it fails with ENOSPC.
TEST(RunLog, WriteFailureNamesThePathAndTheReason) {
  auto log = RunLog::Open("/dev/full");
  ASSERT_TRUE(log) << log.error().message;
  const Status status = log->Append(Product(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, std::string("/dev/full: cannot write to the run log: ") + std::strerror(ENOSPC));
}

// With SIGXFSZ ignored, the size limit makes the write stop at first + 10 bytes and fail with
// EFBIG. The next Append must end those 10 bytes with a line end, so the file then holds record 1,
// a 10-byte fragment and record 3.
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
  // The fragment is left in the file; nothing rolls it back.
  ASSERT_EQ(Contents(file).size(), first + 10);
  ASSERT_TRUE(log->Append(Product(3)));
  const auto lines = Lines(Contents(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(StationCount(lines[0]), 1u);
  EXPECT_EQ(lines[1].size(), 10u);
  EXPECT_EQ(StationCount(lines[2]), 3u);
}

// Records that go into a file nobody can find any more are lost: the record
// after which the log is no longer under its path fails.
TEST(RunLog, LogNoLongerUnderItsPathIsAFailure) {
  const struct {
    const char* name;
    void (*undo)(const std::filesystem::path& folder, const std::filesystem::path& file);
  } cases[] = {
      {"file removed", [](const auto&, const auto& file) { std::filesystem::remove(file); }},
      {"folder removed", [](const auto& folder, const auto&) { std::filesystem::remove_all(folder); }},
      {"file replaced",
       [](const auto& folder, const auto& file) {
         // Written under another name and then renamed over the log, so the path now names a
         // different file while the log still writes to the old one.
         std::ofstream(folder / "other") << "{}\n";
         std::filesystem::rename(folder / "other", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const auto folder = dir.path() / "logs";
    std::filesystem::create_directory(folder);
    const auto file = folder / "run.jsonl";
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_TRUE(log->Append(Product(1)));
    c.undo(folder, file);
    // The first Append after the change is the one that must fail, with kind Log and a message
    // that begins with the path.
    const Status status = log->Append(Product(2));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Log);
    EXPECT_EQ(status.error().message.rfind(file.string() + ": the run log file was removed or replaced", 0), 0u)
        << status.error().message;
  }
}

// Another process holds the log's lock while its record is cut off (a full
// disk): this process's next record waits for it, then starts on a line of
// its own rather than inside the fragment.
TEST(RunLog, AppendWaitsForAnotherProcessAndStartsAfterItsFragment) {
  // The log is opened while the file ends cleanly, so it cannot learn about the fragment at open
  // time; it has to look again when it takes the lock at Append.
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());  // opened while the file ends cleanly
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_TRUE(log->Append(Product(1)));
  const std::string fragment = "{\"record\":\"product\",\"result\":\"progr";
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The child opens its own descriptor and takes an exclusive flock, which conflicts with the
    // log's lock. It exits with 1 on any failure, so that the parent's exit check catches it;
    // _exit skips the exit handlers the child inherits from the test process.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(locked[1], "L", 1) != 1) ::_exit(1);
    // Long enough for an append that does not wait to get in first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool whole = ::write(fd, fragment.data(), fragment.size()) == static_cast<ssize_t>(fragment.size());
    ::_exit(whole ? 0 : 1);  // the lock goes with the process
  }
  ::close(locked[1]);
  char seen = 0;
  ASSERT_EQ(::read(locked[0], &seen, 1), 1);
  ::close(locked[0]);
  // The child holds the lock at this point, so this Append can only go through after the child
  // exits 300 ms later with its fragment written.
  const Status appended = log->Append(Product(2));
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(appended) << appended.error().message;
  const auto lines = Lines(Contents(file));
  // Three lines prove that the parent's record neither went in before the fragment nor was joined
  // onto it.
  ASSERT_EQ(lines.size(), 3u) << Contents(file);
  EXPECT_EQ(StationCount(lines[0]), 1u);
  EXPECT_EQ(lines[1], fragment);
  EXPECT_EQ(StationCount(lines[2]), 2u);
}

// The link points to a file that does not exist yet; Open must create that file through the link
// rather than replace the link with a regular file.
TEST(RunLog, LinkThatLeadsNowhereYetIsCreatedThroughTheLink) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  const auto target = dir.path() / "real" / "run.jsonl";
  const auto link = dir.path() / "run.jsonl";
  std::filesystem::create_symlink(target, link);
  auto log = RunLog::Open(link.string());
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_TRUE(log->Append(Product(1)));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const auto lines = Lines(Contents(target));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(StationCount(lines[0]), 1u);
}
#endif

}  // namespace
}  // namespace pkgflash::runlog
