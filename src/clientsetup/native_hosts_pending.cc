// Placeholders for the Antigravity and OpenCode host steps until they land.
#include "clientsetup/antigravity_host.h"
#include "clientsetup/opencode_host.h"

namespace tervak::clientsetup {
namespace {
// Each step below that returns a status or a result fails with this same error text.
base::Error Pending() { return base::Error("host step is not built yet"); }
}  // namespace

base::Result<std::string> AntigravityPluginsConfigurationPath(platform::Env&) {
  return Pending();
}
base::Result<json::Value> ReadAntigravityPluginsConfiguration(platform::Env&) {
  return Pending();
}
base::Status WriteAntigravityPluginsConfiguration(platform::Env&,
                                                  const json::Value&) {
  return Pending();
}
// Both registration checks answer false for any input.
bool AntigravityRegistrationMatches(const json::Value&, std::string_view) {
  return false;
}
bool AntigravityRegistrationClaimsPackage(const json::Value&) { return false; }
base::Status AddAntigravityRegistration(platform::Env&, const std::string&) {
  return Pending();
}
base::Status RemoveAntigravityRegistration(platform::Env&, const std::string&) {
  return Pending();
}
// These two leave the report unchanged.
void ApplyAntigravityEffectiveness(platform::Env&, Report&,
                                   const ClientAdapter&,
                                   const OwnershipJournal&) {}

base::Result<std::string> OpenCodeConfigurationPath(platform::Env&) {
  return Pending();
}
base::Result<FileDigests> InstallOpenCode(platform::Env&, const std::string&,
                                          const std::string&, bool,
                                          const OwnershipJournal&,
                                          std::vector<std::string>*) {
  return Pending();
}
base::Status MergeOpenCodeConfiguration(platform::Env&, const std::string&,
                                        const std::string&, bool) {
  return Pending();
}
std::optional<std::string> InsertOpenCodeEntry(std::string_view,
                                               std::string_view) {
  return std::nullopt;
}
std::string StripJSONC(std::string_view text) { return std::string(text); }
base::Status RemoveOpenCode(platform::Env&, const OwnershipJournal&,
                            const std::string&) {
  return Pending();
}
void ApplyOpenCodeEffectiveness(platform::Env&, Report&) {}

}  // namespace tervak::clientsetup
