// `pkgflash doctor`: what stands between this machine and the product on a
// port, as checks with verdicts and what to do about each that fails.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "doctor/port_checks.h"
#include "doctor/probe_answers.h"
#include "package/printable_text.h"
#include "package/target_id_text.h"
#include "package/text_codec.h"
#include "runlog/package_digest.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"

namespace pkgflash::cli {
namespace {

// port is required by CLI11. An empty package_path means no --package, so the controllers are not
// probed.
struct DoctorOptions {
  std::string port;
  std::string package_path;
  bool json = false;
};

// A missing hint becomes JSON null rather than an absent key, so every check object has the same
// four keys in the same order.
nlohmann::ordered_json DiagnosisJson(const doctor::Diagnosis& diagnosis) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const doctor::Check& check : diagnosis.checks) {
    checks.push_back({{"check", check.name},
                      {"ok", check.ok},
                      {"detail", check.detail},
                      {"hint", check.hint ? nlohmann::ordered_json(*check.hint) : nlohmann::ordered_json(nullptr)}});
  }
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  for (const doctor::Answer& answer : diagnosis.answers) {
    answers.push_back({{"entry", answer.entry},
                       {"target_id", TargetIdHex(answer.target_id)},
                       {"baud", answer.baud},
                       {"revision", answer.revision},
                       {"check32", answer.check32}});
  }
  // Top-level keys in a fixed order: port, checks, answers, echo.
  return {{"port", diagnosis.port}, {"checks", std::move(checks)}, {"answers", std::move(answers)},
          {"echo", diagnosis.echo}};
}

void PrintDiagnosis(const doctor::Diagnosis& diagnosis) {
  std::printf("port %s\n", PrintableText(diagnosis.port).c_str());
  std::size_t failed = 0;
  for (const doctor::Check& check : diagnosis.checks) {
    // Every check that failed is counted for the summary line below.
    if (!check.ok) ++failed;
    // What a device names itself (its serial number) is escaped, as any text it could send.
    std::printf("%-4s  %-10s  %s\n", check.ok ? "ok" : "FAIL", check.name.c_str(), PrintableText(check.detail).c_str());
    // The hint goes on its own line, indented under the two blank columns so that it lines up with
    // the detail above.
    if (check.hint) std::printf("%-4s  %-10s  what to do: %s\n", "", "", PrintableText(*check.hint).c_str());
  }
  if (failed == 0) {
    std::printf("every check passed\n");
  } else {
    std::printf("%zu of %zu checks failed\n", failed, diagnosis.checks.size());
  }
}

Status RunDoctor(const DoctorOptions& options) {
  doctor::Diagnosis diagnosis;
  diagnosis.port = options.port;
  // Only a usage error from resolving the name ends the command here. Any other failure is kept
  // and reported below as a failed "exists" check with a hint.
  const Expected<std::string> path = serial::ResolvePortName(options.port, serial::LookupFor({options.port}));
  if (!path && path.error().kind == ErrorKind::Usage) return path.error();

  FirmwarePackage package;
  if (!options.package_path.empty()) {
    std::string sha256;
    // The package is loaded before the port is looked at, so a bad package ends the command with
    // its own error. The digest is required by the call but not used here.
    if (Status loaded = runlog::LoadPackageWithDigest(options.package_path, package, sha256); !loaded) {
      return loaded.error();
    }
  }

  if (!path) {
    // A usb: name that no port matches: the port does not exist.
    diagnosis.checks.push_back({"exists", false, path.error().message,
                                std::string("check that the adapter is plugged in; pkgflash ports lists the ports "
                                            "of this machine")});
  } else {
    diagnosis.checks = doctor::CheckPort(options.port, *path);
  }

  if (!options.package_path.empty()) {
    std::vector<TargetId> targets;
    std::vector<std::string> descriptions;
    // Targets and descriptions are collected in entry order, one per entry up to file_count, for
    // the probe and for AnswerChecks.
    for (std::int32_t i = 0; i < package.file_count; ++i) {
      const PackageEntry& entry = package.entries[static_cast<std::size_t>(i)];
      targets.push_back(entry.target_id);
      descriptions.push_back(FieldText(entry.description));
    }
    const std::vector<long> rates = doctor::DoctorRates();
    doctor::ProbeFindings found;
    // The probe runs only when the name resolved and the first of CheckPort's checks passed.
    // Otherwise AnswerChecks receives only open_failure.
    if (!path || !diagnosis.checks.front().ok) {
      found.open_failure = "the port does not exist";
    } else {
      found = doctor::ProbeControllers(std::make_unique<serial::SerialLink>(), *path, targets, rates);
    }
    diagnosis.answers = found.answers;
    diagnosis.echo = found.echo;
    // Answer checks are appended after the port checks, so both reports list the port's checks
    // first.
    for (doctor::Check& check : doctor::AnswerChecks(found, targets, descriptions, rates)) {
      diagnosis.checks.push_back(std::move(check));
    }
  }

  if (options.json) {
    std::printf("%s\n", DiagnosisJson(diagnosis).dump(2).c_str());
  } else {
    PrintDiagnosis(diagnosis);
  }
  // Flushed so that the report is out before main prints anything for a failed result.
  std::fflush(stdout);
  // The empty message carries no text of its own, since the failures are already in the report.
  // CheckFailed makes the exit status 1.
  if (!diagnosis.ok()) return Error{ErrorKind::CheckFailed, ""};
  return {};
}

}  // namespace

void AddDoctorCommand(CLI::App& app, CommandAction& run) {
  // Shared so that the options outlive this function; CLI11 writes into them while parsing, and
  // the action reads them later.
  auto options = std::make_shared<DoctorOptions>();
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "Check a port and say what to do about each fault: whether it exists (its by-id and by-path names, "
      "driver, USB ids, serial number), whether this user may open it, whether another program holds it, and "
      "the USB adapter's latency timer; with --package, which controllers answer a probe at which rate, their "
      "revision and capabilities, and whether the line echoes. Exit status 0 when every check passes, 1 "
      "otherwise, 2 on a usage error.");
  doctor->add_option("--port", options->port, "the port to check (any name --port of program takes)")
      ->required()
      ->type_name("PORT");
  doctor->add_option("--package", options->package_path,
                     "probe this package's controllers at each rate, 115200 first, at most 1 s each")
      ->type_name("FILE");
  doctor->add_flag("--json", options->json, "print one JSON object instead");
  doctor->callback([options, &run] { run = [options] { return RunDoctor(*options); }; });
}

}  // namespace pkgflash::cli
