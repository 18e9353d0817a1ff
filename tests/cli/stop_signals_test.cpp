// Signals, closed descriptors and pipes whose reader left or stalled, against
// the built `pkgflash` and `pkgflash-station` as processes, with the
// simulated product on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

const std::string kStation = PKGFLASH_STATION_EXECUTABLE;

sim::TargetId Target(std::uint8_t id) {
  sim::TargetId t;
  t.fill(id);
  return t;
}

std::size_t Count(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
  std::size_t n = 0;
  for (const ReceivedEvent& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

// Whether the process `pid` blocks or catches `signal_number`, from its
// /proc status: the earliest that any code of its own can take a signal.
bool TakesSignal(pid_t pid, int signal_number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  unsigned long long blocked = 0;
  unsigned long long caught = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  return ((blocked | caught) >> (signal_number - 1) & 1) != 0;
}

// Waits until the child's own code can take `signal_number` (it has started).
bool WaitUntilItTakes(const ChildProcess& child, int signal_number) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (TakesSignal(child.pid(), signal_number)) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// The three front ends that run products; `log` is the --log file.
enum class FrontEnd { Program, Station, Window };

const char* Name(FrontEnd front) {
  switch (front) {
    case FrontEnd::Program:
      return "program";
    case FrontEnd::Station:
      return "station";
    case FrontEnd::Window:
      return "window";
  }
  return "";
}

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // The station window on Qt's offscreen platform, its settings kept here.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", scratch_.path().c_str(), 1);
    PackageBytes bytes;
    bytes.Header("demo", 2);
    bytes.Entry(0x11, "ctrl", 1000, 3);
    bytes.Entry(0x22, "ctrl", 3000, 77);
    package_ = scratch_.Write("product.pkg", bytes.bytes).string();
  }

  std::unique_ptr<sim::SimulatedProduct> StartProduct(const sim::FaultOptions& faults = {}) {
    auto product = std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{Target(0x11), Target(0x22)},
                                                           faults);
    std::string error;
    if (!product->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return product;
  }

  std::vector<std::string> Arguments(FrontEnd front, const std::string& port, const std::string& log) const {
    switch (front) {
      case FrontEnd::Program:
        return {"program", package_, "--port", port, "--log", log};
      case FrontEnd::Station:
        return {"station", package_, "--port", port, "--log", log};
      case FrontEnd::Window:
        return {package_, "--port", port, "--log", log};
    }
    return {};
  }

  std::unique_ptr<ChildProcess> Start(FrontEnd front, const std::string& port, const std::string& log) const {
    return std::make_unique<ChildProcess>(front == FrontEnd::Window ? kStation : kPkgflash,
                                          Arguments(front, port, log));
  }

  // Every line of the log, each a JSON object; a line that is not one fails.
  static std::vector<nlohmann::json> Records(const std::string& log) {
    std::vector<nlohmann::json> records;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object() && record.contains("record")) << "not a record: " << line;
      if (record.is_object()) records.push_back(record);
    }
    return records;
  }

  static bool HasProductRecord(const std::vector<nlohmann::json>& records, const std::string& result) {
    for (const nlohmann::json& record : records) {
      if (record.value("record", "") == "product" && record.value("result", "") == result) return true;
    }
    return false;
  }

  // A FIFO with a reader of our own that the test controls.
  struct Fifo {
    std::string path;
    int reader = -1;
    int writer = -1;  // the test's own writer, to fill the pipe
    ~Fifo() {
      if (reader >= 0) ::close(reader);
      if (writer >= 0) ::close(writer);
    }
  };
  std::unique_ptr<Fifo> MakeFifo() const {
    auto fifo = std::make_unique<Fifo>();
    fifo->path = (scratch_.path() / "log.fifo").string();
    if (::mkfifo(fifo->path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    fifo->reader = ::open(fifo->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo->reader < 0) ADD_FAILURE() << "open the FIFO's reader";
    return fifo;
  }

  ScratchDir scratch_;
  std::string package_;
};

// Mid-run, each signal ends each front end as a stop: a "cancelled" record,
// a summary for the station, the front end's status; never death by signal.
TEST_F(StopSignals, EndARunMidwayWithItsRecords) {
  struct Case {
    FrontEnd front;
    int signal_number;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {FrontEnd::Program, SIGHUP, 130},  {FrontEnd::Station, SIGHUP, 0}, {FrontEnd::Window, SIGTERM, 0},
      {FrontEnd::Window, SIGHUP, 0},     {FrontEnd::Window, SIGINT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.front)) + " " + ::strsignal(c.signal_number));
    sim::FaultOptions slow;
    slow.flash_write_time = 200ms;
    auto product = StartProduct(slow);
    const std::string log = (scratch_.path() / (std::string(Name(c.front)) + ".jsonl")).string();
    std::filesystem::remove(log);
    auto run = Start(c.front, product->port_path(), log);
    ASSERT_TRUE(product->WaitUntil(
        [](const std::vector<ReceivedEvent>& events) { return Count(events, ReceivedEvent::Kind::kWriteBlock) > 0; },
        20s))
        << run->err();
    run->Signal(c.signal_number);
    ASSERT_TRUE(run->Wait(20s));
    EXPECT_TRUE(run->exited()) << "ended by signal " << run->term_signal();
    EXPECT_EQ(run->exit_status(), c.exit_status) << run->err();
    EXPECT_TRUE(HasProductRecord(Records(log), "cancelled")) << run->err();
    if (c.front == FrontEnd::Station) {
      EXPECT_NE(run->out().find("\ntotal "), std::string::npos) << run->out();
    }
  }
}

// A signal sent as the process starts, as soon as its own code runs and
// before it has read its arguments or built a window, is a stop like any
// other.
TEST_F(StopSignals, SentAtOnceIsAStopToo) {
  sim::FaultOptions silent;
  silent.silent = true;
  auto product = StartProduct(silent);
  const std::string log = (scratch_.path() / "early.jsonl").string();
  struct Case {
    FrontEnd front;
    int signal_number;
    int exit_status;
  };
  for (const Case& c : {Case{FrontEnd::Program, SIGTERM, 130}, Case{FrontEnd::Station, SIGHUP, 0},
                        Case{FrontEnd::Window, SIGTERM, 0}}) {
    SCOPED_TRACE(std::string(Name(c.front)) + " " + ::strsignal(c.signal_number));
    const int status = c.exit_status;
    auto run = Start(c.front, product->port_path(), log);
    ASSERT_TRUE(WaitUntilItTakes(*run, c.signal_number)) << "it never blocks or catches the signal";
    run->Signal(c.signal_number);
    ASSERT_TRUE(run->Wait(20s));
    EXPECT_TRUE(run->exited()) << "ended by signal " << run->term_signal();
    EXPECT_EQ(run->exit_status(), status) << run->err();
  }
}

// A log pipe whose reader stopped reading holds each write; a signal must end
// the run all the same, and say that the log could not be written.
TEST_F(StopSignals, EndARunWhoseLogPipeIsStalled) {
  struct Case {
    FrontEnd front;
    int signal_number;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {FrontEnd::Program, SIGINT, 130}, {FrontEnd::Program, SIGTERM, 130}, {FrontEnd::Station, SIGTERM, 7},
      {FrontEnd::Window, SIGTERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.front)) + " " + ::strsignal(c.signal_number));
    auto fifo = MakeFifo();
    // The pipe made small, and filled: the first record waits on a reader
    // that never comes.
    fifo->writer = ::open(fifo->path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo->writer, 0);
    (void)::fcntl(fifo->writer, F_SETPIPE_SZ, 4096);
    const std::string fill(4096, 'x');
    while (::write(fifo->writer, fill.data(), fill.size()) > 0) {
    }
    auto product = StartProduct();
    auto run = Start(c.front, product->port_path(), fifo->path);
    // The first entry's 1000 bytes are written; its record is what waits.
    ASSERT_TRUE(product->WaitUntil(
        [](const std::vector<ReceivedEvent>& events) { return Count(events, ReceivedEvent::Kind::kWriteBlock) > 0; },
        20s))
        << run->err();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(run->Wait(0ms)) << run->err();
    run->Signal(c.signal_number);
    ASSERT_TRUE(run->Wait(15s)) << "a stalled log pipe held the signal";
    EXPECT_TRUE(run->exited()) << "ended by signal " << run->term_signal();
    EXPECT_EQ(run->exit_status(), c.exit_status) << run->err();
    if (c.front != FrontEnd::Window) {
      EXPECT_NE(run->err().find("cannot write to the run log"), std::string::npos) << run->err();
    }
    ::unlink(fifo->path.c_str());
  }
}

// A log pipe whose reader went away is a log failure (status 7), not a death
// by SIGPIPE.
TEST_F(StopSignals, LogPipeWithoutReaderIsALogFailure) {
  for (const FrontEnd front : {FrontEnd::Program, FrontEnd::Station}) {
    SCOPED_TRACE(Name(front));
    auto fifo = MakeFifo();
    auto product = StartProduct();
    auto run = Start(front, product->port_path(), fifo->path);
    // The log is open before the port is touched; then its reader leaves.
    ASSERT_TRUE(product->WaitUntil([](const std::vector<ReceivedEvent>& events) { return !events.empty(); }, 20s))
        << run->err();
    ::close(fifo->reader);
    fifo->reader = -1;
    ASSERT_TRUE(run->Wait(20s));
    EXPECT_TRUE(run->exited()) << "ended by signal " << run->term_signal();
    EXPECT_EQ(run->exit_status(), 7) << run->err();
    EXPECT_NE(run->err().find("cannot write to the run log: its reader went away"), std::string::npos) << run->err();
    ::unlink(fifo->path.c_str());
  }
}

// stdout into a reader that leaves (`| true`, `| head -n 1`): the run ends
// cleanly with its records, and no death by SIGPIPE.
TEST_F(StopSignals, ClosedStdoutEndsTheRunCleanly) {
  struct Case {
    const char* name;
    std::vector<std::string> words;  // after the executable
    std::string reader;
    const char* product_result;  // the product record expected, or nullptr
  };
  const std::string log = (scratch_.path() / "piped.jsonl").string();
  const std::vector<Case> cases = {
      {"program | true", {"program", package_, "--port", "PORT", "--log", log}, "true", "programmed"},
      {"station | head -n 1", {"station", package_, "--port", "PORT", "--log", log}, "head -n 1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = StartProduct();
    std::filesystem::remove(log);
    std::vector<std::string> arguments = {"-c", "\"$0\" \"$@\" | " + c.reader + "; exit ${PIPESTATUS[0]}",
                                          kPkgflash};
    for (const std::string& word : c.words) arguments.push_back(word == "PORT" ? product->port_path() : word);
    ChildProcess run("/bin/bash", arguments);
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    const std::vector<nlohmann::json> records = Records(log);
    if (c.product_result) {
      EXPECT_TRUE(HasProductRecord(records, c.product_result)) << run.err();
    }
  }
}

// A closed stdout or stderr is not taken by the log: the log holds records
// only, not the tool's own text.
TEST_F(StopSignals, ClosedStandardDescriptorStaysOutOfTheLog) {
  for (const std::string closing : {">&-", "2>&-"}) {
    SCOPED_TRACE(closing);
    auto product = StartProduct();
    const std::string log = (scratch_.path() / "closed.jsonl").string();
    std::filesystem::remove(log);
    ChildProcess run("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + closing, kPkgflash, "program", package_, "--port",
                                 product->port_path(), "--log", log});
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.exit_status(), 0) << run.err();
    EXPECT_TRUE(HasProductRecord(Records(log), "programmed"));
  }
}

// `create` stopped by a signal leaves neither its temporary file nor a part
// of the package: it is written whole or not at all.
TEST_F(StopSignals, CreateStoppedLeavesNothingBehind) {
  const std::filesystem::path folder = scratch_.path() / "create";
  std::filesystem::create_directory(folder);
  // 16 images of 500000 bytes: long enough to write that signals land inside.
  const std::string image = scratch_.Write("big.bin", Bytes(500000, 0x5A)).string();
  const std::string out = (folder / "out.pkg").string();
  std::vector<std::string> arguments = {"create", out, "--description", "x"};
  for (int i = 0; i < 16; ++i) arguments.insert(arguments.end(), {"--entry", "t" + std::to_string(i), "d", image});
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto delay : {0ms, 5ms, 15ms, 30ms, 60ms, 100ms}) {
      SCOPED_TRACE(std::string(::strsignal(signal_number)) + " after " + std::to_string(delay.count()) + " ms");
      std::filesystem::remove(out);
      ChildProcess run(kPkgflash, arguments);
      ASSERT_TRUE(WaitUntilItTakes(run, signal_number)) << "it never blocks or catches the signal";
      std::this_thread::sleep_for(delay);
      run.Signal(signal_number);
      ASSERT_TRUE(run.Wait(20s));
      EXPECT_TRUE(run.exited()) << "ended by signal " << run.term_signal();
      // Either it was done before the signal, or it stopped with nothing.
      if (run.exit_status() == 0) {
        EXPECT_EQ(RunPkgflash({"info", out}).exit_status, 0);
      } else {
        EXPECT_EQ(run.exit_status(), 130) << run.err();
        EXPECT_FALSE(std::filesystem::exists(out));
      }
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), "out.pkg") << "left behind";
      }
    }
  }
}

}  // namespace
}  // namespace pkgflash::test
