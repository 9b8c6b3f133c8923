/*
 * Finds catalogue rows by id or alias, resolves each client's program, builds one status report
 * per client and keeps per-client selection records on disk. MakeReport is the core: it may swap a
 * sharing row for its owner's row, passes native rows to the integrations, answers guided rows
 * from detection alone, and runs an automatic row's inspect arguments once to turn the exit status
 * and parsed inspection into a status. Reports and ReportOf pass each report through
 * NormalizeReport to fill empty states, while DetectedIDs and RemoveAllIDs use MakeReport's
 * unnormalized result. Selection files live under IntegrationRoot, written atomically with mode
 * 0600 and read back leniently.
 */
#include "clientsetup/registry.h"

#include <map>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/discovery.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/path.h"

// A selection's fields in the order its file holds them.
template <>
struct tervak::json::fields::TableOf<tervak::clientsetup::ClientSelection> {
  using S = clientsetup::ClientSelection;
  using type =
      Table<Field<"format", &S::format>, Field<"id", &S::id>, Field<"removed", &S::removed>,
            Field<"executable", &S::executable>, Field<"updatedAt", &S::updated_at>>;
};

namespace tervak::clientsetup {
namespace {

using SelectionFields = json::fields::TableOf<ClientSelection>::type;

// Upper bound passed to ReadFileBounded for a selection file: 1 << 20 is 1,048,576 bytes.
constexpr size_t kSelectionLimit = 1 << 20;

// Assigns all four states in one call, so each branch of MakeReport sets them as a group before
// the integrations adjust the skill state.
void SetStates(Report& r, std::string_view package, std::string_view skill, std::string_view mcp,
               std::string_view migration) {
  r.package_state = std::string(package);
  r.skill_state = std::string(skill);
  r.mcp_state = std::string(mcp);
  r.migration_state = std::string(migration);
}

}  // namespace

// Decodes through the field table above, so the keys are format, id, removed, executable and
// updatedAt. ReadSelection's json::Decode finds this overload by argument-dependent lookup.
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ClientSelection* out) {
  return SelectionFields::Decode(v, o, path, out);
}

// Splits the trimmed output into white-space-separated fields and rejoins them with single spaces.
// For example, "  bad\n\n\targument\r\n  here " becomes "bad argument here".
std::string ConciseCommandError(const base::Error& error, std::string_view output) {
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return error.text();
  std::string text;
  for (std::string_view field : base::Fields(trimmed)) {
    if (!text.empty()) text += ' ';
    text += field;
  }
  // A longer text is cut to 397 bytes plus "...", exactly 400 in total; a text of exactly 400
  // bytes is kept whole.
  if (text.size() > 400) text = text.substr(0, 397) + "...";
  return text;
}

bool InspectionMeansNotConfigured(std::string_view output) {
  // Lowercasing once lets every phrase, all written in lower case, match whatever case the client
  // prints. It is a substring search, so "SERVER 'TERVAK' NOT FOUND" matches even with text around
  // it.
  const std::string lower = base::ToLowerASCII(output);
  for (std::string_view phrase :
       {"no mcp server named", "no mcp server found with name", "server \"tervak\" not found",
        "server 'tervak' not found", "no server named tervak"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> IntegrationRoot(platform::Env& env) {
  // A set but empty variable is treated as unset and falls through to the configuration folder.
  std::optional<std::string> root = env.Getenv("TERVAK_MCP_INTEGRATION_ROOT");
  if (root && !root->empty()) return *root;
  ASSIGN_OR_RETURN(std::string config, env.UserConfigDir());
  return platform::JoinPath(config, "Tervak/MCP/integrations");
}

void NormalizeReport(Report& r) {
  // Only empty states are filled, so a state already set by a MakeReport branch or by the
  // integrations is kept even when it disagrees with the status.
  if (r.package_state.empty()) r.package_state = "not_applicable";
  if (r.skill_state.empty()) r.skill_state = "absent";
  if (r.migration_state.empty()) r.migration_state = "not_needed";
  // The MCP state follows the status: error gives error, conflict gives conflict, configured gives
  // effective. Any other status, such as not_configured, not_detected or manual_setup, gives
  // absent.
  if (r.mcp_state.empty()) {
    if (r.status == kStatusError) {
      r.mcp_state = "error";
    } else if (r.status == kStatusConflict) {
      r.mcp_state = "conflict";
    } else if (r.status == kStatusConfigured) {
      r.mcp_state = "effective";
    } else {
      r.mcp_state = "absent";
    }
  }
}

// The catalogue is filled once here from DefaultAdapters. Find hands out pointers into adapters_,
// and they stay valid only while that vector is unchanged.
Registry::Registry(platform::Env& env, std::string executable, Runner& runner,
                   Integrations& integrations, std::string version)
    : env_(env),
      executable_(std::move(executable)),
      version_(std::move(version)),
      runner_(runner),
      integrations_(integrations),
      adapters_(DefaultAdapters(env)) {}

// MakeReport compares each client's entry against this pair: the executable path as given, with
// the single argument serve. Guided reports also carry it as their configuration.
ServerConfiguration Registry::Configuration() const { return {executable_, {"serve"}}; }

base::Result<const ClientAdapter*> Registry::Find(std::string_view input) const {
  // Ids and aliases are compared exactly after trimming and lowercasing, so they only match if
  // stored in lower case. If two rows share a name, the first row in table order wins.
  const std::string wanted = base::ToLowerASCII(base::TrimSpace(input));
  for (const ClientAdapter& a : adapters_) {
    if (a.id == wanted) return &a;
    for (const std::string& alias : a.aliases) {
      if (alias == wanted) return &a;
    }
  }
  // The message quotes the input as given, spaces and case included, not the normalized form.
  return base::Error("unknown client " + base::Quote(input) +
                     "; run 'tervak-mcp clients list' to see supported client identifiers");
}

base::Result<std::string> Registry::ResolveExecutable(const ClientAdapter& adapter) {
  // This not-found error is the starting value, so a row with no executable names and no match
  // still fails with ENOENT rather than succeeding.
  base::Result<std::string> last = base::Error::System("file does not exist", ENOENT);
  for (const std::string& name : adapter.executables) {
    base::Result<std::string> path = runner_.LookPath(name);
    if (path.ok()) return path;
    // Names are tried in order, and each failure replaces the last one, so the returned error
    // belongs to the final name tried.
    last = std::move(path);
  }
  // Install patterns are consulted only after every name has failed on the path, so a program on
  // PATH takes precedence over an installed copy.
  if (!adapter.executable_paths.empty()) {
    std::string newest = NewestMatch(env_, adapter.executable_paths);
    // NewestMatch reports no match as an empty string; in that case the lookup error stands.
    if (!newest.empty()) return newest;
  }
  return last;
}

bool Registry::DetectGuidedClient(const ClientAdapter& adapter) {
  // A found program is enough. The detection patterns are checked only when no program resolves.
  if (ResolveExecutable(adapter).ok()) return true;
  return AnyPatternExists(env_, adapter.detection_paths);
}

base::Result<std::string> Registry::RunAdapterCommand(const ClientAdapter& adapter,
                                                      const std::vector<std::string>& args) {
  base::Result<std::string> path = ResolveExecutable(adapter);
  // The lookup's own error is replaced by this fixed text, and nothing is run.
  if (!path.ok()) return base::Error("CLI was not detected");
  CommandOutput ran = runner_.CombinedOutput(*path, args);
  // On failure, the whole error text is the condensed output, or the exit error itself (e.g. "exit
  // status 7") when the output is blank.
  if (!ran.status.ok()) return base::Error(ConciseCommandError(ran.status.error(), ran.output));
  return std::move(ran.output);
}

// Returns the row unchanged when it shares with no one, when the owner id is unknown, or when the
// owner's program does not resolve. In those cases a sharing row behaves as its own guided row.
ClientAdapter Registry::SharedMCPAdapter(const ClientAdapter& adapter) {
  if (adapter.shares_mcp_with.empty()) return adapter;
  base::Result<const ClientAdapter*> owner = Find(adapter.shares_mcp_with);
  if (!owner.ok() || !ResolveExecutable(**owner).ok()) return adapter;
  // The copy keeps the owner's setup mode, programs and command arguments but takes this row's id,
  // aliases, name and restart hint. Reports therefore name the sharing client while the owner's
  // program is run.
  ClientAdapter shared = **owner;
  shared.shares_mcp_with = adapter.shares_mcp_with;
  shared.id = adapter.id;
  shared.aliases = adapter.aliases;
  shared.name = adapter.name;
  shared.restart = adapter.restart;
  return shared;
}

Report Registry::MakeReport(const ClientAdapter& row) {
  const ClientAdapter* adapter = &row;
  ClientAdapter shared;
  // Sharing is tried only when this row is detected in its own right, so with only the owner's
  // program present the row stays guided and undetected.
  if (!row.shares_mcp_with.empty() && DetectGuidedClient(row)) {
    shared = SharedMCPAdapter(row);
    adapter = &shared;
  }
  // Native rows, including a native owner picked up through sharing, are reported wholly by the
  // integrations; ApplySkillReport is not called here.
  if (adapter->setup_mode == kNative) return integrations_.NativeReport(*adapter);

  Report r;
  r.id = adapter->id;
  r.name = adapter->name;
  r.setup = adapter->setup_mode;
  r.restart = adapter->restart;
  if (adapter->setup_mode == kGuided) {
    // An always_available row counts as detected without any search, so it reports manual_setup
    // even on an empty machine.
    r.detected = adapter->always_available || DetectGuidedClient(*adapter);
    if (r.detected) {
      r.status = std::string(kStatusManualSetup);
      r.message = "guided setup available; run `tervak-mcp clients add " + adapter->id + "`";
    } else {
      r.status = std::string(kStatusNotDetected);
      r.message = "client was not detected; use the setup guide if it is installed";
    }
    // The launch entry is attached whether or not the client was detected.
    r.configuration = Configuration();
    SetStates(r, "not_applicable", "absent", "absent", "not_needed");
    if (r.detected) {
      r.AddAction({.code = "complete_guided_mcp_setup",
                   .message = "Follow the generated standard MCP setup steps for this client.",
                   .host = adapter->id,
                   .target = adapter->id,
                   .command = "tervak-mcp clients add " + adapter->id,
                   .ui = ""});
    }
    // The integrations adjust the skill state last on every non-native path, after SetStates, so
    // their values are not overwritten.
    integrations_.ApplySkillReport(*adapter, r);
    return r;
  }

  // Automatic: ask the client's own program.
  base::Result<std::string> path = ResolveExecutable(*adapter);
  // An automatic client whose program does not resolve runs nothing; its report ends here as
  // not_detected.
  if (!path.ok()) {
    r.detected = false;
    r.status = std::string(kStatusNotDetected);
    r.message = "CLI was not detected";
    SetStates(r, "not_applicable", "absent", "absent", "not_needed");
    integrations_.ApplySkillReport(*adapter, r);
    return r;
  }
  r.detected = true;
  // This is the single command MakeReport runs for an automatic client: one run of its inspect
  // arguments.
  CommandOutput ran = runner_.CombinedOutput(*path, adapter->inspect_arguments);
  auto not_configured = [&] {
    r.status = std::string(kStatusNotConfigured);
    r.message = "Tervak MCP is not configured";
  };
  // A failed run is first checked for a "no such server" phrase, since clients report a missing
  // entry that way. Only other failures become error reports with the condensed output.
  if (!ran.status.ok()) {
    if (InspectionMeansNotConfigured(ran.output)) {
      not_configured();
    } else {
      r.status = std::string(kStatusError);
      r.message = ConciseCommandError(ran.status.error(), ran.output);
    }
  } else {
    // A successful run goes to the row's own parser together with the expected entry. The parser
    // reports whether an entry was found and whether it matches.
    base::Result<Inspection> seen =
        adapter->inspect(InspectionOutput(*adapter, ran), Configuration());
    if (!seen.ok()) {
      r.status = std::string(kStatusError);
      r.message = seen.error().text();
    } else if (!seen->found) {
      not_configured();
    } else if (seen->matches) {
      r.status = std::string(kStatusConfigured);
      // A sharing row gets the longer message, so the user can see that the configuration came
      // through the shared entry.
      r.message = adapter->shares_mcp_with.empty()
                      ? "configured"
                      : "configured through the MCP configuration shared with "
                        "Codex CLI on this host";
      SetStates(r, "not_applicable", "absent", "effective", "not_needed");
    } else {
      // The entry was found but differs in command or arguments, e.g. an extra --debug argument
      // gives a conflict.
      r.status = std::string(kStatusConflict);
      r.message = "an Tervak MCP entry points to a different command or arguments";
    }
  }
  integrations_.ApplySkillReport(*adapter, r);
  return r;
}

// Each row's report is built before filtering, so even with detected_only every present automatic
// client is inspected. always_available rows count as detected but are dropped from the detected
// view.
std::vector<Report> Registry::Reports(bool detected_only) {
  std::vector<Report> reports;
  for (const ClientAdapter& a : adapters_) {
    Report r = MakeReport(a);
    NormalizeReport(r);
    if (detected_only && (!r.detected || a.always_available)) continue;
    reports.push_back(std::move(r));
  }
  return reports;
}

base::Result<Report> Registry::ReportOf(std::string_view input) {
  ASSIGN_OR_RETURN(const ClientAdapter* adapter, Find(input));
  Report r = MakeReport(*adapter);
  NormalizeReport(r);
  return r;
}

// Works in two passes over the table. The first records, per family, the first detected non-native
// row. The second keeps detected rows that are not always_available, skips family members other
// than the one recorded, and skips rows whose selection says removed. Family rows get MakeReport
// in both passes, so their program can be inspected twice per call.
std::vector<std::string> Registry::DetectedIDs() {
  std::map<std::string, std::string> first_of_family;
  for (const ClientAdapter& a : adapters_) {
    if (a.family.empty()) continue;
    Report r = MakeReport(a);
    // A native row never claims its family, so a detected non-native sibling always wins. When no
    // non-native row is detected, the family has no entry and a detected native row passes
    // through.
    if (r.detected && a.setup_mode != kNative && !first_of_family.contains(a.family)) {
      first_of_family[a.family] = a.id;
    }
  }
  std::vector<std::string> ids;
  for (const ClientAdapter& a : adapters_) {
    if (a.always_available) continue;
    Report r = MakeReport(a);
    if (!r.detected) continue;
    auto chosen = first_of_family.find(a.family);
    // A row passes when it has no family, when it is its family's chosen row, or when its family
    // has no chosen row at all.
    if (!a.family.empty() && chosen != first_of_family.end() && chosen->second != a.id) continue;
    base::Result<ClientSelection> selection = ReadSelection(a.id);
    // Only a readable, valid record with removed set excludes a client. A missing or invalid
    // record keeps it.
    if (selection.ok() && selection->removed) continue;
    ids.push_back(a.id);
  }
  return ids;
}

std::vector<std::string> Registry::RemoveAllIDs() {
  std::vector<std::string> ids;
  for (const ClientAdapter& a : adapters_) {
    // Guided rows are listed even when undetected, and short-circuiting means no report is built
    // for them. Other rows need detection, or, for native rows, an ownership journal that reads
    // back.
    if (a.setup_mode == kGuided || MakeReport(a).detected ||
        (a.setup_mode == kNative && integrations_.ReadJournal(a).ok())) {
      ids.push_back(a.id);
    }
  }
  return ids;
}

base::Result<std::string> Registry::SelectionPath(const std::string& id) {
  ASSIGN_OR_RETURN(std::string root, IntegrationRoot(env_));
  // The id is joined into the path unchanged, giving <root>/selections/<id>.json.
  return platform::JoinPath(root, "selections/" + id + ".json");
}

base::Status Registry::RecordSelection(const std::string& id, bool removed) {
  // The format is always kSelectionFormat so that ReadSelection accepts the file. The time comes
  // from the Env's clock, formatted as RFC 3339.
  const ClientSelection record{.format = std::string(kSelectionFormat),
                               .id = id,
                               .removed = removed,
                               .executable = executable_,
                               .updated_at = base::FormatRFC3339(env_.Now())};
  ASSIGN_OR_RETURN(std::string text,
                   json::Write(SelectionFields::ToValue(record), {.indent = true}));
  text += '\n';
  ASSIGN_OR_RETURN(std::string path, SelectionPath(id));
  return atomicfile::Write(env_, path, text, 0600);
}

base::Result<ClientSelection> Registry::ReadSelection(const std::string& id) {
  ASSIGN_OR_RETURN(std::string path, SelectionPath(id));
  // Read errors, including a missing file's ENOENT, are returned as they are, before any
  // validation.
  ASSIGN_OR_RETURN(std::string text, env_.ReadFileBounded(path, kSelectionLimit));
  ClientSelection selection;
  base::Result<json::Value> value = json::Parse(text);
  // Decoding is lenient, so undeclared keys are ignored. A parse or decode failure, another
  // format, or an id naming another client all give the same fixed error.
  if (!value.ok() || !json::Decode(*value, &selection, {.strict = false}).ok() ||
      selection.format != kSelectionFormat || selection.id != id) {
    return base::Error("invalid client selection for " + id);
  }
  return selection;
}

}  // namespace tervak::clientsetup
