// clientsetup: how ChatGPT Desktop / Codex, Claude Code and Gemini CLI learn
// about a native package and forget it again: the personal marketplace, the
// Claude local marketplace and the installation through the host's program;
// their NativeHost implementations.
#ifndef TERVAK_CLIENTSETUP_NATIVE_HOSTS_H_
#define TERVAK_CLIENTSETUP_NATIVE_HOSTS_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "clientsetup/catalogue.h"
#include "clientsetup/native_host.h"
#include "clientsetup/records.h"
#include "clientsetup/runner.h"
#include "platform/env.h"

namespace tervak::clientsetup {

// home/.agents/plugins/marketplace.json, the personal plugin marketplace
// that ChatGPT Desktop and Codex read. Error: the home folder's.
base::Result<std::string> PersonalMarketplacePath(platform::Env& env);
// home/plugins/tervak, the folder the owned marketplace entry names.
base::Result<std::string> PersonalPluginPath(platform::Env& env);

// Lists the package at `staging` in the personal marketplace: the owned
// entry ("tervak", source local "./plugins/tervak") is appended unless it is
// there already; every other member and entry keeps its place and text.
// Errors: "OpenAI staging path must be the personal plugin path" unless
// `staging` is PersonalPluginPath, "parse personal
// marketplace: <cause>", "personal marketplace contains an unowned
// conflicting Tervak entry", read and write failures unchanged.
// Both edits go through EditHostJSONObject, so that a save someone makes
// meanwhile is kept (or the edit fails as EditHostFile does).
base::Status RegisterOpenAIMarketplace(platform::Env& env, const std::string& staging);
// Drops the owned entry; a missing file is success. Errors: "parse personal
// marketplace: <cause>", "refusing to remove a conflicting unowned Tervak
// marketplace entry" (nothing written), read and write failures unchanged.
base::Status RemoveOpenAIMarketplaceRegistration(platform::Env& env);
// Uninstalls the plugin through `codex plugin remove tervak@personal --json`,
// then drops the marketplace entry. Errors: "remove Tervak in ChatGPT
// Desktop plugin settings, then rerun cleanup with --host-removed;
// host-managed files were preserved" without codex, "uninstall OpenAI
// plugin through Codex: <command error>", then the removal's.
base::Status RemoveOpenAINative(platform::Env& env, Runner& runner);

// Whether the .mcp.json of the package staged at `staging` launches
// `executable`; false for any failure to read or decode it.
bool OpenAIPackageUsesExecutable(platform::Env& env, const std::string& staging,
                                 std::string_view executable);

// The Claude local marketplace "tervak-local": its folder (the parent of
// the staging folder's parent) and its whole file, written into the
// folder's .claude-plugin/marketplace.json. Errors: the write's.
std::string ClaudeMarketplaceFolder(std::string_view staging);
base::Status WriteClaudeMarketplace(platform::Env& env, const std::string& staging);

// Installs the package at `staging` through the host's own program and
// checks that its list shows it (the Claude plugin and Gemini extension
// hosts; nothing to do for any other row). Errors: the program search's ("file
// does not exist"), "register Claude marketplace: <command error>" (an
// output saying "already" is success), "install <name> through host:
// <command error>", "<name> installation was not visible during
// verification".
base::Status InstallThroughHost(Runner& runner, const std::string& staging,
                                const ClientAdapter& adapter);

// Refines a committed Claude Code or Gemini CLI report from the host's
// plugin list (one run of its program); any other row is left as it is.
void InspectHostManagedPackage(Runner& runner, Report& report, const ClientAdapter& adapter);

// Whether a failed uninstall command of Claude Code or Gemini CLI said that
// the package is not installed there (Claude Code: "Plugin ... not found in
// installed plugins"; Gemini CLI: "Extension \"tervak\" not found"), so
// that the host has nothing left to let go of.
bool HostSaysNotInstalled(std::string_view output);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_NATIVE_HOSTS_H_
