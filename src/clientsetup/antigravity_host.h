// clientsetup: the Antigravity host's side of its native integration: the
// global plugin registry entry that makes the package discoverable, the
// checks that the installed plugin is the one in effect, and its
// NativeHost implementation.
#ifndef TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_
#define TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/native_host.h"
#include "clientsetup/native_store.h"
#include "clientsetup/records.h"
#include "json/value.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// home/.gemini/config/plugins.json.
base::Result<std::string> AntigravityPluginsConfigurationPath(platform::Env& env);
// The registry's object, members in the file's order; a missing or blank
// file reads as {"entries": []}, and an "entries" that is no list becomes
// an empty one. Errors: the read's own, "parse Antigravity plugins.json:
// %w".
base::Result<json::Value> ReadAntigravityPluginsConfiguration(platform::Env& env);
// Writes the whole object as WriteHostJSONObject does (through a link, at
// its target with the target's mode).
base::Status WriteAntigravityPluginsConfiguration(platform::Env& env, const json::Value& object);

// Whether `entry` is the program's registration of the plugins `folder`:
// an object whose "path" is text equal to `folder` after cleaning both, and
// whose "include_only" is a list of exactly the text "^antigravity-native$".
bool AntigravityRegistrationMatches(const json::Value& entry, std::string_view folder);
// Whether `entry` names the antigravity-native package at all: an object
// whose "include_only" list holds a text containing "antigravity-native".
// Our own registration claims it too.
bool AntigravityRegistrationClaimsPackage(const json::Value& entry);

// Adds {"path": <parent of staging>, "include_only":
// ["^antigravity-native$"]} at the end of "entries", other entries and
// members kept in order, unless a matching entry is already there (then
// nothing is written). An entry that claims the package without matching
// (another folder, other patterns: ours edited, or someone else's) would
// load or hide a plugin under our name, so it is refused: "refusing to
// register the Antigravity plugin over another plugins.json entry that
// claims antigravity-native", nothing written. An "entries" that was no
// list is kept in a backup beside the file before it is replaced. Errors
// otherwise: the read's, the backup's and the write's.
base::Status AddAntigravityRegistration(platform::Env& env, const std::string& staging);
// Drops every entry that matches the parent of `staging`, the others kept
// in order. With `missing_ok`, a file where no entry claims the package
// (AntigravityRegistrationClaimsPackage) is left as it is and succeeds.
// Error, with nothing written: "refusing to remove a modified or missing
// Antigravity plugin registration" when none matches otherwise; the read's
// and the write's.
base::Status RemoveAntigravityRegistration(platform::Env& env, const std::string& staging,
                                           bool missing_ok = false);

// Adjusts the report of a committed antigravity-native integration: a
// conflict when the journal's staging folder is not AntigravityPluginPath;
// an error (the read's text) when plugins.json cannot be read; manual
// setup with the package "staged", a repair_antigravity_plugin step and
// "Antigravity plugin is staged but not registered in plugins.json" when
// our registration is missing from it; else manual setup with the skill
// and MCP states "shadowed" when a
// workspace plugin (<working folder>/{.agents,.agent,_agents,_agent}/
// plugins/tervak/plugin.json, the first found) takes precedence. Never
// fails: a home or working folder that cannot be found changes nothing.
void ApplyAntigravityEffectiveness(platform::Env& env, Report& report, const ClientAdapter& adapter,
                                   const OwnershipJournal& journal);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_ANTIGRAVITY_HOST_H_
