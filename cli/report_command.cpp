/*
 * Provides the report subcommand. AddReportCommand registers its options and a callback that only
 * stores an action. RunReport runs later through that action: it checks that exactly one source
 * was given and builds a ReportFilter. It then feeds every record, from the store or from each log
 * file in turn, into a YieldTally. When --csv is given, each product row the tally reports is
 * written as it comes. After Finish, the figures go to an HTML page if asked and to stdout as JSON
 * or as summary lines. The first failure returns its Error and stops all later output.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "package/printable_text.h"
#include "report/log_reader.h"
#include "report/log_time.h"
#include "report/record_reader.h"
#include "report/report_outputs.h"
#include "report/yield_tally.h"
#include "store/serial_store.h"
#include "store/store_texts.h"
#include "store/store_uri.h"

namespace pkgflash::cli {
namespace {

// Raw option values as the parser filled them; an empty string means the option was not given.
struct ReportOptions {
  std::vector<std::string> logs;
  std::string store;
  std::string since, until, port, package;
  bool json = false;
  std::string csv_path, html_path;
};

// Deleter that lets a File close its stream when it is dropped on an early return.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Expected<report::ReportFilter> FilterOf(const ReportOptions& options) {
  report::ReportFilter filter;
  filter.port = options.port;
  // Each character must be a hex digit and upper-case ones are lowered, so "AB12" is kept as
  // "ab12"; an empty --package leaves the prefix empty.
  for (const char c : options.package) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return Error{ErrorKind::Usage, "--package takes the start of a SHA-256 in hex digits", options.package};
    filter.package_prefix += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  // Empty text yields an empty optional, meaning no bound on that side; unparsable text is a usage
  // error naming the option.
  const auto time = [](const std::string& text, const char* name, bool to_end_of_day) -> Expected<std::optional<report::UtcMillis>> {
    if (text.empty()) return std::optional<report::UtcMillis>();
    const auto parsed = report::ParseUtcTime(text);
    if (!parsed) {
      return Error{ErrorKind::Usage,
                   std::string(name) + " takes a UTC date or time such as 2026-12-16 or 2026-12-16T08:00", text};
    }
    // A date alone given to --until is moved on one day (86400000 ms), so the whole day counts
    // against a bound that only admits times before it; a full time is used as given.
    return std::optional<report::UtcMillis>(*parsed + (to_end_of_day && report::IsDateOnly(text) ? 86400000 : 0));
  };
  auto since = time(options.since, "--since", false);
  if (!since) return since.error();
  auto until = time(options.until, "--until", true);
  if (!until) return until.error();
  filter.since = *since;
  filter.until = *until;
  return filter;
}

// Opens in binary mode, truncating any existing file; a failure reports the strerror text with the
// path.
Expected<File> Create(const std::string& path, const char* what) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    return Error{ErrorKind::System, std::string("cannot create the ") + what + ": " + std::strerror(errno), path};
  }
  return file;
}

Status Close(File file, const std::string& path, const char* what) {
  // The stream's error flag is read before fclose, because the stream cannot be queried once
  // closed.
  const bool written = !std::ferror(file.get());
  // release hands the stream to fclose so the deleter does not close it again; a failed close and
  // an earlier write error both count as a write failure.
  if (std::fclose(file.release()) != 0 || !written) {
    return Error{ErrorKind::System, std::string("cannot write the ") + what + ": " + std::strerror(errno), path};
  }
  return {};
}

// The records kept in a store, read as the lines of one run log.
Status ReadStore(const std::string& uri, report::YieldTally& tally) {
  // A report makes no store: a mistyped file name is not an empty store.
  if (uri.rfind("sqlite:", 0) == 0 && uri.size() > 7) {
    // The error_code overload reports a filesystem failure instead of throwing, and its message is
    // used when one is set.
    std::error_code error;
    // substr(7) drops the "sqlite:" scheme, leaving the file path.
    if (!std::filesystem::exists(std::filesystem::path(uri.substr(7)), error)) {
      return store::StoreFailure(uri, "cannot open the store", error ? error.message() : "there is no such file");
    }
  }
  auto opened = store::OpenStore(uri);
  if (!opened) return opened.error();
  report::RecordReader reader(tally);
  // Each stored line goes through the same RecordReader a log line would; a non-empty reason stops
  // the walk with a package error that names the table and id and masks the URI.
  return (*opened)->ForEachRecordLine([&](const store::StoredRecordLine& record) -> Status {
    const std::string why = reader.Take(record.line);
    if (why.empty()) return {};
    return Error{ErrorKind::Package,
                 std::string("the record in ") + record.table + " with id " + std::to_string(record.id) +
                     " is not a valid run log record: " + why,
                 store::MaskedUri(uri)};
  });
}

Status RunReport(const ReportOptions& options) {
  // True both when neither source is given and when both are; the message says which.
  if (options.logs.empty() == options.store.empty()) {
    return Error{ErrorKind::Usage, options.store.empty() ? "give the run log files to read, or --store STORE"
                                                         : "give run log files or --store, not both"};
  }
  auto filter = FilterOf(options);
  if (!filter) return filter.error();
  // Left null unless --csv is given; the header is written before any row.
  File csv;
  if (!options.csv_path.empty()) {
    auto created = Create(options.csv_path, "CSV file");
    if (!created) return created.error();
    csv = std::move(*created);
    std::fputs(report::CsvHeader().c_str(), csv.get());
  }
  std::function<void(const report::ProductRow&)> on_counted;
  // Writes one CSV row per product the tally reports; without --csv on_counted stays empty.
  if (csv) on_counted = [&csv](const report::ProductRow& row) { std::fputs(report::CsvRow(row).c_str(), csv.get()); };
  report::YieldTally tally(*filter, on_counted);
  if (!options.store.empty()) {
    if (Status read = ReadStore(options.store, tally); !read) return read;
  }
  // Logs are read in the order given and the first failing one ends the report; warnings are only
  // printed, escaped, on stderr.
  for (const std::string& log : options.logs) {
    const Status read = report::ReadRunLog(log, tally, [](const std::string& warning) {
      std::fprintf(stderr, "pkgflash: warning: %s\n", PrintableText(warning).c_str());
    });
    if (!read) return read;
  }
  // The figures are taken only after every source has been read.
  const report::Figures figures = tally.Finish();
  if (csv) {
    // The CSV is closed and checked before the HTML page or the summary, so a write failure stops
    // the report there.
    if (Status closed = Close(std::move(csv), options.csv_path, "CSV file"); !closed) return closed;
  }
  if (!options.html_path.empty()) {
    auto html = Create(options.html_path, "HTML page");
    if (!html) return html.error();
    std::fputs(report::ReportHtml(figures).c_str(), html->get());
    if (Status closed = Close(std::move(*html), options.html_path, "HTML page"); !closed) return closed;
  }
  // --json replaces the summary lines; both go to stdout, the summary lines escaped.
  if (options.json) {
    std::printf("%s\n", report::ReportJson(figures).c_str());
  } else {
    for (const std::string& line : report::SummaryLines(figures)) std::printf("%s\n", PrintableText(line).c_str());
  }
  return {};
}

}  // namespace

void AddReportCommand(CLI::App& app, CommandAction& run) {
  // Shared so the options outlive this function and stay alive inside the stored action.
  auto options = std::make_shared<ReportOptions>();
  CLI::App* report = app.add_subcommand(
      "report",
      "Sum up run log files, or the records of a store: products, programmed, failed by result, yield overall, per "
      "package and per port, products per hour, durations, resends per 100 blocks and failures per entry. A "
      "cancelled product counts neither as programmed nor as failed. Exit status 3 if a log cannot be read or a "
      "log or the store holds a line that is not a record (a last line of a log cut off by a crash is skipped "
      "with a warning), 7 if the store cannot be opened or read, 2 on a usage error.");
  report->add_option("LOG", options->logs, "run log files (JSON Lines) written with --log")->type_name("FILE");
  report->add_option("--store", options->store,
                     "read the records kept in this store instead of log files: sqlite:PATH or a postgresql:// URI")
      ->type_name("STORE");
  report->add_option("--since", options->since, "count products recorded at or after this UTC date or time")
      ->type_name("TIME");
  report->add_option("--until", options->until,
                     "count products recorded before this UTC time (a date alone: to the end of that day)")
      ->type_name("TIME");
  report->add_option("--port", options->port, "count only the products of this port, as the log names it")
      ->type_name("PORT");
  report->add_option("--package", options->package, "count only packages whose SHA-256 starts with these hex digits")
      ->type_name("SHA256-PREFIX");
  report->add_flag("--json", options->json, "print the figures as one JSON object instead of the summary");
  report->add_option("--csv", options->csv_path, "also write one CSV row per product record to FILE")
      ->type_name("FILE");
  report->add_option("--html", options->html_path, "also write a self-contained HTML page with charts to FILE")
      ->type_name("FILE");
  // The callback only stores the action in run; the report runs when the caller invokes run after
  // parsing.
  report->callback([options, &run] { run = [options] { return RunReport(*options); }; });
}

}  // namespace pkgflash::cli
