/*
 * Implements `pkgflash simulate`, which serves sim::SimulatedProduct instances on pseudo-terminals
 * so the tool can be tried without hardware. RunSimulate parses the target ids and refuses
 * duplicates. It blocks SIGINT and SIGTERM, builds each product with the requested faults or with
 * clean ones, starts it, may link a path to its port, and prints each port path. It then waits
 * until a stop signal arrives or no product is serving. After that it stops every product, removes
 * its link and may dump each controller's flash. On Windows, RunSimulate only returns a usage
 * error.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "package/target_id_text.h"
#include "sim/simulated_product.h"
#endif

namespace pkgflash::cli {

namespace {

// Each field mirrors one option of the command. FaultsOf maps the fault fields into
// sim::FaultOptions, where -1 in slow_block, refuse_block and wrong_byte_at means that fault is
// off.
struct SimulateOptions {
  std::vector<std::string> targets;
  std::string link;
  std::string dump;
  unsigned baud = 38400;
  bool line_rate = false;
  bool verbose = false;
  bool silent = false;
  bool never_ack = false;
  unsigned drop_acks = 0;
  unsigned corrupt_crc_every = 0;
  bool byte_at_a_time = false;
  bool echo = false;
  double echo_gap_ms = 20;
  unsigned junk = 0;
  bool ack_other_block = false;
  bool double_reply = false;
  double flash_write_ms = 0;
  bool garbage = false;
  unsigned hang_up_after_acks = 0;
  unsigned revision = 2;
  bool no_check32 = false;
  int slow_block = -1;
  double slow_block_ms = 700;
  int refuse_block = -1;
  long long wrong_byte_at = -1;
  unsigned hang_up_after_probes = 0;
  std::uint32_t seed = 1;
  unsigned products = 1;
  unsigned faulty_product = 0;  // 0: the faults apply to every product
};

#ifdef _WIN32

Status RunSimulate(const SimulateOptions&) {
  return Error{ErrorKind::Usage, "simulation needs pseudo-terminals, which this system does not have"};
}

#else

// The write end of the self-pipe. WaitForStop sets it before installing the handlers, and the
// handler only writes to it.
int g_signal_pipe = -1;

// Uses only write(2), which may be called from a signal handler; the byte wakes the poll in
// WaitForStop.
extern "C" void OnStopSignal(int) {
  const char byte = 1;
  // Nothing can be done about a full pipe, and it already wakes the waiter.
  [[maybe_unused]] const ssize_t ignored = write(g_signal_pipe, &byte, 1);
}

// Converts a double number of milliseconds to whole microseconds, truncating: 0.5 ms gives 500 us
// and 0.0004 ms gives 0.
std::chrono::microseconds Micros(double ms) {
  return std::chrono::microseconds{static_cast<long long>(ms * 1000.0)};
}

sim::FaultOptions FaultsOf(const SimulateOptions& o) {
  sim::FaultOptions f;
  f.silent = o.silent;
  f.never_acknowledge = o.never_ack;
  f.drop_first_acks = o.drop_acks;
  f.corrupt_crc_every = o.corrupt_crc_every;
  f.byte_at_a_time = o.byte_at_a_time;
  f.echo_request = o.echo;
  f.echo_gap = Micros(o.echo_gap_ms);
  f.junk_bytes = o.junk;
  f.ack_other_block = o.ack_other_block;
  f.double_reply = o.double_reply;
  // 0 turns line-rate emulation off, so the baud reaches the product only with --line-rate.
  f.line_rate_baud = o.line_rate ? o.baud : 0;
  f.flash_write_time = Micros(o.flash_write_ms);
  f.garbage = o.garbage;
  f.hang_up_after_acks = o.hang_up_after_acks;
  f.revision = o.revision;
  f.check32 = !o.no_check32;
  // A negative value leaves the field at the default of FaultOptions; the option's range check
  // keeps a set block number within 16 bits.
  if (o.slow_block >= 0) f.slow_block = static_cast<std::uint16_t>(o.slow_block);
  f.slow_block_delay = Micros(o.slow_block_ms);
  if (o.refuse_block >= 0) f.refuse_block = static_cast<std::uint16_t>(o.refuse_block);
  if (o.wrong_byte_at >= 0) f.wrong_byte_at = static_cast<std::uint32_t>(o.wrong_byte_at);
  f.hang_up_after_probes = o.hang_up_after_probes;
  f.seed = o.seed;
  return f;
}

const char* KindText(sim::ReceivedEvent::Kind kind) {
  switch (kind) {
    case sim::ReceivedEvent::Kind::kProbe: return "probe";
    case sim::ReceivedEvent::Kind::kWriteBlock: return "write-block";
    case sim::ReceivedEvent::Kind::kCheckImage: return "image check";
    case sim::ReceivedEvent::Kind::kCheckImage32: return "32-bit image check";
    case sim::ReceivedEvent::Kind::kOtherTarget: return "request for another target";
    case sim::ReceivedEvent::Kind::kUnknownRequest: return "unknown request";
    case sim::ReceivedEvent::Kind::kRefused: return "refused frame";
  }
  // Reached only for a kind outside the listed ones.
  return "?";
}

bool PlaceLink(const std::string& link, const std::string& port, std::string& error) {
  struct stat st {};
  // lstat examines the link itself and not its target, so even a dangling link is replaced, while
  // a file or directory at that path is left alone and reported.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link + " exists and is not a symbolic link";
      return false;
    }
    if (unlink(link.c_str()) != 0) {
      error = "cannot replace " + link + ": " + std::strerror(errno);
      return false;
    }
  }
  // An existing link was removed above, so symlink fails only if something else now holds the name
  // or the directory cannot be written; errno gives the reason.
  if (symlink(port.c_str(), link.c_str()) != 0) {
    error = "cannot link " + link + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RemoveLink(const std::string& link, const std::string& port) {
  char target[4096];
  // One byte is kept free for the terminator, which readlink does not write; an absent name or a
  // non-link returns -1, and nothing is removed.
  const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
  if (size < 0) return;
  target[size] = '\0';
  // Another simulator may have taken the name meanwhile; leave its link alone.
  if (port == target) unlink(link.c_str());
}

bool WriteDump(const sim::SimulatedProduct& product, const std::string& dir, std::string& error) {
  std::error_code code;
  std::filesystem::create_directories(dir, code);
  if (code) {
    error = "cannot create " + dir + ": " + code.message();
    return false;
  }
  for (const TargetId& id : product.targets()) {
    // Files are named by target id in hex, and RunSimulate refuses duplicate ids, so no two
    // controllers share a file.
    const std::filesystem::path path = std::filesystem::path(dir) / (TargetIdHex(id) + ".bin");
    const std::vector<std::uint8_t> flash = product.Flash(id);
    // trunc replaces a file left by an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    out.close();
    // Checking after close catches a failed open, write or flush in one place.
    if (!out) {
      error = "cannot write " + path.string();
      return false;
    }
  }
  return true;
}

// Waits for SIGINT or SIGTERM, or for the product to hang its line up. The
// signals are blocked on entry; a signal that came early is taken now.
bool WaitForStop(const std::vector<std::unique_ptr<sim::SimulatedProduct>>& products, const sigset_t& stops,
                 std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The write end is non-blocking, so the handler never blocks on a full pipe.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    error = std::string("fcntl on the signal pipe: ") + std::strerror(errno);
    return false;
  }
  // Set before the handlers are installed, so the handler never writes to -1.
  g_signal_pipe = fds[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // No other signals are blocked while the handler runs, and sa_flags stays 0.
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    error = std::string("sigaction: ") + std::strerror(errno);
    return false;
  }
  // Unblocking delivers to the handler any SIGINT or SIGTERM that arrived while blocked, so the
  // early stop already sits in the pipe when the first poll runs.
  if (pthread_sigmask(SIG_UNBLOCK, &stops, nullptr) != 0) {
    error = "cannot take the stop signals";
    return false;
  }
  auto any_serving = [&] {
    return std::any_of(products.begin(), products.end(), [](const auto& p) { return p->serving(); });
  };
  // Polls in steps of 200 ms: a byte in the pipe ends the wait at once, and otherwise the loop
  // checks again whether any product still serves, so the wait also ends once every product has
  // stopped serving.
  while (any_serving()) {
    pollfd wait{fds[0], POLLIN, 0};
    if (poll(&wait, 1, 200) > 0) break;
  }
  return true;
}

Status RunSimulate(const SimulateOptions& options) {
  std::vector<TargetId> ids;
  for (const std::string& text : options.targets) {
    const auto id = ParseTargetId(text);
    if (!id) {
      return Error{ErrorKind::Usage, "\"" + text +
                                         "\" is not a target id (32 hex digits, or at most 16 printable "
                                         "ASCII characters)"};
    }
    // Duplicates are compared as parsed ids, not as texts, so two spellings of one id are refused
    // alike.
    for (const TargetId& seen : ids) {
      if (seen == *id) {
        return Error{ErrorKind::Usage, "target " + TargetIdHex(*id) + " is given twice"};
      }
    }
    ids.push_back(*id);
  }
  // --baud requires --line-rate, so 0 is refused only where it would set the byte time.
  if (options.line_rate && options.baud == 0) {
    return Error{ErrorKind::Usage, "--baud must be above 0"};
  }

  // Block the stop signals while the serving thread starts, so that they
  // reach this thread's handler and never the server's.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Threads created later inherit this mask; on failure no product exists yet.
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    return Error{ErrorKind::System, "cannot block the stop signals"};
  }

  // --products is at least 1 by its range check. faulty_product 0 gives every product the faults;
  // otherwise K must be at most N, so --products 3 with --faulty-product 4 is refused.
  if (options.products == 0 || options.faulty_product > options.products) {
    return Error{ErrorKind::Usage, "--faulty-product must name one of the --products"};
  }
  // Every product is well behaved, except the faulty one when one is named.
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products;
  for (unsigned k = 1; k <= options.products; ++k) {
    sim::FaultOptions faults = FaultsOf(options);
    // The other products keep only revision, check32, line rate and flash write time, which
    // describe the bootloader and the line; every other field takes the default of FaultOptions.
    if (options.faulty_product != 0 && k != options.faulty_product) {
      sim::FaultOptions clean;
      clean.revision = faults.revision;
      clean.check32 = faults.check32;
      clean.line_rate_baud = faults.line_rate_baud;
      clean.flash_write_time = faults.flash_write_time;
      faults = clean;
    }
    products.push_back(std::make_unique<sim::SimulatedProduct>(ids, faults));
  }
  std::vector<std::string> links;
  for (unsigned k = 1; k <= options.products && !options.link.empty(); ++k) {
    // A single product uses PATH as given; several use PATH-1 to PATH-N, so /tmp/ttyP with 2
    // products gives /tmp/ttyP-1 and /tmp/ttyP-2.
    links.push_back(options.products == 1 ? options.link : options.link + "-" + std::to_string(k));
  }
  std::string error;
  for (std::size_t k = 0; k < products.size(); ++k) {
    sim::SimulatedProduct& product = *products[k];
    if (options.verbose) {
      // Lines are tagged with the product number, counted from 1, only when there are several
      // products.
      const std::string tag = options.products == 1 ? "" : std::to_string(k + 1) + ": ";
      // Each received event becomes one line on stderr. A block number is added only for
      // write-block; an unanswered event is marked "(no reply)" and an answered refusal
      // "(refused)".
      product.SetEventObserver([tag](const sim::ReceivedEvent& event) {
        std::fprintf(stderr, "%s%s %s%s%s\n", tag.c_str(), KindText(event.kind), TargetIdHex(event.target).c_str(),
                     event.kind == sim::ReceivedEvent::Kind::kWriteBlock
                         ? (" block " + std::to_string(event.block)).c_str()
                         : "",
                     event.answered ? (event.refused ? " (refused)" : "") : " (no reply)");
      });
    }
    // Start opens the pseudo-terminal whose path port_path returns from then on; on failure, error
    // holds the reason.
    if (!product.Start(&error)) {
      return Error{ErrorKind::System, "cannot open a pseudo-terminal: " + error};
    }
    if (!links.empty() && !PlaceLink(links[k], product.port_path(), error)) {
      return Error{ErrorKind::System, error};
    }
    // One port path per line, in product order; stdout is flushed once all are printed, so a
    // script reading them sees them at once.
    std::printf("%s\n", product.port_path().c_str());
  }
  std::fflush(stdout);

  // Stopping and link removal run whether or not the wait succeeded, so a failure to set up the
  // signals still stops every product.
  const bool waited = WaitForStop(products, stops, error);
  for (std::size_t k = 0; k < products.size(); ++k) {
    products[k]->Stop();
    // RemoveLink removes the link only while it still points at this product's port.
    if (!links.empty()) RemoveLink(links[k], products[k]->port_path());
  }
  if (!waited) {
    return Error{ErrorKind::System, error};
  }
  // Flash is dumped only after every product has stopped and only if the wait succeeded; a single
  // product dumps into DIR itself, several into DIR/product-K.
  for (std::size_t k = 0; k < products.size() && !options.dump.empty(); ++k) {
    const std::string dir =
        options.products == 1 ? options.dump : options.dump + "/product-" + std::to_string(k + 1);
    if (!WriteDump(*products[k], dir, error)) {
      return Error{ErrorKind::System, error};
    }
  }
  return {};
}

#endif

}  // namespace

void AddSimulateCommand(CLI::App& app, CommandAction& run) {
  // Shared so the callback's closure keeps the parsed options alive until run is invoked.
  auto options = std::make_shared<SimulateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "simulate",
      "Play a product's controllers with their bootloaders on a pseudo-terminal, to try the tool "
      "without hardware. Prints the port path to use as its first line, serves until SIGINT or "
      "SIGTERM, then writes each controller's flash to --dump DIR.");
  cmd->add_option("--target", options->targets,
                  "A controller of the product, by its target id: 32 hex digits, or a text of at "
                  "most 16 printable ASCII characters padded with zero bytes. Repeat for each "
                  "controller.")
      ->required()
      ->type_name("ID");
  cmd->add_option("--products", options->products,
                  "Serve N products, each with the controllers of --target on a pseudo-terminal of "
                  "its own; the port paths are printed one a line, in order (default 1).")
      ->check(CLI::Range(1u, 64u))
      ->type_name("N");
  cmd->add_option("--faulty-product", options->faulty_product,
                  "With --products: the faults below apply to product K (from 1) only; the others "
                  "behave well (default: every product has them).")
      ->type_name("K");
  cmd->add_option("--link", options->link,
                  "Also make PATH a symbolic link to the port (replaced if it is one already, "
                  "removed at the end). With --products N the links are PATH-1 ... PATH-N.")
      ->type_name("PATH");
  cmd->add_option("--dump", options->dump,
                  "At the end, write each controller's flash to DIR/<target id in hex>.bin: the "
                  "bytes from 0 to the end of the highest block written (erased bytes are 0xFF). "
                  "With --products N: DIR/product-K/<target id in hex>.bin.")
      ->type_name("DIR");
  // The flag's Option is kept so that --baud can require it.
  CLI::Option* line_rate = cmd->add_flag(
      "--line-rate", options->line_rate,
      "Emulate the line's speed: each byte takes 10 bit times at --baud, in both directions.");
  cmd->add_option("--baud", options->baud, "Line rate for --line-rate (default 38400).")
      ->needs(line_rate)
      ->type_name("N");
  cmd->add_flag("--verbose,-v", options->verbose,
                "Print each packet received, and whether it was answered, on stderr.");
  cmd->add_option("--revision", options->revision,
                  "Protocol revision of the bootloaders: 2 (default) names the block in each "
                  "acknowledgement, refuses blocks out of order and checks the image; 1 plays an "
                  "older bootloader.")
      ->check(CLI::Range(1u, 2u))
      ->type_name("N");
  cmd->add_flag("--no-check32", options->no_check32,
                "Revision 2 without the 32-bit image check: the probe reply of 30 bytes, announcing "
                "no capability, and request 0x0005 ignored, as the revision-2 bootloaders before it.");

  // The --help group under which every fault option below is listed.
  const std::string faults = "Faults";
  cmd->add_flag("--silent", options->silent, "Never answer anything.")->group(faults);
  cmd->add_flag("--never-ack", options->never_ack,
                "Answer probes, but never store or acknowledge a block.")
      ->group(faults);
  cmd->add_option("--drop-acks", options->drop_acks,
                  "Lose the first K acknowledgements (their blocks are stored).")
      ->type_name("K")
      ->group(faults);
  cmd->add_option("--corrupt-crc-every", options->corrupt_crc_every,
                  "Send every Nth reply with a wrong CRC (1: every reply).")
      ->type_name("N")
      ->group(faults);
  cmd->add_flag("--byte-at-a-time", options->byte_at_a_time,
                "Send each byte of a reply in a write of its own, 1 ms apart.")
      ->group(faults);
  cmd->add_flag("--echo", options->echo,
                "Send the request's own frame back before each reply, as a line with local echo.")
      ->group(faults);
  cmd->add_option("--echo-gap-ms", options->echo_gap_ms,
                  "Time between the echo and the reply (default 20; 0 puts both in one write).")
      ->type_name("MS")
      ->group(faults);
  cmd->add_option("--junk", options->junk,
                  "Put N junk bytes (0xFF, stray ESC, ESC FS, plain bytes) before and after each "
                  "reply frame.")
      ->type_name("N")
      ->group(faults);
  cmd->add_flag("--ack-other-block", options->ack_other_block,
                "Acknowledge each block with a reply that names the next block number.")
      ->group(faults);
  cmd->add_flag("--double-reply", options->double_reply, "Send every reply twice in one write.")
      ->group(faults);
  cmd->add_option("--flash-write-ms", options->flash_write_ms,
                  "Time a controller takes to write a block before it acknowledges it.")
      ->type_name("MS")
      ->group(faults);
  cmd->add_flag("--garbage", options->garbage,
                "Send random bytes all the time (at the line rate with --line-rate, else as fast "
                "as the tool reads); replies go out among them.")
      ->group(faults);
  cmd->add_option("--hang-up-after-acks", options->hang_up_after_acks,
                  "Close the line after N acknowledgements, as an unplugged device; the command "
                  "then ends as on SIGTERM.")
      ->type_name("N")
      ->group(faults);
  // The range matches the 16-bit block number in FaultOptions; the default -1 means no slow block.
  cmd->add_option("--slow-block", options->slow_block,
                  "The first time block N is written, acknowledge it --slow-block-ms late (after "
                  "the tool's resend).")
      ->check(CLI::Range(0, 65535))
      ->type_name("N")
      ->group(faults);
  cmd->add_option("--slow-block-ms", options->slow_block_ms,
                  "How late the acknowledgement of --slow-block comes (default 700).")
      ->type_name("MS")
      ->group(faults);
  cmd->add_option("--refuse-block", options->refuse_block,
                  "Revision 2: refuse block N as a flash read back that differs (reason 1).")
      ->check(CLI::Range(0, 65535))
      ->type_name("N")
      ->group(faults);
  // Set values must be non-negative, so only the default -1 means the fault is off.
  cmd->add_option("--wrong-byte-at", options->wrong_byte_at,
                  "Store the byte at flash ADDRESS with its lowest bit flipped, and acknowledge it "
                  "all the same (revision 2's image check then fails).")
      ->check(CLI::NonNegativeNumber)
      ->type_name("ADDRESS")
      ->group(faults);
  cmd->add_option("--hang-up-after-probes", options->hang_up_after_probes,
                  "Close the line when N probes have been received, as a device unplugged while "
                  "the tool probes.")
      ->type_name("N")
      ->group(faults);
  cmd->add_option("--seed", options->seed, "Seed of the junk and garbage bytes (default 1).")
      ->type_name("N")
      ->group(faults);
  // Records RunSimulate to run once parsing has finished.
  cmd->callback([options, &run] { run = [options] { return RunSimulate(*options); }; });
}

}  // namespace pkgflash::cli
