#pragma once

#include <string>

namespace pkgflash::store {

// `uri` as it may be shown to a person: a password in it (user:PASSWORD@ or
// password=...) replaced by "***". Every text about a store names it so.
std::string MaskedUri(const std::string& uri);

// Every place `uri`'s password appears in `text` (a library's message may
// echo it) replaced by "***".
std::string WithoutPassword(const std::string& text, const std::string& uri);

}  // namespace pkgflash::store
