#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace pkgflash::app {

// The window's command line: pkgflash-gui [PACKAGE] [--log FILE] [--trust KEY ...]
// [--store STORE [--serial POOL:ENTRY:ADDRESS:FORMAT ...]] [--operator NAME].
struct WindowArguments {
  bool help = false;
  std::optional<QString> log;      // --log FILE / --log=FILE
  QStringList trust;               // --trust KEY / --trust=KEY, repeatable
  std::optional<QString> package;  // opened at start as if chosen with "Обзор"
  std::optional<QString> store;    // --store STORE: serial numbers and records
  QStringList serials;             // --serial POOL:ENTRY:ADDRESS:FORMAT, repeatable; needs --store
  std::optional<QString> operator_name;  // --operator NAME, in every record
};

// What the window's command line asks, or why it cannot be taken: the reason
// in the technician's words, for stderr. `arguments` are those Qt leaves,
// the program's name first. "--" ends the options.
struct ParsedWindowArguments {
  WindowArguments arguments;
  QString error;  // empty: taken
};
ParsedWindowArguments ParseWindowArguments(const QStringList& arguments);

// True when --help or -h is among the options of `argv`: the usage is
// printed before Qt (and a display) is needed.
bool AsksForHelp(int argc, char** argv);

class TForm1;

// What the command line asks of the shown window: the trusted keys taken,
// the store and the run log opened (a box when one cannot be), then the package opened
// through "Обзор"'s own handler (a box when it cannot be loaded or is not
// admitted by the keys).
void ApplyWindowArguments(TForm1& form, const WindowArguments& arguments, const std::string& tool_version);

// The usage, for --help and after an error.
const char* WindowUsage();

}  // namespace pkgflash::app
