#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

// What the read-only checks of a vault's sync state found.
namespace nolvi::features::sync::doctor {

struct Ok {};
struct Finding {
  std::vector<std::string> details;
};
struct Skipped {
  std::string reason;
};
using Outcome = std::variant<Ok, Finding, Skipped>;

struct Check {
  std::string label;
  Outcome outcome;
  std::vector<std::string> notes;
};

struct DoctorReport {
  std::string vault_id;
  std::filesystem::path vault_path;
  bool sync_on = false;  // the vault's sync.db checks ran
  std::vector<Check> checks;
};

}  // namespace nolvi::features::sync::doctor
