#include "app/window_arguments.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/main_window.h"

namespace pkgflash::app {

const char* WindowUsage() {
  return "usage: pkgflash-gui [PACKAGE] [--log FILE] [--trust KEY ...]\n"
         "Opens the programming window; PACKAGE (.pkg) is opened at once, as if chosen with \"Обзор\".\n"
         "  --log FILE   record every run in FILE (JSON lines)\n"
         "  --trust KEY  open only a package signed by this key (a .pub file, or a folder whose *.pub\n"
         "               files are all trusted); repeatable. Any other package is refused in a box\n"
         "               and no run starts\n"
         "  --version    print the version\n"
         "  -h, --help   print this help\n";
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

ParsedWindowArguments ParseWindowArguments(const QStringList& arguments) {
  ParsedWindowArguments parsed;
  WindowArguments& taken = parsed.arguments;
  auto refuse = [&](const QString& reason) {
    parsed.error = reason;
    return parsed;
  };
  bool options = true;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (options && argument == QLatin1String("--")) {
      options = false;
    } else if (options && (argument == QLatin1String("--help") || argument == QLatin1String("-h"))) {
      taken.help = true;
    } else if (options && argument == QLatin1String("--log")) {
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return refuse(QStringLiteral("--log needs a FILE"));
      taken.log = arguments[++i];
    } else if (options && argument.startsWith(QLatin1String("--log="))) {
      if (argument.size() == 6) return refuse(QStringLiteral("--log needs a FILE"));
      taken.log = argument.mid(6);
    } else if (options && argument == QLatin1String("--trust")) {
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return refuse(QStringLiteral("--trust needs a KEY"));
      taken.trust << arguments[++i];
    } else if (options && argument.startsWith(QLatin1String("--trust="))) {
      if (argument.size() == 8) return refuse(QStringLiteral("--trust needs a KEY"));
      taken.trust << argument.mid(8);
    } else if (options && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
      return refuse(QStringLiteral("unknown option ") + argument);
    } else if (taken.package) {
      return refuse(QStringLiteral("one package only; \"") + argument + QStringLiteral("\" is a second"));
    } else if (argument.isEmpty()) {
      return refuse(QStringLiteral("the package's file name is empty"));
    } else {
      taken.package = argument;
    }
  }
  return parsed;
}

void ApplyWindowArguments(TForm1& form, const WindowArguments& arguments, const std::string& tool_version) {
  std::vector<std::string> keys;
  for (const QString& key : arguments.trust) keys.push_back(key.toStdString());
  form.TrustKeys(std::move(keys));
  if (arguments.log) form.UseRunLog(arguments.log->toStdString(), tool_version);
  // After the log is open: with --log, the package's digest is taken as it loads.
  if (arguments.package) form.OpenChosenPackage(*arguments.package);
}

}  // namespace pkgflash::app
