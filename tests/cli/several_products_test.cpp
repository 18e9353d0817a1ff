// `pkgflash program` with several --port options: several simulated products
// on real pseudo-terminals, programmed at once by one process.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/sample_product.h"
#include "tests/runlog/file_size_limit.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

class SeveralProducts : public ::testing::Test {
 protected:
  std::string WritePackage() { return scratch_.Write("product.pkg", SamplePackage()).string(); }
  sim::SimulatedProduct& Start(const sim::FaultOptions& faults = {}) {
    products_.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{SampleTarget()}, faults));
    std::string error;
    if (!products_.back()->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return *products_.back();
  }
  // The run log's records, one JSON object per line.
  std::vector<nlohmann::json> LogRecords(const std::filesystem::path& log) const {
    const Bytes bytes = ReadFile(log);
    std::vector<nlohmann::json> records;
    for (const std::string& line : Lines(std::string(bytes.begin(), bytes.end()))) {
      records.push_back(nlohmann::json::parse(line));
    }
    return records;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir scratch_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
};

// One product programs, one never answers (its --wait runs out), one refuses
// a block, and a port that does not exist is reported: the others run on,
// and the exit status is that of the first port given that was not
// programmed. The run log has one product record per port.
TEST_F(SeveralProducts, EachPortEndsOnItsOwnAndTheFirstFailureInOrderGivesTheStatus) {
  const std::string package = WritePackage();
  const std::filesystem::path log = scratch_.path() / "run.jsonl";
  sim::SimulatedProduct& good = Start();
  sim::SimulatedProduct& silent = Start(sim::FaultOptions{.silent = true});
  sim::SimulatedProduct& refusing = Start(sim::FaultOptions{.refuse_block = 2});
  const std::string missing = (scratch_.path() / "no-such-port").string();
  ChildProcess run(kPkgflash, {"program", package, "--port", good.port_path(), "--port", refusing.port_path(), "--port",
                    silent.port_path(), "--port", missing, "--wait", "1.5", "--baud", "115200", "--log",
                    log.string()});
  ASSERT_TRUE(run.Wait(60s));
  // The refusing port comes before the silent one on the command line.
  EXPECT_EQ(run.exit_status(), 5) << run.err();

  const std::vector<std::string> table = Lines(run.out());
  ASSERT_EQ(table.size(), 5u) << run.out();
  EXPECT_EQ(table[0].rfind("port", 0), 0u);
  const struct {
    std::string port, result, bytes;
  } rows[] = {{good.port_path(), "programmed", "3000"},
              {refusing.port_path(), "refused", "512"},
              {silent.port_path(), "timeout", "0"},
              {missing, "port-error", "0"}};
  for (std::size_t i = 0; i < 4; ++i) {
    std::istringstream row(table[i + 1]);
    std::string port, result, time, bytes;
    row >> port >> result >> time >> bytes;
    EXPECT_EQ(port, rows[i].port) << table[i + 1];
    EXPECT_EQ(result, rows[i].result) << table[i + 1];
    EXPECT_EQ(bytes, rows[i].bytes) << table[i + 1];
  }

  // Plain lines, each prefixed with its port.
  const std::string err = run.err();
  EXPECT_EQ(err.find('\r'), std::string::npos);
  for (const std::string& line :
       {good.port_path() + ":   entry 1 checked\n" + good.port_path() + ": programmed: 1 of 1 entry\n",
        "\n" + silent.port_path() + ":   stopped at entry 1 of 1: 0 of 3000 B acknowledged, 0 entries done\n" + silent.port_path() +
            ": pkgflash: time-out: controller \"ctrl\" (" + std::string(32, '1') +
            ") did not answer the bootloader probe in ",
        refusing.port_path() + ": pkgflash: refused: controller \"ctrl\" (" + std::string(32, '1') +
            ") refused block 3 of 12 of entry 1 of 1: the flash read back wrong at block 2, the one before (reported "
            "at the next block), or at block 3 itself; the product is not programmed\n",
        missing + ": pkgflash: open " + missing + ": No such file or directory\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " missing from:\n" << err;
  }
  for (const std::string& line : Lines(err)) {
    const bool prefixed = line.rfind(good.port_path() + ": ", 0) == 0 || line.rfind(refusing.port_path() + ": ", 0) == 0 ||
                          line.rfind(silent.port_path() + ": ", 0) == 0 || line.rfind(missing + ": ", 0) == 0 ||
                          line.rfind("pkgflash: ", 0) == 0 || line.rfind("  ", 0) == 0;
    EXPECT_TRUE(prefixed) << line;
  }

  good.Stop();
  refusing.Stop();
  EXPECT_TRUE(good.FlashHoldsImage(SampleTarget(), SampleImage()));
  EXPECT_FALSE(refusing.FlashHoldsImage(SampleTarget(), SampleImage()));
  EXPECT_TRUE(silent.Flash(SampleTarget()).empty());

  // Each port's entry record comes before its product record; ports interleave.
  const std::vector<nlohmann::json> records = LogRecords(log);
  const std::string package_sha256 = Sha256Hex(ReadFile(package)).value();
  const struct {
    std::string port;
    bool entry;  // an entry was attempted
    std::string result;
    int revision;  // 0: never answered
    unsigned blocks;
    bool checked;
  } expected[] = {{good.port_path(), true, "programmed", 2, 12, true},
                  {refusing.port_path(), true, "refused", 2, 2, false},
                  {silent.port_path(), true, "timeout", 0, 0, false},
                  {missing, false, "port-error", 0, 0, false}};
  std::size_t seen = 0;
  for (const auto& want : expected) {
    SCOPED_TRACE(want.port);
    std::vector<nlohmann::json> mine;
    for (const auto& record : records) {
      if (record["port"] == want.port) mine.push_back(record);
    }
    seen += mine.size();
    ASSERT_EQ(mine.size(), want.entry ? 2u : 1u);
    for (const auto& record : mine) {
      EXPECT_EQ(record["package"], package);
      EXPECT_EQ(record["package_sha256"], package_sha256);
      EXPECT_FALSE(record["host"].get<std::string>().empty());
    }
    if (want.entry) {
      const nlohmann::json& entry = mine[0];
      EXPECT_EQ(entry["record"], "entry");
      EXPECT_EQ(entry["device"]["path"], want.port);  // a pseudo-terminal: no link, no by-id name
      EXPECT_TRUE(entry["device"]["by_id"].is_null());
      EXPECT_EQ(entry["target_id"], std::string(32, '1'));
      EXPECT_EQ(entry["description"], "ctrl");
      EXPECT_EQ(entry["image_sha256"], Sha256Hex(SampleImage()).value());
      if (want.revision == 0) {
        EXPECT_TRUE(entry["revision"].is_null());
      } else {
        EXPECT_EQ(entry["revision"], want.revision);
      }
      EXPECT_EQ(entry["blocks"], want.blocks);
      EXPECT_EQ(entry["checked"], want.checked);
      EXPECT_EQ(entry["result"], want.result);
    }
    const nlohmann::json& product = mine.back();
    EXPECT_EQ(product["record"], "product");
    EXPECT_EQ(product["result"], want.result);
    EXPECT_EQ(product["entries_programmed"], want.result == "programmed" ? 1 : 0);
  }
  EXPECT_EQ(seen, records.size());
}

// A log that cannot be opened stops everything before a port is touched.
TEST_F(SeveralProducts, ALogThatCannotBeOpenedStopsTheRunBeforeAnyProbe) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& a = Start();
  sim::SimulatedProduct& b = Start();
  const std::string log = (scratch_.path() / "no-such-folder" / "run.jsonl").string();
  const ProcessResult result =
      RunPkgflash({"program", package, "--port", a.port_path(), "--port", b.port_path(), "--log", log});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  EXPECT_NE(result.err.find(log + ": cannot open the run log: " + std::strerror(ENOENT)), std::string::npos)
      << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
  std::this_thread::sleep_for(300ms);  // a probe would have gone out after 100 ms
  EXPECT_TRUE(a.Events().empty());
  EXPECT_TRUE(b.Events().empty());
}

// A record that cannot be written ends that port's run before it sends the
// next entry: the product counts as not programmed, in the summary and the
// exit status, even though its first image went in.
TEST_F(SeveralProducts, ALogThatCannotBeWrittenEndsTheRunAsALogError) {
  PackageBytes bytes;
  bytes.Header("demo", 2).Entry(0x11, "ctrl", kSampleImageSize, 5).Entry(0x22, "panel", 600, 9);
  const std::string package = scratch_.Write("two.pkg", bytes.bytes).string();
  sim::TargetId second;
  second.fill(0x22);
  for (const std::size_t ports : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(ports) + " port(s)");
    products_.clear();
    std::vector<std::string> args{"program", package, "--log", "/dev/full", "--wait", "5"};
    for (std::size_t i = 0; i < ports; ++i) {
      products_.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{SampleTarget(), second}));
      std::string error;
      ASSERT_TRUE(products_.back()->Start(&error)) << error;
      args.push_back("--port");
      args.push_back(products_.back()->port_path());
    }
    const ProcessResult result = RunPkgflash(args);
    EXPECT_EQ(result.exit_status, 7) << result.err;
    EXPECT_NE(result.err.find("/dev/full: cannot write to the run log: " + std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("programmed"), std::string::npos) << result.out;
    for (auto& product : products_) {
      product->Stop();
      EXPECT_TRUE(product->FlashHoldsImage(SampleTarget(), SampleImage()));  // the first entry went in
      EXPECT_TRUE(product->Flash(second).empty());                // the run ended before the second
      if (ports > 1) {
        EXPECT_NE(result.out.find(product->port_path() + "  log-error"), std::string::npos) << result.out;
      }
    }
  }
}

// The product record is the last write of a run: when the disk fills up
// exactly there, no success is shown for that product, neither on stdout nor
// on stderr; it ends as a log error (exit status 7) and the log holds no
// "programmed" product for it.
TEST_F(SeveralProducts, NoSuccessIsShownBeforeTheProductRecordIsWritten) {
  // A long package path makes each record long, so that the limit that cuts
  // the last record off falls well clear of the lines before it.
  std::filesystem::path folder = scratch_.path();
  for (const char name : {'a', 'b', 'c'}) folder /= std::string(200, name);
  std::filesystem::create_directories(folder);
  PackageBytes bytes;
  bytes.Header("demo", 1).Entry(0x11, "ctrl", kSampleImageSize, 5);
  const std::string package = (folder / "product.pkg").string();
  scratch_.Write(std::filesystem::relative(package, scratch_.path()).string(), bytes.bytes);

  for (const std::size_t ports : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(ports) + " port(s)");
    products_.clear();
    std::vector<std::string> args{"program", package, "--wait", "5"};
    for (std::size_t i = 0; i < ports; ++i) {
      args.push_back("--port");
      args.push_back(Start().port_path());
    }
    const auto with_log = [&](const std::filesystem::path& log) {
      std::vector<std::string> all = args;
      all.push_back("--log");
      all.push_back(log.string());
      return all;
    };
    // The same run with room for everything: where its last record begins.
    const std::filesystem::path whole = scratch_.path() / ("whole" + std::to_string(ports) + ".jsonl");
    ASSERT_EQ(RunPkgflash(with_log(whole)).exit_status, 0);
    const Bytes whole_bytes = ReadFile(whole);
    const std::string text(whole_bytes.begin(), whole_bytes.end());
    const std::size_t last_line = text.rfind('\n', text.size() - 2) + 1;
    const std::size_t limit = last_line + (text.size() - last_line) / 2;

    const std::filesystem::path log = scratch_.path() / ("cut" + std::to_string(ports) + ".jsonl");
    ProcessResult result;
    {
      const FileSizeLimit full(static_cast<rlim_t>(limit));
      result = RunPkgflash(with_log(log));
    }
    EXPECT_EQ(result.exit_status, 7) << result.err;
    const std::string reason = std::strerror(EFBIG);
    EXPECT_NE(result.err.find(log.string() + ": cannot write to the run log: " + reason), std::string::npos)
        << result.err;

    // The product whose record was cut off: the one without a whole product line.
    const Bytes cut_bytes = ReadFile(log);
    std::vector<std::string> recorded;
    for (const std::string& line : Lines(std::string(cut_bytes.begin(), cut_bytes.end()))) {
      if (!nlohmann::json::accept(line)) continue;
      const nlohmann::json record = nlohmann::json::parse(line);
      if (record["record"] != "product") continue;
      EXPECT_EQ(record["result"], "programmed");
      recorded.push_back(record["port"]);
    }
    ASSERT_EQ(recorded.size(), ports - 1);
    std::string unrecorded;
    for (const auto& product : products_) {
      if (std::find(recorded.begin(), recorded.end(), product->port_path()) == recorded.end()) {
        unrecorded = product->port_path();
      }
    }
    ASSERT_FALSE(unrecorded.empty());
    const std::string prefix = ports > 1 ? unrecorded + ": " : std::string();
    for (const std::string& success : {std::string("Пакет успешно загружен в изделие !"),
                                       std::string("Загрузка удачно завершена !"), std::string("programmed: ")}) {
      EXPECT_EQ(result.err.find(prefix + success), std::string::npos) << result.err;
      if (ports == 1) {
        EXPECT_EQ(result.out.find(success), std::string::npos) << result.out;
      }
    }
    const std::string told = prefix + "pkgflash: the run log could not be written";
    EXPECT_EQ(result.err.find(told), result.err.rfind(told)) << "told once:\n" << result.err;
    EXPECT_NE(result.err.find(prefix + "pkgflash: the run log could not be written: the product is not programmed\n"),
              std::string::npos)
        << result.err;
    if (ports > 1) {
      EXPECT_NE(result.out.find(unrecorded + "  log-error"), std::string::npos) << result.out;
      EXPECT_NE(result.out.find(recorded.front() + "  programmed"), std::string::npos) << result.out;
    }
  }
}

// The live board on a terminal of 40 columns: each row is redrawn in place by
// going up one line per row, so a row that wrapped would leave copies behind.
TEST_F(SeveralProducts, TheLiveBoardFitsEachRowToTheTerminalsWidth) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& a = Start();
  sim::SimulatedProduct& b = Start();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  constexpr int kColumns = 40;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = kColumns;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0) << std::strerror(errno);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ChildProcess run(kPkgflash, {"program", package, "--port", a.port_path(), "--port", b.port_path(), "--wait", "10"},
                   {.stderr_fd = terminal});
  ::close(terminal);
  std::string screen;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(master, chunk, sizeof chunk)) > 0) screen.append(chunk, static_cast<std::size_t>(n));
  ::close(master);
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << screen;
  // What is drawn between the cursor's moves and erases (the terminal turns
  // "\n" into "\r\n"); the rows are those that begin with a port and two spaces.
  for (const std::string& erase : {std::string("\x1b[1A"), std::string("\x1b[2K")}) {
    for (std::size_t at; (at = screen.find(erase)) != std::string::npos;) screen.replace(at, erase.size(), "\r");
  }
  std::size_t rows = 0;
  std::istringstream drawn(screen);
  for (std::string piece; std::getline(drawn, piece, '\r');) {
    if (!piece.empty() && piece[0] == '\n') piece.erase(0, 1);
    if (piece.rfind(a.port_path() + "  ", 0) != 0 && piece.rfind(b.port_path() + "  ", 0) != 0) continue;
    ++rows;
    const auto columns = std::count_if(piece.begin(), piece.end(), [](char c) { return (c & 0xc0) != 0x80; });
    EXPECT_LT(columns, kColumns) << piece;
  }
  EXPECT_GT(rows, 2u) << screen;
}

// Without --wait the probing goes on until interrupted: each port says how
// long it has waited, in its row of the live board (each second) or, when
// stderr is no terminal, in a line of its own every 10 s.
TEST_F(SeveralProducts, ProbingWithoutALimitSaysHowLongEachPortHasWaited) {
  const std::string package = WritePackage();
  std::vector<std::string> ports;
  for (int i = 0; i < 4; ++i) {
    sim::SimulatedProduct& product = Start();
    product.TakeOut();
    ports.push_back(product.port_path());
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0) << std::strerror(errno);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ChildProcess live(kPkgflash, {"program", package, "--port", ports[0], "--port", ports[1]}, {.stderr_fd = terminal});
  ::close(terminal);
  ChildProcess lines(kPkgflash, {"program", package, "--port", ports[2], "--port", ports[3]});
  std::string screen;
  const auto read_screen = [&] {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(master, chunk, sizeof chunk)) > 0) screen.append(chunk, static_cast<std::size_t>(n));
  };
  const auto until = std::chrono::steady_clock::now() + 10500ms;
  while (std::chrono::steady_clock::now() < until) {
    read_screen();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(live.Wait(0ms));
  EXPECT_FALSE(lines.Wait(0ms));
  live.Signal(SIGINT);
  lines.Signal(SIGINT);
  ASSERT_TRUE(live.Wait(10s));
  ASSERT_TRUE(lines.Wait(10s));
  read_screen();
  ::close(master);
  // A row drawn on the board: from the port's name to the end of its line.
  const auto drew = [&](const std::string& port, const std::string& text) {
    for (std::size_t at = 0; (at = screen.find(port + "  ", at)) != std::string::npos; ++at) {
      const std::string row = screen.substr(at, screen.find_first_of("\r\n\x1b", at) - at);
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  };
  for (const std::string& port : {ports[0], ports[1]}) {
    for (const char* seconds : {"(2 s)", "(9 s)"}) {
      EXPECT_TRUE(drew(port, std::string("waiting for the controller to answer ") + seconds))
          << port << " " << seconds << "\n" << screen;
    }
  }
  for (const std::string& port : {ports[2], ports[3]}) {
    EXPECT_NE(lines.err().find(port + ": waiting for the controller to answer (10 s)\n"), std::string::npos)
        << lines.err();
  }
}

TEST_F(SeveralProducts, EveryProductProgrammedExitsZero) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& a = Start();
  sim::SimulatedProduct& b = Start(sim::FaultOptions{.revision = 1});
  ChildProcess run(kPkgflash, {"program", package, "--port", a.port_path(), "--port", b.port_path(), "--wait", "5"});
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 0) << run.err();
  a.Stop();
  b.Stop();
  EXPECT_TRUE(a.FlashHoldsImage(SampleTarget(), SampleImage()));
  EXPECT_TRUE(b.FlashHoldsImage(SampleTarget(), SampleImage()));
}

// A symbolic link and the path it leads to are one device: refused before
// anything is opened or sent.
TEST_F(SeveralProducts, TwoNamesForOneDeviceAreRefusedBeforeAnythingStarts) {
  const std::string package = WritePackage();
  sim::SimulatedProduct& product = Start();
  sim::SimulatedProduct& other = Start();
  const std::filesystem::path link = scratch_.path() / "port-link";
  std::filesystem::create_symlink(product.port_path(), link);
  const ProcessResult result = RunPkgflash(
      {"program", package, "--port", product.port_path(), "--port", other.port_path(), "--port", link.string()});
  EXPECT_EQ(result.exit_status, 2) << result.err;
  EXPECT_NE(result.err.find("name the same device"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
  std::this_thread::sleep_for(300ms);  // a probe would have gone out after 100 ms
  EXPECT_TRUE(product.Events().empty());
  EXPECT_TRUE(other.Events().empty());
}

}  // namespace
}  // namespace pkgflash::test
