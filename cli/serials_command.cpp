// `pkgflash serials`: the pools of serial numbers in a store.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "package/printable_text.h"
#include "store/serial_store.h"
#include "store/store_uri.h"

namespace pkgflash::cli {
namespace {

using Json = nlohmann::ordered_json;

// One instance is filled by both `create` and `show`; only create reads first and last, only show
// reads serial and json.
struct SerialsOptions {
  std::string store;
  std::string pool;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> serial;
  bool json = false;
};

// The same words appear in the text and in the JSON output of a serial's state.
const char* StateWord(store::SerialState state) {
  switch (state) {
    case store::SerialState::Available:
      return "available";
    case store::SerialState::Reserved:
      return "reserved";
    case store::SerialState::Used:
      return "used";
    case store::SerialState::Void:
      return "void";
  }
  // Reached only for a value outside the four named states, which then reads as available.
  return "available";
}

void PrintJson(const Json& json) {
  // Indent of 2 with non-ASCII left as is; invalid UTF-8 in text from the store is replaced
  // instead of making dump throw.
  std::printf("%s\n", json.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

Status RunCreate(const SerialsOptions& options) {
  auto opened = store::OpenStore(options.store);
  if (!opened) return opened.error();
  // An error from CreatePool is returned as is, and nothing is printed.
  if (Status status = (*opened)->CreatePool(options.pool, options.first, options.last); !status) return status;
  std::printf("pool %s: %llu to %llu (%llu serials) in %s\n", PrintableText(options.pool).c_str(),
              static_cast<unsigned long long>(options.first), static_cast<unsigned long long>(options.last),
              static_cast<unsigned long long>(options.last - options.first + 1),
              PrintableText(store::MaskedUri(options.store)).c_str());
  return {};
}

Status ShowSerial(store::SerialStore& serials, const SerialsOptions& options) {
  auto serial = serials.Serial(options.pool, *options.serial);
  if (!serial) return serial.error();
  if (options.json) {
    // holder and product_record start as null, so every object has the same keys whether or not
    // the serial is reserved or used.
    Json json = {{"pool", options.pool}, {"serial", *options.serial}, {"state", StateWord(serial->state)},
                 {"holder", nullptr}, {"product_record", nullptr}};
    if (serial->holder) {
      json["holder"] = {{"host", serial->holder->host},
                        {"pid", serial->holder->pid},
                        {"process_start", serial->holder->process_start},
                        {"port", serial->holder->port}};
    }
    // The stored product record is embedded as a JSON value, not as a string.
    if (serial->product_record) json["product_record"] = Json::parse(*serial->product_record);
    PrintJson(json);
    return {};
  }
  // In text output, every string from the store or the command line is passed through
  // PrintableText before printing.
  std::printf("serial %llu of pool %s: %s\n", static_cast<unsigned long long>(*options.serial),
              PrintableText(options.pool).c_str(), StateWord(serial->state));
  if (serial->holder) {
    std::printf("reserved by: %s, process %lld (started %s), port %s\n", PrintableText(serial->holder->host).c_str(),
                static_cast<long long>(serial->holder->pid), PrintableText(serial->holder->process_start).c_str(),
                PrintableText(serial->holder->port).c_str());
  }
  if (serial->product_record) std::printf("product record: %s\n", PrintableText(*serial->product_record).c_str());
  return {};
}

Status RunShow(const SerialsOptions& options) {
  // Checked before the store is opened, so this usage error never touches the store.
  if (options.serial && options.pool.empty()) {
    return Error(ErrorKind::Usage, "--serial needs --pool: the pool the serial number is of");
  }
  auto opened = store::OpenStore(options.store);
  if (!opened) return opened.error();
  // Opening made void what a dead station held, so it is shown as what it is.
  store::SerialStore& serials = **opened;
  // With --serial, only that one serial is shown, and the pool counts are not read.
  if (options.serial) return ShowSerial(serials, options);
  // An empty --pool becomes nullopt, which asks for every pool; otherwise only the named pool is
  // counted.
  auto pools = serials.Pools(options.pool.empty() ? std::nullopt : std::optional<std::string>(options.pool));
  if (!pools) return pools.error();
  if (options.json) {
    // With --json an empty result prints [] instead of the "no pools" sentence.
    Json json = Json::array();
    for (const store::PoolCounts& pool : *pools) {
      json.push_back({{"pool", pool.pool},
                      {"first", pool.first},
                      {"last", pool.last},
                      {"used", pool.used},
                      {"void", pool.voided},
                      {"available", pool.available}});
    }
    PrintJson(json);
    return {};
  }
  if (pools->empty()) {
    std::printf("no pools in %s (pkgflash serials create makes one)\n", PrintableText(store::MaskedUri(options.store)).c_str());
    return {};
  }
  // Number columns of width 20 fit the largest 64-bit value, 18446744073709551615, which has 20
  // digits.
  std::printf("%-16s %20s %20s %12s %12s %20s\n", "pool", "first", "last", "used", "void", "available");
  for (const store::PoolCounts& pool : *pools) {
    std::printf("%-16s %20llu %20llu %12llu %12llu %20llu\n", PrintableText(pool.pool).c_str(),
                static_cast<unsigned long long>(pool.first), static_cast<unsigned long long>(pool.last),
                static_cast<unsigned long long>(pool.used), static_cast<unsigned long long>(pool.voided),
                static_cast<unsigned long long>(pool.available));
  }
  return {};
}

// Each subcommand gets its own required --store option, both bound to the same field.
CLI::Option* AddStoreOption(CLI::App* command, SerialsOptions& options) {
  return command
      ->add_option("--store", options.store,
                   "the store: sqlite:PATH (one file) or a postgresql:// URI (a server several stations share)")
      ->required()
      ->type_name("STORE");
}

}  // namespace

void AddSerialsCommand(CLI::App& app, CommandAction& run) {
  CLI::App* serials = app.add_subcommand("serials", "Make and show the pools of serial numbers in a store.");
  // Exactly one of create or show must follow `serials`.
  serials->require_subcommand(1);
  // Shared, so the callbacks' closures keep the options alive after this function returns while
  // CLI11 writes parsed values into them.
  auto options = std::make_shared<SerialsOptions>();

  CLI::App* create = serials->add_subcommand(
      "create", "Make a pool of serial numbers FIRST..LAST (both included); refused if the pool exists.");
  AddStoreOption(create, *options);
  create->add_option("--pool", options->pool, "the pool's name, as --serial names it")->required()->type_name("NAME");
  create->add_option("--first", options->first, "the pool's first value")->required()->type_name("N");
  create->add_option("--last", options->last, "the pool's last value")->required()->type_name("M");
  // The callback only records what to run; RunCreate runs later, when the caller invokes run after
  // parsing has finished.
  create->callback([options, &run] { run = [options] { return RunCreate(*options); }; });

  CLI::App* show = serials->add_subcommand(
      "show", "Print each pool: first, last, used, void and available; or, with --pool and --serial, one serial's "
              "state and the product record that used it.");
  AddStoreOption(show, *options);
  show->add_option("--pool", options->pool, "only this pool")->type_name("NAME");
  show->add_option("--serial", options->serial, "one serial number of the pool")->type_name("N");
  show->add_flag("--json", options->json, "print JSON");
  show->callback([options, &run] { run = [options] { return RunShow(*options); }; });
}

}  // namespace pkgflash::cli
