#include "store/store_uri.h"

#include <string_view>
#include <vector>

namespace pkgflash::store {
namespace {

constexpr std::string_view kMask = "***";

// The spans [begin, end) of `uri` that hold a password.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(const std::string& uri) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string::npos) {
    const std::size_t authority = scheme + 3;
    const std::size_t end = uri.find_first_of("/?", authority);
    const std::size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) {
      const std::size_t colon = uri.find(':', authority);
      if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at);
    }
  }
  // Query parameters and key=value words: password=...
  for (std::size_t at = uri.find("password="); at != std::string::npos; at = uri.find("password=", at + 1)) {
    const std::size_t begin = at + 9;
    const std::size_t end = uri.find_first_of("& ", begin);
    spans.emplace_back(begin, end == std::string::npos ? uri.size() : end);
  }
  return spans;
}

}  // namespace

std::string MaskedUri(const std::string& uri) {
  std::string masked = uri;
  auto spans = PasswordSpans(uri);
  // From the back, so that earlier offsets stay right.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->second > it->first) masked.replace(it->first, it->second - it->first, kMask);
  }
  return masked;
}

std::string WithoutPassword(const std::string& text, const std::string& uri) {
  std::string clean = text;
  // The URI whole first, so that it reads as the masked one.
  for (std::size_t at = clean.find(uri); !uri.empty() && at != std::string::npos; at = clean.find(uri, at + 1)) {
    const std::string masked = MaskedUri(uri);
    clean.replace(at, uri.size(), masked);
    at += masked.size() - 1;
  }
  for (const auto& [begin, end] : PasswordSpans(uri)) {
    const std::string password = uri.substr(begin, end - begin);
    if (password.size() < 3) continue;  // too short to tell from other words
    for (std::size_t at = clean.find(password); at != std::string::npos; at = clean.find(password, at + kMask.size())) {
      clean.replace(at, password.size(), kMask);
    }
  }
  return clean;
}

}  // namespace pkgflash::store
