// `pkgflash report` over a log written by real runs against simulated
// products with faults, and its page rendered by a real browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/sample_product.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes; a path that cannot be opened yields an empty string rather than
// an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReportCommand : public ::testing::Test {
 protected:
  // Each simulator is owned by products_ through a unique_ptr, so the returned reference stays
  // valid as the vector grows and the simulator lives until the fixture is destroyed. A failed
  // start is recorded with ADD_FAILURE, but the test goes on with the product anyway.
  sim::SimulatedProduct& Start(const sim::FaultOptions& faults = {}) {
    products_.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{SampleTarget()}, faults));
    std::string error;
    if (!products_.back()->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return *products_.back();
  }
  // One run of four products: one programmed, one timing out, one refusing
  // block 2, one losing its port after 2 acknowledgements.
  std::filesystem::path WriteLog() {
    const std::string package = scratch_.Write("product.pkg", SamplePackage()).string();
    const std::filesystem::path log = scratch_.path() / "run.jsonl";
    sim::SimulatedProduct& good = Start();
    sim::SimulatedProduct& silent = Start(sim::FaultOptions{.silent = true});
    sim::SimulatedProduct& refusing = Start(sim::FaultOptions{.refuse_block = 2});
    sim::SimulatedProduct& lost = Start(sim::FaultOptions{.hang_up_after_acks = 2});
    // All four ports go to one `program` run that writes one log; the 60-second Wait below bounds
    // the whole run.
    ChildProcess run(kPkgflash, {"program", package, "--port", good.port_path(), "--port", silent.port_path(), "--port",
                                 refusing.port_path(), "--port", lost.port_path(), "--wait", "1.5", "--baud", "115200",
                                 "--log", log.string()});
    EXPECT_TRUE(run.Wait(60s));
    // The order matches the products above, so ports_[2] is the refusing product used by the
    // --port check below.
    ports_ = {good.port_path(), silent.port_path(), refusing.port_path(), lost.port_path()};
    return log;
  }

  ScratchDir scratch_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
  std::vector<std::string> ports_;
};

TEST_F(ReportCommand, FiguresOfARunWithFaultsAreTheLogsNumberForNumber) {
  const std::filesystem::path log = WriteLog();
  const auto result = RunPkgflash({"report", log.string(), "--json"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  // Four products with one programmed give a yield of 1 / 4 = 0.25.
  EXPECT_EQ(json["products"], 4);
  EXPECT_EQ(json["programmed"], 1);
  EXPECT_EQ(json["failed"], 3);
  EXPECT_DOUBLE_EQ(json["yield"].get<double>(), 0.25);
  EXPECT_EQ(json["by_result"], (nlohmann::json{{"port-lost", 1}, {"programmed", 1}, {"refused", 1}, {"timeout", 1}}));
  ASSERT_EQ(json["by_port"].size(), 4u);
  // The figures of the log itself, read here as a reader of the log would.
  std::int64_t programmed_ms = -1;
  std::istringstream lines(ReadText(log));
  // Takes the duration of the product record whose result is programmed; only one product is
  // programmed, so the report's median and max must both equal it.
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    if (record["record"] == "product" && record["result"] == "programmed") programmed_ms = record["duration_ms"];
  }
  EXPECT_EQ(json["duration_ms"]["median"], programmed_ms);
  EXPECT_EQ(json["duration_ms"]["max"], programmed_ms);
  ASSERT_EQ(json["by_package"].size(), 1u);
  EXPECT_EQ(json["by_package"][0]["products"], 4);
  EXPECT_EQ(json["failures_by_reason"], (nlohmann::json{{"port-lost", 1}, {"refused", 1}, {"timeout", 1}}));
  // --port narrows it to the one that refused.
  const auto one = RunPkgflash({"report", log.string(), "--json", "--port", ports_[2]});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  // Narrowing to one port leaves a single product, so by_result holds only its refused count.
  EXPECT_EQ(nlohmann::json::parse(one.out)["by_result"], (nlohmann::json{{"refused", 1}}));
}

TEST_F(ReportCommand, AnInvalidLineIsExitStatus3NamingFileAndLine) {
  const auto log = scratch_.Write("broken.jsonl", Bytes{'{', '}', '\n', '{', '"', '\n'});
  const auto result = RunPkgflash({"report", log.string()});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_NE(result.err.find(log.string()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("line 1 is not a valid run log record"), std::string::npos) << result.err;
}

// The browser, its profile in a temporary folder; nothing it may resolve.
std::string Chromium(const std::filesystem::path& profile, const std::string& what) {
  // The resolver rule maps every host name to not found, so nothing the page asked for could be
  // loaded from elsewhere; the profile folder keeps the browser off any existing profile.
  std::string command = "chromium --headless --disable-gpu --disable-background-networking --disable-component-update "
                        "--no-first-run --host-resolver-rules='MAP * ~NOTFOUND' --user-data-dir='" + profile.string() + "' ";
  // Chromium will not run as root with its sandbox on, so the flag is added only in that case.
  if (geteuid() == 0) command += "--no-sandbox ";
  // The browser's stderr is discarded; `what` may carry its own stdout redirection.
  return command + what + " 2>/dev/null";
}

TEST_F(ReportCommand, ThePageRendersInABrowserWithNoNetworkAndHoldsTheSummary) {
  // `command -v` exits non-zero when the name is not on PATH, so the test is skipped rather than
  // failed.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  const std::filesystem::path log = WriteLog();
  const std::filesystem::path page = scratch_.path() / "report.html";
  const auto summary = RunPkgflash({"report", log.string(), "--html", page.string()});
  ASSERT_EQ(summary.exit_status, 0) << summary.err;
  const std::string html = ReadText(page);
  // Nothing to fetch: no URL in a src or href, no script.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"((src|href)\s*=\s*["']?\s*(https?:)?//)", std::regex::icase)));
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Stricter than the regex: the text http may not appear anywhere in the page, not even in prose.
  EXPECT_EQ(html.find("http"), std::string::npos);

  const std::filesystem::path profile = scratch_.path() / "profile";
  const std::filesystem::path dom = scratch_.path() / "dom.html";
  // --dump-dom prints the DOM after rendering, redirected here into dom.html; a non-zero status
  // from the shell fails the test.
  ASSERT_EQ(std::system((Chromium(profile, "--dump-dom 'file://" + page.string() + "' > '" + dom.string() + "'")).c_str()), 0);
  const std::string rendered = ReadText(dom);
  // Every line of the terminal's summary is on the page (as HTML writes it).
  std::istringstream lines(summary.out);
  for (std::string line; std::getline(lines, line);) {
    // Ampersands are replaced first; otherwise "a<b" would become "a&lt;b" and then "a&amp;lt;b",
    // which the page would not contain.
    std::string escaped = std::regex_replace(line, std::regex("&"), "&amp;");
    escaped = std::regex_replace(escaped, std::regex("<"), "&lt;");
    escaped = std::regex_replace(escaped, std::regex(">"), "&gt;");
    EXPECT_NE(rendered.find(escaped), std::string::npos) << line;
  }
  EXPECT_NE(rendered.find("<svg"), std::string::npos);
  // The picture, kept with the build for a person to look at.
  const std::filesystem::path shot = std::filesystem::path(PKGFLASH_REPORT_SCREENSHOT);
  std::filesystem::create_directories(shot.parent_path());
  // Removing the old file first means the size check below measures this run's screenshot, not one
  // left by an earlier build.
  std::filesystem::remove(shot);
  ASSERT_EQ(std::system(Chromium(profile, "--window-size=1000,1400 --screenshot='" + shot.string() + "' 'file://" +
                                              page.string() + "' >/dev/null").c_str()),
            0);
  // Requires a written file of more than 10000 bytes, so an empty or tiny capture fails here.
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}

}  // namespace
}  // namespace pkgflash::test
