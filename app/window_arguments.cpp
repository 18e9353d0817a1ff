/*
 * Turns the window's command line into a WindowArguments record and applies it to the main window.
 * ParseWindowArguments reads the arguments once, left to right, and stops at the first one it
 * cannot take, giving a reason meant for stderr. AsksForHelp scans the raw argv for a help option
 * before Qt starts. ApplyWindowArguments takes an already parsed record and acts on the form in a
 * fixed order: trusted keys, then the store or the operator alone, then the run log, then the
 * package.
 */
#include "app/window_arguments.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "serials/serial_field.h"

namespace pkgflash::app {

const char* WindowUsage() {
  return "usage: pkgflash-gui [PACKAGE] [--log FILE] [--trust KEY ...]\n"
         "                    [--store STORE [--serial POOL:ENTRY:ADDRESS:FORMAT ...]] [--operator NAME]\n"
         "Opens the programming window; PACKAGE (.pkg) is opened at once, as if chosen with \"Обзор\".\n"
         "  --log FILE   record every run in FILE (JSON lines)\n"
         "  --trust KEY  open only a package signed by this key (a .pub file, or a folder whose *.pub\n"
         "               files are all trusted); repeatable. Any other package is refused in a box\n"
         "               and no run starts\n"
         "  --store STORE  the store of serial numbers and records: sqlite:PATH or a postgresql:// URI;\n"
         "               every record goes there too. A store that cannot be opened is told in a box\n"
         "               and no run starts\n"
         "  --serial POOL:ENTRY:ADDRESS:FORMAT  write a value of pool POOL into entry ENTRY (from 1) at\n"
         "               byte ADDRESS of each product's image, as FORMAT (u16le, u16be, u32le, u32be,\n"
         "               u64le, u64be, dec:W, hex:W); repeatable; needs --store and bootloaders of\n"
         "               revision 2. Each start reserves the product's values before anything is sent\n"
         "  --operator NAME  who runs the line, named in every record\n"
         "  --version    print the version\n"
         "  -h, --help   print this help\n";
}

namespace {

// `--NAME VALUE` or `--NAME=VALUE` at `i` (moved past the value): false
// when the argument is another; `missing` when the value is absent or empty.
bool TakeValue(const QStringList& arguments, qsizetype& i, const QString& name, QString& value, bool& missing) {
  const QString& argument = arguments[i];
  // Reset on every call, so a true left by an earlier option cannot make this one look missing.
  missing = false;
  if (argument == name) {
    // An empty next argument counts as missing, and `i` is not advanced then; every caller refuses
    // on missing anyway.
    if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
      missing = true;
    } else {
      value = arguments[++i];
    }
    return true;
  }
  // Requires the '=', so "--storex" does not match "--store". For example, "--store=sqlite:a.db"
  // yields "sqlite:a.db", while a bare "--store=" yields an empty value and sets missing.
  if (argument.startsWith(name + QLatin1Char('='))) {
    value = argument.mid(name.size() + 1);
    missing = value.isEmpty();
    return true;
  }
  return false;
}

}  // namespace

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // After "--" the arguments are not options, so a package file named "--help" placed there does
    // not ask for help.
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

ParsedWindowArguments ParseWindowArguments(const QStringList& arguments) {
  ParsedWindowArguments parsed;
  WindowArguments& taken = parsed.arguments;
  // Keeps the reason and returns whatever was taken so far; callers go by `error` alone.
  auto refuse = [&](const QString& reason) {
    parsed.error = reason;
    return parsed;
  };
  // Cleared by "--": from then on every argument, even one starting with '-', is taken as the
  // package.
  bool options = true;
  QString taken_value;
  bool missing = false;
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
      // 6 is the length of "--log=", so nothing follows the '='.
      if (argument.size() == 6) return refuse(QStringLiteral("--log needs a FILE"));
      taken.log = argument.mid(6);
    } else if (options && argument == QLatin1String("--trust")) {
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return refuse(QStringLiteral("--trust needs a KEY"));
      taken.trust << arguments[++i];
    } else if (options && argument.startsWith(QLatin1String("--trust="))) {
      // 8 is the length of "--trust=".
      if (argument.size() == 8) return refuse(QStringLiteral("--trust needs a KEY"));
      taken.trust << argument.mid(8);
    } else if (options && TakeValue(arguments, i, QStringLiteral("--store"), taken_value, missing)) {
      if (missing) return refuse(QStringLiteral("--store needs a STORE (sqlite:PATH or postgresql://...)"));
      taken.store = taken_value;
    } else if (options && TakeValue(arguments, i, QStringLiteral("--serial"), taken_value, missing)) {
      if (missing) return refuse(QStringLiteral("--serial needs POOL:ENTRY:ADDRESS:FORMAT"));
      // The field is parsed here only to refuse a bad one early; what is kept is the text as
      // typed.
      const Expected<serials::SerialField> field = serials::ParseSerialField(taken_value.toStdString());
      if (!field) return refuse(QString::fromStdString(field.error().message));
      taken.serials << taken_value;
    } else if (options && TakeValue(arguments, i, QStringLiteral("--operator"), taken_value, missing)) {
      if (missing) return refuse(QStringLiteral("--operator needs a NAME"));
      taken.operator_name = taken_value;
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
  // Checked after the loop so that --serial may come before --store on the line.
  if (!taken.serials.isEmpty() && !taken.store) {
    return refuse(QStringLiteral("--serial needs --store: the serial numbers come from a store's pools"));
  }
  return parsed;
}

void ApplyWindowArguments(TForm1& form, const WindowArguments& arguments, const std::string& tool_version) {
  std::vector<std::string> keys;
  for (const QString& key : arguments.trust) keys.push_back(key.toStdString());
  form.TrustKeys(std::move(keys));
  // The store first: the log's records go to it as well.
  if (arguments.store) {
    std::vector<std::string> fields;
    for (const QString& field : arguments.serials) fields.push_back(field.toStdString());
    std::optional<std::string> operator_name;
    if (arguments.operator_name) operator_name = arguments.operator_name->toStdString();
    form.UseStore(arguments.store->toStdString(), std::move(fields), std::move(operator_name), tool_version);
  } else if (arguments.operator_name) {
    form.SetOperator(arguments.operator_name->toStdString());
  }
  if (arguments.log) form.UseRunLog(arguments.log->toStdString(), tool_version);
  // After the log is open: with --log, the package's digest is taken as it loads.
  if (arguments.package) form.OpenChosenPackage(*arguments.package);
}

}  // namespace pkgflash::app
