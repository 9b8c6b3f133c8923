// clientsetup: the Antigravity host's side of its native integration: the
// global plugin registry entry that makes the package discoverable, and
// the checks that the installed plugin is the one in effect.
#ifndef TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_
#define TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// home/.gemini/config/plugins.json.
base::Result<std::string> AntigravityPluginsConfigurationPath(
    platform::Env& env);
// The registry's object; a missing or blank file reads as {"entries": []},
// and an "entries" that is no list becomes an empty one.
base::Result<json::Value> ReadAntigravityPluginsConfiguration(
    platform::Env& env);
base::Status WriteAntigravityPluginsConfiguration(platform::Env& env,
                                                  const json::Value& object);

// Whether `entry` is the program's registration of the plugins `folder`.
bool AntigravityRegistrationMatches(const json::Value& entry,
                                    std::string_view folder);
// Whether `entry` claims the antigravity-native package at all.
bool AntigravityRegistrationClaimsPackage(const json::Value& entry);

// Adds the program's registration for the parent of `staging` unless it is
// already there.
base::Status AddAntigravityRegistration(platform::Env& env,
                                        const std::string& staging);
// Drops the program's registration for the parent of `staging`.
base::Status RemoveAntigravityRegistration(platform::Env& env,
                                           const std::string& staging);

// Adjusts the report of a committed antigravity-native integration.
void ApplyAntigravityEffectiveness(platform::Env& env, Report& report,
                                   const ClientAdapter& adapter,
                                   const OwnershipJournal& journal);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_
