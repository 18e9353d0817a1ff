#include <simdjson.h>

#include "report/line_parser.h"

namespace pkgflash::report {
namespace {

class SimdjsonLineParser final : public LineParser {
 public:
  Outcome Parse(std::string_view line) override {
    simdjson::dom::element root;
    // Lines come padded from the reader's buffer: no copy.
    if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return Outcome::kNotJson;
    if (root.get_object().get(object_) != simdjson::SUCCESS) return Outcome::kOtherJson;
    return Outcome::kObject;
  }
  std::optional<std::string_view> Text(std::string_view name) override { return TextOf(object_, name); }
  std::optional<std::int64_t> Integer(std::string_view name) override {
    std::int64_t value = 0;
    if (object_.at_key(name).get_int64().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
  }
  bool Has(std::string_view name) override { return object_.at_key(name).error() == simdjson::SUCCESS; }
  std::optional<std::string_view> TextIn(std::string_view object, std::string_view name) override {
    simdjson::dom::object inner;
    if (object_.at_key(object).get_object().get(inner) != simdjson::SUCCESS) return std::nullopt;
    return TextOf(inner, name);
  }

 private:
  static std::optional<std::string_view> TextOf(simdjson::dom::object object, std::string_view name) {
    std::string_view text;
    if (object.at_key(name).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
  }

  simdjson::dom::parser parser_;
  simdjson::dom::object object_;
};

}  // namespace

std::unique_ptr<LineParser> LineParser::Make() { return std::make_unique<SimdjsonLineParser>(); }

std::size_t LineParser::Padding() { return simdjson::SIMDJSON_PADDING; }

}  // namespace pkgflash::report
