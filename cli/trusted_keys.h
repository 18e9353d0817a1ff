#pragma once

#include <CLI/CLI.hpp>

#include "trust/trust_policy.h"

namespace pkgflash::cli {

using trust::AdmissionOptions;
using trust::LoadAdmittedPackage;
using trust::ReadTrustPolicy;

// Adds --trust and --package-sha256 to `command`.
void AddAdmissionOptions(CLI::App& command, AdmissionOptions& options);

}  // namespace pkgflash::cli
