#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pkgflash::report {

// One JSON line of a run log at a time, and the fields of the object it
// holds. Two builds of it, chosen when the project is configured: one made
// for speed where its library exists (Linux), one on nlohmann-json
// (Windows); both refuse the same lines.
class LineParser {
 public:
  enum class Outcome { kObject, kOtherJson, kNotJson };

  static std::unique_ptr<LineParser> Make();
  // How many readable bytes must follow a line given to Parse (their
  // contents do not matter).
  static std::size_t Padding();

  virtual ~LineParser() = default;
  // The whole line must be valid JSON. What the field getters give stays
  // valid until the next Parse.
  virtual Outcome Parse(std::string_view line) = 0;
  // Of the object last parsed; none when missing or of another type.
  virtual std::optional<std::string_view> Text(std::string_view name) = 0;
  virtual std::optional<std::int64_t> Integer(std::string_view name) = 0;
  virtual bool Has(std::string_view name) = 0;
  // A text inside an object field, e.g. "device"'s "path".
  virtual std::optional<std::string_view> TextIn(std::string_view object, std::string_view name) = 0;
};

}  // namespace pkgflash::report
