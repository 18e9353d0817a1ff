/*
 * Implements LineParser on simdjson. Parse builds a document inside parser_, then copies the top
 * object's key and value handles into fields_, and the getters search fields_ instead of the
 * document. Handles and texts point into parser_'s document, so they last until the next Parse.
 * Padding reports the library's padding because Parse tells it not to copy the line into a padded
 * buffer of its own.
 */
#include <simdjson.h>

#include <vector>

#include "report/line_parser.h"

namespace pkgflash::report {
namespace {

class SimdjsonLineParser final : public LineParser {
 public:
  Outcome Parse(std::string_view line) override {
    simdjson::dom::element root;
    // Lines come padded from the reader's buffer: no copy.
    if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return Outcome::kNotJson;
    simdjson::dom::object object;
    // A valid line that is an array, a number or any other non-object is kOtherJson, and fields_
    // is refilled only for an object.
    if (root.get_object().get(object) != simdjson::SUCCESS) return Outcome::kOtherJson;
    fields_.clear();
    for (const simdjson::dom::key_value_pair field : object) fields_.push_back({field.key, field.value});
    next_ = 0;
    return Outcome::kObject;
  }
  std::optional<std::string_view> Text(std::string_view name) override {
    const simdjson::dom::element* value = Find(name);
    return value ? TextOf(*value) : std::nullopt;
  }
  std::optional<std::int64_t> Integer(std::string_view name) override {
    const simdjson::dom::element* value = Find(name);
    std::int64_t number = 0;
    if (!value || value->get_int64().get(number) != simdjson::SUCCESS) return std::nullopt;
    return number;
  }
  bool Has(std::string_view name) override { return Find(name) != nullptr; }
  std::optional<std::string_view> TextIn(std::string_view object, std::string_view name) override {
    const simdjson::dom::element* value = Find(object);
    simdjson::dom::object inner;
    if (!value || value->get_object().get(inner) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::element text;
    // Looks inside the nested object with the library's own key search, from its first field; the
    // rotating search covers only the top object.
    if (inner.at_key(name).get(text) != simdjson::SUCCESS) return std::nullopt;
    return TextOf(text);
  }

 private:
  struct Field {
    std::string_view key;
    simdjson::dom::element value;
  };

  // The reader asks for the fields in the order the tool writes them, so
  // the search starts after the field found last and goes round once.
  const simdjson::dom::element* Find(std::string_view name) {
    const std::size_t count = fields_.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Walks from next_ round to next_ - 1: with five fields and next_ 3 the order is 3, 4, 0, 1,
      // 2, so a field asked for right after its neighbour is found on the first compare.
      const std::size_t at = next_ + i < count ? next_ + i : next_ + i - count;
      if (fields_[at].key == name) {
        next_ = at + 1;
        return &fields_[at].value;
      }
    }
    return nullptr;
  }

  static std::optional<std::string_view> TextOf(const simdjson::dom::element& value) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
  }

  simdjson::dom::parser parser_;
  std::vector<Field> fields_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<LineParser> LineParser::Make() { return std::make_unique<SimdjsonLineParser>(); }

std::size_t LineParser::Padding() { return simdjson::SIMDJSON_PADDING; }

}  // namespace pkgflash::report
