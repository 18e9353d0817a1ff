// `pkgflash create`. Its arguments are read here rather than by CLI11: an
// empty DESCRIPTION is a value like any other, `--format` applies to the
// `--entry` that follows it, and a short `--entry` must say what it was given.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "package/image_reader.h"
#include "package/koi8r_encoder.h"
#include "package/package_writer.h"
#include "package/target_id_text.h"

namespace pkgflash::cli {
namespace {

// Printed as is by RunCreate when --help or -h appears among the arguments. ParseArguments returns
// before its completeness checks in that case, so help prints even when OUT or --description is
// missing, but an error met inside the argument loop, such as an unknown option, still wins.
constexpr const char* kUsage =
    "Usage: pkgflash create OUT.pkg --description TEXT [--format hex|bin] --entry TARGET DESCRIPTION "
    "IMAGE [[--format hex|bin] --entry ...] [--force]\n"
    "\n"
    "Writes a firmware package of 1 to 16 images, programmed in the order given.\n"
    "  --description TEXT  the package's description\n"
    "  --entry TARGET DESCRIPTION IMAGE\n"
    "                      TARGET: 32 hex digits, or an ASCII text of 1 to 16 characters;\n"
    "                      DESCRIPTION: may be empty; IMAGE: .hex, .ihx or .ihex (any case)\n"
    "                      is Intel HEX (laid out from address 0, gaps 0xFF), any other name\n"
    "                      a raw binary; 1 to 500000 bytes\n"
    "  --format hex|bin    read the IMAGE of the next --entry as Intel HEX or binary,\n"
    "                      whatever its name\n"
    "  --force             replace OUT if it exists\n"
    "Texts are UTF-8, stored as KOI8-R: at most 32 characters of printable ASCII and the\n"
    "letters А-Я, а-я (not Ё, ё). Exit status 2 on a usage error, 3 if an image cannot be\n"
    "read or used; nothing is written on any error.\n";

// One --entry as read. Every entry that ParseArguments stores has exactly three values. format is
// the --format that came before it, if any; otherwise it is left empty and the IMAGE's file name
// decides.
struct EntryArguments {
  std::vector<std::string> values;  // TARGET DESCRIPTION IMAGE when complete
  std::optional<ImageFormat> format;
};

// output and description stay empty optionals until given, so a missing OUT or TEXT can be told
// apart from an empty string. An empty OUT is rejected on its own after the loop.
struct CreateOptions {
  std::optional<std::string> output;
  std::optional<std::string> description;
  std::vector<EntryArguments> entries;
  bool force = false;
  bool help = false;
};

Error UsageError(const std::string& message) { return Error{ErrorKind::Usage, message}; }

// Messages count entries from 1, so index 0 gives "--entry #1".
std::string EntryName(std::size_t index) { return "--entry #" + std::to_string(index + 1); }

// Ends the value collection of an --entry, and only these exact spellings count. An unknown "--x"
// right after --entry is therefore taken as one of its values, not reported as an unknown option.
bool IsOption(const std::string& argument) {
  return argument == "--entry" || argument == "--description" || argument == "--format" ||
         argument == "--force" || argument == "--help" || argument == "-h";
}

// Example: {"a", "b"} gives "a" "b" with each value in double quotes; an empty list gives
// "nothing", as in "--entry #1 was given nothing".
std::string Quoted(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += (text.empty() ? "\"" : " \"") + value + "\"";
  return text.empty() ? "nothing" : text;
}

// "--name=value" as the two arguments "--name" "value", for the options that
// take one value.
std::vector<std::string> SplitAssignments(const std::vector<std::string>& arguments) {
  std::vector<std::string> split;
  for (const std::string& argument : arguments) {
    // Only the first '=' splits, so "--description=a=b" gives the TEXT "a=b". "--force=x" and
    // "--entry=x" stay whole and are later reported as unknown options.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    if (equals != std::string::npos && (name == "--description" || name == "--format")) {
      split.push_back(name);
      split.push_back(argument.substr(equals + 1));
    } else {
      split.push_back(argument);
    }
  }
  return split;
}

// Reads the arguments after "create"; an Error is a usage error.
Expected<CreateOptions> ParseArguments(const std::vector<std::string>& given) {
  const std::vector<std::string> arguments = SplitAssignments(given);
  CreateOptions options;
  std::optional<ImageFormat> next_format;
  bool after_entry = false;  // the previous argument completed an --entry
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Read before after_entry is cleared, so it is true only when the directly preceding argument
    // completed an --entry. This lets a fourth value be reported as one too many rather than as a
    // second OUT.
    const bool follows_entry = after_entry;
    after_entry = false;
    const bool has_value = i + 1 < arguments.size();
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--force") {
      options.force = true;
    } else if (argument == "--description") {
      if (!has_value) return UsageError("--description needs a TEXT");
      if (options.description) return UsageError("--description is given twice");
      // The next argument is taken whatever it is, so "--description --force" makes the
      // description the text "--force".
      options.description = arguments[++i];
    } else if (argument == "--format") {
      if (!has_value) return UsageError("--format needs hex or bin");
      // A second --format before any --entry replaces the first, so the last one given applies.
      next_format = ParseImageFormat(arguments[++i]);
      if (!next_format) return UsageError("--format \"" + arguments[i] + "\": expected hex or bin");
    } else if (argument == "--entry") {
      EntryArguments entry;
      // The pending --format moves into this entry and is cleared, so it applies to this --entry
      // alone.
      entry.format = next_format;
      next_format.reset();
      // Values are taken until three are read, the arguments end, or the next is one of IsOption's
      // names. An empty string counts as a value, which is how an empty DESCRIPTION gets through.
      while (entry.values.size() < 3 && i + 1 < arguments.size() && !IsOption(arguments[i + 1])) {
        entry.values.push_back(arguments[++i]);
      }
      // Example: "--entry ABC x" as the last arguments gives "--entry #1 was given "ABC" "x" (2 of
      // 3 values)".
      if (entry.values.size() != 3) {
        return UsageError(EntryName(options.entries.size()) + " was given " + Quoted(entry.values) +
                     " (" + std::to_string(entry.values.size()) +
                     " of 3 values); it expects TARGET DESCRIPTION IMAGE");
      }
      options.entries.push_back(std::move(entry));
      after_entry = true;
    } else if (argument.rfind("--", 0) == 0) {
      return UsageError("unknown option " + argument);
    } else if (!options.output) {
      options.output = argument;
    } else if (follows_entry) {
      return UsageError(EntryName(options.entries.size() - 1) + " takes 3 values (TARGET DESCRIPTION IMAGE); \"" +
                   argument + "\" is one too many");
    } else {
      return UsageError("unexpected argument \"" + argument + "\" (OUT is \"" + *options.output + "\")");
    }
  }
  // Help skips every completeness check below.
  if (options.help) return options;
  // Raised when --format is the last option, with no --entry after it to carry it.
  if (next_format) return UsageError("--format is not followed by an --entry it could apply to");
  if (!options.output) return UsageError("OUT, the .pkg file to write, is missing");
  if (options.output->empty()) return UsageError("OUT is empty");
  if (!options.description) return UsageError("--description is missing");
  if (options.entries.empty()) return UsageError("no --entry given: a package needs 1 to 16 images");
  if (options.entries.size() > kMaxEntries) {
    return UsageError(std::to_string(options.entries.size()) + " entries given; a package holds at most " +
                 std::to_string(kMaxEntries));
  }
  return options;
}

// At least four upper-case hex digits after 0x: 255 gives 0x00FF, and 70000 gives 0x11170. The
// 24-byte buffer holds the prefix, 16 digits and the terminator.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(value));
  return text;
}

// One line per entry, so that the user sees what went in.
void PrintEntry(std::size_t index, const std::string& file, const Image& image) {
  std::string line = "entry " + std::to_string(index + 1) + ": " + file + ", " +
                     std::string(ImageFormatName(image.format)) + ", " +
                     std::to_string(image.bytes.size()) + " bytes";
  if (image.format == ImageFormat::IntelHex) {
    // The end of the range shown is the byte count minus one, so a 4096-byte image ends at 0x0FFF.
    line += ", addresses " + Hex(image.first_address) + "-" + Hex(image.bytes.size() - 1);
  }
  std::printf("%s\n", line.c_str());
}

Status RunCreate(const std::vector<std::string>& arguments) {
  const auto parsed = ParseArguments(arguments);
  if (!parsed) {
    // Parse errors are rebuilt as Usage errors with a hint pointing at --help. The usage errors
    // returned further down carry no hint.
    Error error = UsageError(parsed.error().message);
    error.hint = "Run with --help for more information.";
    return error;
  }
  const CreateOptions& options = *parsed;
  if (options.help) {
    std::printf("%s", kUsage);
    return {};
  }
  PackageToWrite package;
  // Texts are encoded before any file is touched. A failed encoding becomes a usage error named
  // after its option.
  const auto description = EncodeKoi8rField(*options.description);
  if (!description) return UsageError("--description " + description.error().message);
  package.description = *description;

  // Every argument is checked before any image is read.
  for (std::size_t i = 0; i < options.entries.size(); ++i) {
    const std::vector<std::string>& entry = options.entries[i].values;
    const auto target_id = ParseTargetId(entry[0]);
    if (!target_id) return UsageError(EntryName(i) + " TARGET: " + target_id.error().message);
    const auto entry_description = EncodeKoi8rField(entry[1]);
    if (!entry_description) return UsageError(EntryName(i) + " DESCRIPTION " + entry_description.error().message);
    // TARGET and DESCRIPTION are converted here, but IMAGE is only checked for being empty;
    // whether the file can be read is found out later by ReadImage.
    if (entry[2].empty()) return UsageError(EntryName(i) + " IMAGE is empty");
    package.entries.push_back({*target_id, *entry_description, {}});
  }
  // The error_code overload does not throw; on an error, exists() returns false and the path is
  // let through.
  std::error_code error;
  if (!options.force && std::filesystem::exists(*options.output, error)) {
    return UsageError(*options.output + ": already exists (use --force to replace it)");
  }
  // The same file under another name (a link, "./x") counts: what is
  // compared is the file, its device and inode, not its name.
  for (std::size_t i = 0; i < options.entries.size(); ++i) {
    const std::string& file = options.entries[i].values[2];
    std::error_code ignored;
    // When OUT does not exist yet, equivalent() reports false through ignored, so only an existing
    // OUT can clash with an IMAGE.
    if (std::filesystem::equivalent(*options.output, file, ignored)) {
      return UsageError(*options.output + " is also the IMAGE of " + EntryName(i) +
                        "; writing the package would destroy that image: give OUT another name");
    }
  }
  // The break gives each entry at most one warning, naming the first earlier entry with the same
  // TARGET. With three equal TARGETs, entry 2 and entry 3 each name entry 1.
  for (std::size_t i = 0; i < package.entries.size(); ++i) {
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (package.entries[earlier].target_id != package.entries[i].target_id) continue;
      std::fprintf(stderr,
                   "pkgflash create: warning: %s has the TARGET of %s: that controller is programmed twice, "
                   "in the order given; check the TARGETs if that is not meant\n",
                   EntryName(i).c_str(), EntryName(earlier).c_str());
      break;
    }
  }
  std::vector<Image> images;
  for (const EntryArguments& entry : options.entries) {
    const std::string& file = entry.values[2];
    // An explicit --format overrides the format chosen from the file name.
    auto image = ReadImage(file, entry.format.value_or(FormatForFileName(file)));
    if (!image) return image.error();
    images.push_back(std::move(*image));
    // Checked after each image is read, so a stop request ends the command between images, before
    // the package file is opened.
    if (StopRequested().load()) return Error{ErrorKind::Interrupted, *options.output + ": interrupted; nothing was written"};
  }
  // The entry lines print only once every image has been read, and the bytes are moved into the
  // package, leaving images[i].bytes spent.
  for (std::size_t i = 0; i < images.size(); ++i) {
    PrintEntry(i, options.entries[i].values[2], images[i]);
    package.entries[i].image = std::move(images[i].bytes);
  }

  // The stop flag is passed on, so the write itself can also be cut short.
  const Status written = WritePackageFile(
      *options.output, package, options.force ? Overwrite::Replace : Overwrite::Refuse, &StopRequested());
  if (!written) return written.error();
  std::printf("%s: %zu %s written\n", options.output->c_str(), package.entries.size(),
              package.entries.size() == 1 ? "entry" : "entries");
  return {};
}

}  // namespace

// prefix_command() makes CLI11 leave everything after "create" unparsed, and set_help_flag() with
// no name removes its --help, so --help reaches ParseArguments too.
void AddCreateCommand(CLI::App& app, CommandAction& run) {
  CLI::App* create = app.add_subcommand(
      "create", "Write a firmware package from 1 to 16 Intel HEX or binary images (create --help)");
  // Everything after "create" is read by ParseArguments, empty values included.
  create->prefix_command();
  create->set_help_flag();
  create->callback([create, &run] {
    // The remaining arguments are copied into the action when CLI11 runs the callback; RunCreate
    // parses them only when main calls run.
    run = [arguments = create->remaining()] { return RunCreate(arguments); };
  });
}

}  // namespace pkgflash::cli
