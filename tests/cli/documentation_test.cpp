// What the user reads about the command line: its --help, its man page and
// its bash completion, each against the command itself, so that an option or
// a port name added to one and forgotten in another shows here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

const std::vector<std::string> kCommands = {"info",     "create", "program", "station", "simulate",
                                            "ports", "sign",   "verify",  "doctor"};

std::string Help(const std::string& command) {
  const ProcessResult help = RunPkgflash({command, "--help"});
  EXPECT_EQ(help.exit_status, 0) << command << ": " << help.err;
  return help.out;
}

// The long options a command's --help lists (a line of their own each, as
// "  --port PORT ..." or "  -v,--verbose ..."), --help aside.
std::set<std::string> LongOptions(const std::string& help) {
  std::set<std::string> options;
  const std::regex option(R"(^\s+(?:-[a-z],\s*)?(--[a-z][a-z0-9-]*[a-z0-9]))");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, option) && match[1] != "--help") options.insert(match[1]);
  }
  return options;
}

// The man page as `man` shows it, wide enough that no line is folded.
std::string ManPage() {
  const ProcessResult man =
      Run("/usr/bin/env", {"MANWIDTH=250", "man", "--warnings", "-E", "UTF-8", "-l", PKGFLASH_MAN_PAGE});
  EXPECT_EQ(man.exit_status, 0) << man.err;
  EXPECT_EQ(man.err, "") << "groff warns";
  return man.out;
}

// The lines of a section ("PORT NAMES"), or of a command's subsection
// ("program"), up to the next heading of the same or a higher level.
std::string Section(const std::string& page, const std::string& heading, bool command) {
  std::istringstream lines(page);
  std::string line, text;
  bool inside = false;
  const std::string start = command ? "   " + heading + " " : heading;
  for (; std::getline(lines, line);) {
    const bool top_heading = !line.empty() && line[0] != ' ';
    const bool sub_heading = line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ';
    if (inside && (top_heading || (command && sub_heading))) break;
    if (!inside && line.rfind(start, 0) == 0) inside = true;
    if (inside) text += line + "\n";
  }
  return text;
}

// bash's candidates at a Tab after the last word ("" for a Tab after a space),
// in `folder`, as tests/packaging/complete.sh gives them.
std::vector<std::string> Complete(const std::filesystem::path& folder, const std::vector<std::string>& words) {
  std::vector<std::string> arguments = {"-c", "cd \"$0\" && exec /bin/bash --norc --noprofile \"$@\"",
                                        folder.string(), PKGFLASH_COMPLETE_SCRIPT, PKGFLASH_COMPLETION};
  arguments.insert(arguments.end(), words.begin(), words.end());
  const ProcessResult completed = Run("/bin/bash", arguments);
  EXPECT_EQ(completed.exit_status, 0) << completed.err;
  std::vector<std::string> candidates;
  std::istringstream lines(completed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) candidates.push_back(line);
  }
  return candidates;
}

TEST(Help, NamesTheProgramAndEachValue) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, {"Usage: pkgflash [OPTIONS] SUBCOMMAND"}},
      {{"info", "--help"}, {"Usage: pkgflash info [OPTIONS] PACKAGE", "PACKAGE FILE"}},
      {{"program", "--help"},
       {"Usage: pkgflash program [OPTIONS] PACKAGE", "PACKAGE FILE", "--port PORT", "--baud RATE",
        "--wait SECONDS", "--log FILE"}},
      {{"station", "--help"},
       {"Usage: pkgflash station [OPTIONS] PACKAGE", "PACKAGE FILE", "--port PORT", "--baud RATE",
        "--wait SECONDS", "--log FILE"}},
      {{"simulate", "--help"}, {"Usage: pkgflash simulate", "--target ID", "--link PATH", "--dump DIR"}},
      {{"ports", "--help"}, {"Usage: pkgflash ports"}},
      {{"doctor", "--help"}, {"Usage: pkgflash doctor", "--port PORT", "--package FILE"}},
      {{"create", "--help"}, {"Usage: pkgflash create OUT.pkg --description TEXT [--format hex|bin]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProcessResult help = RunPkgflash(c.arguments);
    EXPECT_EQ(help.exit_status, 0) << help.err;
    for (const std::string& shown : c.shown) {
      EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;
    }
    // The program's own path (the tests start it by its full path) is no name for the user.
    EXPECT_EQ(help.out.find(kPkgflash), std::string::npos) << help.out;
    // CLI11's "TEXT" is said only where a text is meant: create's descriptions.
    if (c.arguments.front() != "create") {
      EXPECT_EQ(help.out.find("TEXT"), std::string::npos) << help.out;
    }
  }
}

TEST(ManPage, DescribesEveryOptionOfEachCommand) {
  const std::string page = ManPage();
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    const std::string section = Section(page, command, true);
    ASSERT_FALSE(section.empty()) << page;
    for (const std::string& option : LongOptions(Help(command))) {
      EXPECT_NE(section.find(option), std::string::npos) << option << " is not in\n" << section;
    }
  }
}

TEST(ManPage, NamesEveryPortNameAndTheOtherPages) {
  const std::string page = ManPage();
  const struct {
    const char* section;
    const char* text;
  } cases[] = {
      {"PORT NAMES", "a path"},
      {"PORT NAMES", "COMn"},
      {"PORT NAMES", "a by-id name"},
      {"PORT NAMES", "usb:VID:PID[:SERIAL]"},
      {"PORT NAMES", "looked up in /dev"},
      {"SYNOPSIS", "[--format hex|bin]"},
      {"SEE ALSO", "pkgflash-gui(1)"},
      {"SEE ALSO", "pkgflash-station(1)"},
  };
  for (const auto& c : cases) {
    const std::string section = Section(page, c.section, false);
    EXPECT_NE(section.find(c.text), std::string::npos) << c.section << " lacks " << c.text << ":\n" << section;
  }
  // --port's own help names the same forms.
  const std::string program = Help("program");
  for (const char* form : {"COMn", "/dev/serial/by-id", "usb:VID:PID[:SERIAL]"}) {
    EXPECT_NE(program.find(form), std::string::npos) << form;
  }
}

TEST(Completion, OffersEveryOptionOfEachCommand) {
  ScratchDir dir;
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    const std::vector<std::string> offered = Complete(dir.path(), {"pkgflash", command, "--"});
    const std::set<std::string> offered_set(offered.begin(), offered.end());
    for (const std::string& option : LongOptions(Help(command))) {
      EXPECT_TRUE(offered_set.count(option)) << option;
    }
  }
}

// `serials` has commands of its own; their options are described and offered
// under serials.
TEST(Documentation, DescribesAndOffersEveryOptionOfTheSerialsCommands) {
  const std::string section = Section(ManPage(), "serials", true);
  ASSERT_FALSE(section.empty());
  ScratchDir dir;
  for (const std::string command : {"create", "show"}) {
    SCOPED_TRACE(command);
    const ProcessResult help = RunPkgflash({"serials", command, "--help"});
    ASSERT_EQ(help.exit_status, 0) << help.err;
    const std::set<std::string> options = LongOptions(help.out);
    EXPECT_TRUE(options.count("--store"));
    const std::vector<std::string> offered = Complete(dir.path(), {"pkgflash", "serials", command, "--"});
    const std::set<std::string> offered_set(offered.begin(), offered.end());
    for (const std::string& option : options) {
      EXPECT_NE(section.find(option), std::string::npos) << option << " is not in\n" << section;
      EXPECT_TRUE(offered_set.count(option)) << option;
    }
  }
}

TEST(Completion, OffersValuesAndFilesTheCommandTakes) {
  ScratchDir dir;
  for (const char* name : {"a.pkg", "b.hex", "c.bin", "d.txt", "e.ihx", "f.IHEX", "g.Hex"}) dir.Write(name, "");

  // Every rate --baud takes, as its help lists them.
  const std::string help = Help("program");
  const std::size_t rates_at = help.find("line rate in baud: ");
  ASSERT_NE(rates_at, std::string::npos) << help;
  std::set<std::string> rates;
  std::istringstream listed(help.substr(rates_at + 19, help.find_first_not_of("0123456789, ", rates_at + 19) -
                                                           (rates_at + 19)));
  for (std::string rate; std::getline(listed, rate, ',');) rates.insert(rate.substr(rate.find_first_not_of(' ')));
  ASSERT_GE(rates.size(), 8u) << help;
  for (const char* command : {"program", "station"}) {
    const std::vector<std::string> offered = Complete(dir.path(), {"pkgflash", command, "a.pkg", "--baud", ""});
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), rates) << command;
  }

  using Words = std::vector<std::string>;
  const struct {
    Words words;
    Words offered;
  } cases[] = {
      {{"pkgflash", "create", "o.pkg", "--format", ""}, {"bin", "hex"}},
      // An image's format comes from its name, in any case.
      {{"pkgflash", "create", "o.pkg", "--entry", "X", "D", ""}, {"b.hex", "c.bin", "e.ihx", "f.IHEX", "g.Hex"}},
      // With --format the name does not matter.
      {{"pkgflash", "create", "o.pkg", "--format", "bin", "--entry", "X", "D", ""},
       {"a.pkg", "b.hex", "c.bin", "d.txt", "e.ihx", "f.IHEX", "g.Hex"}},
      {{"pkgflash", "create", "o.pkg", "--entry", "X", "D", "c.bin", "--fo"}, {"--force", "--format"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    const Words offered = Complete(dir.path(), c.words);
    EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()),
              std::set<std::string>(c.offered.begin(), c.offered.end()))
        << line;
  }
}

}  // namespace
}  // namespace pkgflash::test
