// pkgflash-avrsim: the reference bootloader running on simulated AVR cores,
// one or more on one serial line, served on a pseudo-terminal in real time.
//
//   pkgflash-avrsim --firmware boot-atmega328p-115200.elf --core PUMP --core VALVE
//                   --link /tmp/product --dump-dir /tmp/flash
//
// The first line on stdout is the path of the line for the tool. SIGUSR1
// resets every core. SIGINT or SIGTERM ends it; then each core's flash is
// written to <dump-dir>/<id hex>.bin and what each core did is printed (and
// written as JSON with --report). A core that runs into an instruction the
// simulator cannot execute is named on stderr and goes on at its bootloader,
// as the part would.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim/avr/avr_product.h"
#include "sim/target_id.h"

namespace {

// Written only by OnSignal and passed to product.Run. They are atomic so that a store made in the
// handler is seen by the serving loop.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_reset{false};

// SIGUSR1 asks for a reset of every core; SIGINT and SIGTERM, the other signals routed here, ask
// for a stop.
void OnSignal(int signal) {
  if (signal == SIGUSR1)
    g_reset = true;
  else
    g_stop = true;
}

// sa_flags stays zero, so there is no SA_RESTART and a system call interrupted by one of these
// signals is not restarted. SIGPIPE is ignored, so writing to a closed line returns an error
// instead of ending the process.
bool InstallSignals() {
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         sigaction(SIGUSR1, &action, nullptr) == 0 && std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

// Builds one object per controller, in the order controllers() returns them, plus the line's
// totals. application_started_s becomes JSON null when the application never started.
nlohmann::json Report(const pkgflash::sim::avr::AvrProduct& product) {
  using pkgflash::sim::TargetIdHex;
  nlohmann::json cores = nlohmann::json::array();
  for (const auto& core : product.controllers()) {
    const auto& c = core->counters();
    cores.push_back({
        {"id", TargetIdHex(core->id())},
        {"page_operations", c.page_operations},
        {"spm_while_busy", c.spm_while_busy},
        {"spm_outside_boot", c.spm_outside_boot},
        {"boot_section_writes", c.boot_section_writes},
        {"receive_overruns", c.receive_overruns},
        {"baud_mismatches", c.baud_mismatches},
        {"crashes", c.crashes},
        {"crash_addresses", c.crash_addresses},
        {"resets", c.resets},
        {"application_starts", c.application_starts},
        {"application_started_s", c.application_started_s ? nlohmann::json(*c.application_started_s)
                                                           : nlohmann::json()},
    });
  }
  const auto& line = product.line_counters();
  return {{"controllers", cores},
          {"line",
           {{"bytes_from_tool", line.bytes_from_tool},
            {"bytes_to_tool", line.bytes_to_tool},
            {"collisions", line.collisions},
            {"max_late_us", static_cast<double>(line.max_late_ns) / 1000.0},
            {"max_slice_load", product.max_slice_load()}}}};
}

// Creates the directory, then writes one <id hex>.bin per core. It stops at the first failure and
// returns false, and files already written stay.
bool DumpFlash(const pkgflash::sim::avr::AvrProduct& product, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "pkgflash-avrsim: " << dir << ": " << ec.message() << "\n";
    return false;
  }
  for (const auto& core : product.controllers()) {
    const auto path = std::filesystem::path(dir) / (pkgflash::sim::TargetIdHex(core->id()) + ".bin");
    const auto flash = core->Flash();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    // A failed open or write leaves the stream failed, and the failure shows up here.
    if (!out.flush()) {
      std::cerr << "pkgflash-avrsim: cannot write " << path.string() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reference AVR bootloader on simulated cores, on a pseudo-terminal"};
  pkgflash::sim::avr::ProductSettings settings;
  std::vector<std::string> id_texts;
  std::string link_path;
  std::string dump_dir;
  std::string report_path;
  std::optional<double> duration_s;
  // The default of 4.5 ms becomes 4500 µs in page_time_us after parsing.
  double page_time_ms = 4.5;
  bool realtime = false;
  app.add_option("--firmware", settings.firmware_path, "bootloader ELF file")->required();
  app.add_option("--mcu", settings.controller.mcu, "part: atmega328p or atmega1284p")
      ->capture_default_str();
  app.add_option("--frequency", settings.controller.frequency, "clock in Hz")->capture_default_str();
  app.add_option("--core", id_texts,
                 "one core with this target id: 32 hex digits or up to 16 characters")
      ->required();
  app.add_option("--page-time-ms", page_time_ms, "time of one page erase or page write")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--worn-page", settings.controller.worn_pages,
                 "a flash address whose page no longer takes a write (every core)");
  app.add_option("--link", link_path, "also make the line reachable as this symbolic link");
  app.add_option("--dump-dir", dump_dir, "write each core's flash here at exit");
  app.add_option("--report", report_path, "write what each core did here, as JSON, at exit");
  app.add_option("--duration", duration_s, "stop after this many seconds");
  app.add_flag("--realtime", realtime, "ask for real-time scheduling, for tighter pacing");
  CLI11_PARSE(app, argc, argv);

  settings.controller.page_time_us = page_time_ms * 1000.0;
  // One unparseable --core text ends the program with status 2 before anything is opened.
  for (const auto& text : id_texts) {
    auto id = pkgflash::sim::ParseTargetIdText(text);
    if (!id) {
      std::cerr << "pkgflash-avrsim: not a target id: " << text << "\n";
      return 2;
    }
    settings.ids.push_back(*id);
  }
  // Handlers go in before the product opens, so a signal that arrives while serving is turned into
  // a flag rather than the default action.
  if (!InstallSignals()) {
    std::perror("pkgflash-avrsim: sigaction");
    return 1;
  }
  // Asks for SCHED_FIFO at priority 10. If that is refused, the refusal is only printed and the
  // run continues at normal priority.
  if (realtime) {
    sched_param param{};
    param.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
      std::perror("pkgflash-avrsim: real-time scheduling not granted");
  }

  pkgflash::sim::avr::AvrProduct product(settings);
  std::string error;
  if (!product.Open(error)) {
    std::cerr << "pkgflash-avrsim: " << error << "\n";
    return 1;
  }
  // Anything already at the link path is removed first so that create_symlink does not fail on it.
  // Only create_symlink's outcome is checked.
  if (!link_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_path, ec);
    std::filesystem::create_symlink(product.port_path(), link_path, ec);
    if (ec) {
      std::cerr << "pkgflash-avrsim: " << link_path << ": " << ec.message() << "\n";
      return 1;
    }
  }
  // std::endl flushes, so a process reading stdout gets the path before serving begins.
  std::cout << product.port_path() << std::endl;

  // Returns on a stop signal, on the duration, or on an error. Even after an error, the flash dump
  // and report below still run, so what the cores did is kept.
  const bool served = product.Run(g_stop, g_reset, duration_s, error);
  if (!served) std::cerr << "pkgflash-avrsim: " << error << "\n";
  if (!link_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_path, ec);
  }
  bool saved = true;
  if (!dump_dir.empty()) saved = DumpFlash(product, dump_dir);
  const auto report = Report(product);
  // The report always goes to stderr on one line. The --report file gets the same content
  // indented.
  std::cerr << report.dump() << "\n";
  if (!report_path.empty()) {
    std::ofstream out(report_path);
    out << report.dump(2) << "\n";
    if (!out.flush()) {
      std::cerr << "pkgflash-avrsim: cannot write " << report_path << "\n";
      saved = false;
    }
  }
  // Exits with 0 only when serving succeeded and every requested file was written.
  return served && saved ? 0 : 1;
}
