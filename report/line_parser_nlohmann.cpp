/*
 * Implements LineParser on nlohmann-json. Parse keeps the whole line as one value in record_, and
 * every getter looks its field up in that value, so the texts they return point into it and last
 * until the next Parse replaces it. Padding is zero because this library reads only the bytes of
 * the view it is given.
 */
#include <nlohmann/json.hpp>

#include "report/line_parser.h"

namespace pkgflash::report {
namespace {

using Json = nlohmann::json;

class NlohmannLineParser final : public LineParser {
 public:
  Outcome Parse(std::string_view line) override {
    // The third argument turns exceptions off: a line that is not JSON gives a discarded value
    // instead of throwing, and that is how kNotJson is told apart.
    record_ = Json::parse(line, nullptr, false);
    if (record_.is_discarded()) return Outcome::kNotJson;
    return record_.is_object() ? Outcome::kObject : Outcome::kOtherJson;
  }
  std::optional<std::string_view> Text(std::string_view name) override { return TextOf(record_, name); }
  std::optional<std::int64_t> Integer(std::string_view name) override {
    const auto it = record_.find(name);
    if (it == record_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  }
  bool Has(std::string_view name) override { return record_.contains(name); }
  std::optional<std::string_view> TextIn(std::string_view object, std::string_view name) override {
    const auto it = record_.find(object);
    if (it == record_.end() || !it->is_object()) return std::nullopt;
    return TextOf(*it, name);
  }

 private:
  static std::optional<std::string_view> TextOf(const Json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  }

  Json record_;
};

}  // namespace

std::unique_ptr<LineParser> LineParser::Make() { return std::make_unique<NlohmannLineParser>(); }

std::size_t LineParser::Padding() { return 0; }

}  // namespace pkgflash::report
