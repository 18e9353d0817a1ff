#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "package/image_reader.h"
#include "package/koi8r_encoder.h"
#include "package/package_writer.h"
#include "package/target_id_text.h"

namespace pkgflash::cli {
namespace {

struct CreateOptions {
  std::string output;
  std::string description;
  std::vector<std::vector<std::string>> entries;  // TARGET DESCRIPTION IMAGE each
  bool force = false;
};

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "pkgflash create: %s\n", message.c_str());
  return status;
}

std::string EntryArgument(std::size_t index, const char* part) {
  return "--entry #" + std::to_string(index + 1) + " " + part;
}

int RunCreate(const CreateOptions& options) {
  if (options.entries.size() > kMaxEntries) {
    return Fail(kExitUsage, std::to_string(options.entries.size()) +
                                " entries given; a package holds at most " +
                                std::to_string(kMaxEntries));
  }
  PackageToWrite package;
  const auto description = EncodeKoi8rField(options.description);
  if (!description) return Fail(kExitUsage, "--description " + description.error().message);
  package.description = *description;

  // Every argument is checked before any image is read.
  for (std::size_t i = 0; i < options.entries.size(); ++i) {
    const std::vector<std::string>& entry = options.entries[i];
    if (entry.size() != 3) {
      return Fail(kExitUsage, EntryArgument(i, "needs TARGET DESCRIPTION IMAGE"));
    }
    const auto target_id = ParseTargetId(entry[0]);
    if (!target_id) return Fail(kExitUsage, EntryArgument(i, "TARGET: ") + target_id.error().message);
    const auto entry_description = EncodeKoi8rField(entry[1]);
    if (!entry_description) {
      return Fail(kExitUsage, EntryArgument(i, "DESCRIPTION ") + entry_description.error().message);
    }
    package.entries.push_back({*target_id, *entry_description, {}});
  }
  std::error_code error;
  if (!options.force && std::filesystem::exists(options.output, error)) {
    return Fail(kExitUsage, options.output + ": already exists (use --force to replace it)");
  }
  for (std::size_t i = 0; i < options.entries.size(); ++i) {
    auto image = ReadImage(options.entries[i][2]);
    if (!image) return Fail(kExitPackage, image.error().message);
    package.entries[i].image = std::move(*image);
  }

  const Status written = WritePackageFile(
      options.output, package, options.force ? Overwrite::Replace : Overwrite::Refuse);
  if (!written) return Fail(kExitPackage, written.error().message);
  std::printf("%s: %zu %s written\n", options.output.c_str(), package.entries.size(),
              package.entries.size() == 1 ? "entry" : "entries");
  return kExitOk;
}

}  // namespace

void AddCreateCommand(CLI::App& app, CommandAction& run) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* create = app.add_subcommand(
      "create",
      "Write a firmware package from 1 to 16 images. Descriptions are UTF-8 and are stored as "
      "KOI8-R, at most 32 characters of ASCII and the letters А-Я, а-я (not Ё, ё). Exit status "
      "2 on a usage error, 3 if an image cannot be read or used; nothing is written on any error.");
  create->add_option("OUT", options->output, "the .pkg file to write")->required();
  create->add_option("--description", options->description, "the package's description")
      ->required();
  create
      ->add_option("--entry", options->entries,
                   "one image, in programming order: TARGET is 32 hex digits or an ASCII text of "
                   "at most 16 characters; DESCRIPTION as above; IMAGE an Intel HEX file (laid "
                   "out from address 0, gaps 0xFF) or a raw binary, at most 500000 bytes")
      ->required()
      ->expected(3)
      ->type_name("TARGET DESCRIPTION IMAGE");
  create->add_flag("--force", options->force, "replace OUT if it exists");
  create->callback([options, &run] { run = [options] { return RunCreate(*options); }; });
}

}  // namespace pkgflash::cli
