/*
 * Reports, without changing anything, what this installation looks like: the version, the
 * platform, the executable and app data paths, the live plugin instances from the bridge, and a
 * client list supplied by the caller. DoctorCommand parses the optional --json word and picks
 * either the line-by-line text form or a single JSON document. Both forms list the same instances
 * through CompatibleInstances and the same clients through Clients. The text form turns a failing
 * executable path or bridge listing into printed lines; the JSON form fails on the executable path
 * but records a bridge error under "instanceError".
 */
#include "cmd/doctor.h"

#include <cstdio>
#include <optional>

#include "base/context.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "cmd/run.h"
#include "json/writer.h"
#include "platform/base_directory.h"
#include "platform/platform.h"
#include "projects/registry.h"

namespace tervak::cmd {
namespace {

// Written only into the JSON report, as the "verificationPrompt" field.
constexpr std::string_view kVerificationPrompt = "List my open Tervak plugin instances.";

// The live instances of the products this program serves, in listing
// order; or the listing's error.
base::Result<std::vector<bridge::Presence>> CompatibleInstances(platform::Env& env,
                                                                const std::string& base) {
  bridge::Client client(env, base);
  ASSIGN_OR_RETURN(std::vector<bridge::Presence> all,
                   client.ListInstances(base::Context::Background()));
  // An instance is kept only when its product has a generation contract in the adapter registry.
  // Listing order is kept, and a listing error returns before any filtering.
  const projects::AdapterRegistry registry = projects::NewAdapterRegistry();
  std::vector<bridge::Presence> out;
  for (bridge::Presence& p : all) {
    if (registry.GenerationContract(p.product).ok()) out.push_back(std::move(p));
  }
  return out;
}

// For example, a 12-character id shows its first 8 characters, and an id of 8 or fewer is shown
// whole.
std::string ShortID(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8); }

std::string InstanceLine(const bridge::Presence& p) {
  std::string access = p.writable ? "writable" : "read-only";
  // The reason is shown only for read-only instances, and only when there is one.
  if (!p.writable && !p.read_only_reason.empty()) access += ": " + p.read_only_reason;
  return "  " + p.product + " " + base::Quote(p.display_name) + " [" + ShortID(p.instance_id) +
         "] section=" + base::Quote(p.active_section_name) +
         " sections=" + std::to_string(p.section_count) + " access=" + access;
}

std::string ClientLine(const DoctorClient& c) {
  std::string name = c.name;
  // Pads names to 42 columns so the statuses line up. A 10-character name gets 32 spaces plus the
  // separator. Longer names are not cut, so their status is pushed right.
  if (name.size() < 42) name.append(42 - name.size(), ' ');
  return "  " + name + " " + c.status;
}

std::vector<DoctorClient> Clients(const DoctorClients& clients, Invocation& inv,
                                  const std::string& executable) {
  // An empty std::function, the DoctorCommand default, yields no clients rather than a call
  // failure.
  if (!clients) return {};
  return clients(inv, AbsoluteExecutablePath(executable));
}

// Only a failure to resolve the base directory fails the command. Every later failure is printed
// as an "unavailable" line, and the command still exits with status 0.
base::Result<int> Text(Invocation& inv, const DoctorClients& clients) {
  ASSIGN_OR_RETURN(std::string base, platform::DefaultBaseDirectory(inv.env));
  base::Result<std::string> exe = inv.env.ExecutablePath();
  std::ostream& out = inv.out;
  out << "Tervak MCP doctor\n";
  out << "Version: " << kVersion << "\n";
  out << "Platform: " << platform::BuildPlatform() << "\n";
  if (exe.ok()) {
    out << "Executable: " << platform::DisplayPath(*exe) << "\n";
  } else {
    out << "Executable: unavailable - " << exe.error().text() << "\n";
  }
  out << "App data: " << platform::DisplayPath(base) << "\n";
  out << "Bridge: " << platform::DisplayPath(bridge::RootDirectory(base)) << "\n";
  base::Result<std::vector<bridge::Presence>> instances = CompatibleInstances(inv.env, base);
  if (!instances.ok()) {
    out << "Live plugin instances: unavailable - " << instances.error().text() << "\n";
  } else {
    out << "Lease filtering: expired plugin instances are hidden (15-second "
           "lease)\n";
    if (instances->empty()) {
      out << "Live compatible plugin instances: none\n";
    } else {
      out << "Live compatible plugin instances: " << instances->size() << "\n";
    }
    for (const bridge::Presence& p : *instances) out << InstanceLine(p) << "\n";
  }
  out << "Clients:\n";
  // When the executable path is unknown, an empty string is passed on, which DoctorClients
  // documents as the unresolved case.
  for (const DoctorClient& c : Clients(clients, inv, exe.ok() ? *exe : "")) {
    out << ClientLine(c) << "\n";
  }
  return 0;
}

// Both the base directory and the executable path must resolve before anything is written, so a
// failure leaves no partial JSON on the output.
base::Result<int> JSON(Invocation& inv, const DoctorClients& clients) {
  ASSIGN_OR_RETURN(std::string base, platform::DefaultBaseDirectory(inv.env));
  ASSIGN_OR_RETURN(std::string exe, inv.env.ExecutablePath());
  std::vector<DoctorClient> reports = Clients(clients, inv, exe);
  base::Result<std::vector<bridge::Presence>> instances = CompatibleInstances(inv.env, base);

  json::Value doc = json::Value::MakeOrderedObject();
  doc.Append("version", json::Value(kVersion));
  doc.Append("platform", json::Value(platform::BuildPlatform()));
  doc.Append("executable", json::Value(platform::DisplayPath(exe)));
  doc.Append("appData", json::Value(platform::DisplayPath(base)));
  json::Value list = json::Value::MakeArray();
  for (DoctorClient& c : reports) {
    // A client without a full record is written as a {"name","status"} object in its place.
    if (c.report.is_null()) {
      json::Value r = json::Value::MakeOrderedObject();
      r.Append("name", json::Value(c.name));
      r.Append("status", json::Value(c.status));
      list.Push(std::move(r));
    } else {
      list.Push(std::move(c.report));
    }
  }
  doc.Append("clients", std::move(list));
  json::Value live = json::Value::MakeArray();
  // After a listing error, "instances" is still written, as an empty array, and "instanceError"
  // follows it.
  if (instances.ok()) {
    for (const bridge::Presence& p : *instances) live.Push(bridge::ToJSON(p));
  }
  doc.Append("instances", std::move(live));
  if (!instances.ok()) doc.Append("instanceError", json::Value(instances.error().text()));
  doc.Append("verificationPrompt", json::Value(kVerificationPrompt));
  ASSIGN_OR_RETURN(std::string text, json::Write(doc));
  inv.out << text << "\n";
  // The flush makes a write failure visible in the stream state, so it becomes an error instead of
  // an exit status of 0.
  inv.out.flush();
  if (!inv.out) return base::Error("write doctor report: output stream failed");
  return 0;
}

}  // namespace

// For example, {} gives false and {"--json"} gives true. {"--json","x"} fails with "unexpected
// arguments: --json x".
base::Result<bool> ParseJSONFlag(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args.size() == 1 && args[0] == "--json") return true;
  return base::Error("unexpected arguments: " + base::Join(args, " "));
}

Handler DoctorCommand(DoctorClients clients) {
  // The client callback is moved into the handler, so each run of the command uses the same
  // callback.
  return [clients = std::move(clients)](Invocation& inv) -> base::Result<int> {
    ASSIGN_OR_RETURN(bool as_json, ParseJSONFlag(inv.args));
    return as_json ? JSON(inv, clients) : Text(inv, clients);
  };
}

}  // namespace tervak::cmd
