/*
 * Translates between SerialState and the texts of the serials table's state column, and builds the
 * failure every store method returns, with its message and context stripped of the store's
 * password.
 */
#include "store/store_texts.h"

#include "store/store_uri.h"

namespace pkgflash::store {

const char* StateText(SerialState state) {
  switch (state) {
    case SerialState::Available:
      return "available";
    case SerialState::Reserved:
      return "reserved";
    case SerialState::Used:
      return "used";
    case SerialState::Void:
      return "void";
  }
  // Reached only for a value outside the four enumerators, which then reads as available, matching
  // StateFromText's fallback.
  return "available";
}

SerialState StateFromText(const std::string& text) {
  if (text == "reserved") return SerialState::Reserved;
  if (text == "used") return SerialState::Used;
  if (text == "void") return SerialState::Void;
  return SerialState::Available;
}

// Database messages can quote the URI or its password, so the words are masked before they reach
// the message; trailing newlines and spaces are cut, so "busy\n" becomes "doing: busy".
Error StoreFailure(const std::string& uri, const std::string& doing, const std::string& words) {
  std::string clean = WithoutPassword(words, uri);
  while (!clean.empty() && (clean.back() == '\n' || clean.back() == ' ')) clean.pop_back();
  const std::string masked = MaskedUri(uri);
  return Error(ErrorKind::Log, doing + ": " + clean, masked);
}

}  // namespace pkgflash::store
