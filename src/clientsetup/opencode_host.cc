#include "clientsetup/opencode_host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "clientsetup/host_json.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/base_directory.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

constexpr std::string_view kOwnerMarker = "tervak-native\n";
constexpr std::string_view kParseContext = "parse OpenCode JSON/JSONC";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// ---- A JSONC token scanner, for edits that leave every comment and all
// layout outside the edited member as they were.

struct Token {
  char kind;  // one of {}[]:, or 's' for a string, 'v' for another literal
  size_t begin;
  size_t end;
};

std::vector<Token> Tokenize(std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? n : eol;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out.push_back({'s', i, j});
      i = j;
    } else if (IsStructural(c)) {
      out.push_back({c, i, i + 1});
      ++i;
    } else {
      size_t j = i;
      while (j < n && !IsBlank(text[j]) && !IsStructural(text[j]) && text[j] != '"' &&
             text[j] != '/')
        ++j;
      if (j == i) ++j;  // a lone "/"
      out.push_back({'v', i, j});
      i = j;
    }
  }
  return out;
}

// One member of an object: the token indexes of its key, its value's first
// and last token, and the comma after it (npos when none).
struct MemberTokens {
  size_t key;
  size_t value_first;
  size_t value_last;
  size_t comma;
};

constexpr size_t kNone = static_cast<size_t>(-1);

// The index of the value's last token, for a value starting at `i`; kNone
// when the brackets do not balance.
size_t ValueEnd(const std::vector<Token>& t, size_t i) {
  if (i >= t.size()) return kNone;
  if (t[i].kind != '{' && t[i].kind != '[') return i;
  int depth = 0;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j].kind == '{' || t[j].kind == '[') ++depth;
    if (t[j].kind == '}' || t[j].kind == ']') {
      if (--depth == 0) return j;
    }
  }
  return kNone;
}

// The members of the object whose "{" is token `open`, and its closing
// token in `*close`; nullopt for anything that is not a well-formed object.
std::optional<std::vector<MemberTokens>> ObjectMembers(const std::vector<Token>& t, size_t open,
                                                       size_t* close) {
  if (open >= t.size() || t[open].kind != '{') return std::nullopt;
  std::vector<MemberTokens> members;
  size_t i = open + 1;
  while (i < t.size()) {
    if (t[i].kind == '}') {
      *close = i;
      return members;
    }
    if (t[i].kind != 's' || i + 2 >= t.size() || t[i + 1].kind != ':') return std::nullopt;
    const size_t last = ValueEnd(t, i + 2);
    if (last == kNone || t[i + 2].kind == '}' || t[i + 2].kind == ']' || t[i + 2].kind == ',' ||
        t[i + 2].kind == ':')
      return std::nullopt;
    MemberTokens m{i, i + 2, last, kNone};
    i = last + 1;
    if (i < t.size() && t[i].kind == ',') {
      m.comma = i;
      ++i;
    } else if (i < t.size() && t[i].kind != '}') {
      return std::nullopt;
    }
    members.push_back(m);
  }
  return std::nullopt;
}

// The last member keyed exactly `"key"` (duplicate keys: the last wins).
const MemberTokens* FindMember(std::string_view text, const std::vector<Token>& t,
                               const std::vector<MemberTokens>& members,
                               std::string_view quoted_key) {
  const MemberTokens* found = nullptr;
  for (const MemberTokens& m : members) {
    const Token& k = t[m.key];
    if (text.substr(k.begin, k.end - k.begin) == quoted_key) found = &m;
  }
  return found;
}

// The top-level object's members; the document must be that one object.
std::optional<std::vector<MemberTokens>> TopMembers(const std::vector<Token>& t, size_t* close) {
  auto members = ObjectMembers(t, 0, close);
  if (!members || *close + 1 != t.size()) return std::nullopt;
  return members;
}

std::string EntryText(std::string_view executable) {
  std::string out = R"("tervak": {"type": "local", "command": [)";
  json::AppendQuoted(out, executable);
  out += R"(, "serve"]})";
  return out;
}

json::Value EntryValue(std::string_view executable) {
  json::Value entry = json::Value::MakeOrderedObject();
  entry.Append("type", "local");
  json::Value command = json::Value::MakeArray();
  command.Push(executable);
  command.Push("serve");
  entry.Append("command", std::move(command));
  return entry;
}

// Compact JSON with sorted keys at every level, whatever order `v` keeps.
std::string SortedCompact(const json::Value& v) {
  json::Value copy = v.Clone();
  std::vector<json::Value*> stack = {&copy};
  while (!stack.empty()) {
    json::Value* at = stack.back();
    stack.pop_back();
    if (at->is_object()) {
      at->set_ordered(false);
      for (json::Member& m : at->members()) stack.push_back(&m.value);
    } else if (at->is_array()) {
      for (json::Value& item : at->items()) stack.push_back(&item);
    }
  }
  // Parsed values hold no NaN, so writing cannot fail.
  base::Result<std::string> text = json::Write(copy);
  return text.ok() ? std::move(*text) : std::string();
}

bool IsOurEntry(const json::Value& member, std::string_view executable) {
  return SortedCompact(member) == SortedCompact(EntryValue(executable));
}

// A configuration file as read: its path, where it really is (a link's
// target), its text, and whether it existed. Writes go to `path`, which
// WriteHostText follows to the target; backups lie beside the target.
struct ConfigFile {
  std::string path;
  std::string target;
  std::string text;
  bool present = false;
};

base::Result<ConfigFile> ReadConfig(platform::Env& env, std::string path,
                                    std::string_view missing_text) {
  std::string target = path;
  base::Result<platform::FileInfo> link = env.Lstat(path);
  if (link.ok() && link->type == platform::FileType::kSymlink) {
    base::Result<std::string> real = env.RealPath(path);
    if (real.ok()) target = std::move(*real);
  }
  base::Result<std::string> data = env.ReadFileBounded(target, kHostJSONLimit);
  if (!data.ok()) {
    if (platform::ErrnoOf(data.error()) == ENOENT) {
      return ConfigFile{std::move(path), std::move(target), std::string(missing_text), false};
    }
    return std::move(data).error();
  }
  return ConfigFile{std::move(path), std::move(target), std::move(*data), true};
}

base::Result<json::Value> ParseConfig(std::string_view text) {
  base::Result<json::Value> v = json::Parse(StripJSONC(text));
  if (!v.ok()) return base::Error::Wrap(std::string(kParseContext), v.error());
  if (!v->is_object()) {
    return base::Error::Wrap(std::string(kParseContext),
                             base::Error("the configuration is not a JSON object"));
  }
  return std::move(*v);
}

// Whether `text` parses to exactly `want`: the check that a text edit
// changed our entry and nothing else.
bool ParsesTo(std::string_view text, const json::Value& want) {
  base::Result<json::Value> got = ParseConfig(text);
  return got.ok() && *got == want;
}

// The edit that writes `object` whole, keeping the bytes read beside the
// file first: the rewrite loses the comments and the layout.
base::Result<std::optional<HostFileEdit>> WholeEdit(json::Value& object, bool present) {
  json::KeepMemberOrder(object);
  ASSIGN_OR_RETURN(std::string text, json::Write(object, {.indent = true}));
  return std::optional<HostFileEdit>(HostFileEdit{text + "\n", present});
}

// The text with the member spanning [begin, end) removed, and its line too
// when nothing else stands on it.
std::string CutMember(std::string_view text, size_t begin, size_t end) {
  size_t a = begin;
  while (a > 0 && (text[a - 1] == ' ' || text[a - 1] == '\t')) --a;
  size_t b = end;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
  if ((a == 0 || text[a - 1] == '\n') && b < text.size() && text[b] == '\n') {
    begin = a;
    end = b + 1;
  }
  std::string out(text.substr(0, begin));
  out.append(text.substr(end));
  return out;
}

// The entry removed at text level; nullopt when there is no entry to cut.
std::optional<std::string> RemoveEntryText(std::string_view text) {
  const std::vector<Token> t = Tokenize(text);
  size_t close = 0;
  auto top = TopMembers(t, &close);
  if (!top) return std::nullopt;
  const MemberTokens* mcp = FindMember(text, t, *top, R"("mcp")");
  if (mcp == nullptr) return std::nullopt;
  size_t mcp_close = 0;
  auto members = ObjectMembers(t, mcp->value_first, &mcp_close);
  if (!members) return std::nullopt;
  const MemberTokens* ours = FindMember(text, t, *members, R"("tervak")");
  if (ours == nullptr) return std::nullopt;

  const size_t begin = t[ours->key].begin;
  size_t end = t[ours->value_last].end;
  // The comma that separated our member goes with it: the one after it, or
  // for the last member the one before it. Comments between stay.
  size_t lone_comma = kNone;
  if (ours->comma != kNone) {
    const size_t comma = t[ours->comma].begin;
    const std::string_view between = text.substr(end, comma - end);
    if (between.find_first_not_of(" \t\r\n") == std::string_view::npos)
      end = comma + 1;
    else
      lone_comma = comma;
  } else if (ours != &members->front()) {
    lone_comma = t[(ours - 1)->comma].begin;
  }
  if (lone_comma != kNone && lone_comma > end) {
    std::string cut(text.substr(0, lone_comma));
    cut.append(text.substr(lone_comma + 1));
    return CutMember(cut, begin, end);
  }
  std::string cut = CutMember(text, begin, end);
  if (lone_comma != kNone) cut.erase(lone_comma, 1);
  return cut;
}

// The configuration's object with our entry set, the decision about the
// entry already taken.
struct MergePlan {
  json::Value object;
  bool unchanged = false;
};

base::Result<MergePlan> PlanMerge(std::string_view text, const std::string& executable,
                                  bool replace) {
  ASSIGN_OR_RETURN(json::Value object, ParseConfig(text));
  json::Value* mcp = object.Find("mcp");
  if (mcp == nullptr || !mcp->is_object()) {
    object.Set("mcp", json::Value::MakeObject());
    mcp = object.Find("mcp");
  }
  if (const json::Value* current = mcp->Find("tervak")) {
    if (IsOurEntry(*current, executable)) return MergePlan{std::move(object), true};
    if (!replace) {
      return base::Error(
          "OpenCode mcp.tervak conflicts with the installed executable; use "
          "--replace after reviewing it");
    }
  }
  mcp->Set("tervak", EntryValue(executable));
  return MergePlan{std::move(object), false};
}

// A configuration's text as the merge reads it: a missing or blank file
// is an empty configuration.
std::string MergeText(const HostFileRead& read) {
  if (!read.present || base::TrimSpace(read.bytes).empty()) return "{}\n";
  return read.bytes;
}

// The merge as an edit of what was read, made again on every read.
HostFileEditor MergeEditor(const std::string& executable, bool replace) {
  return
      [executable, replace](const HostFileRead& read) -> base::Result<std::optional<HostFileEdit>> {
        const std::string text = MergeText(read);
        ASSIGN_OR_RETURN(MergePlan plan, PlanMerge(text, executable, replace));
        if (plan.unchanged) return std::optional<HostFileEdit>();
        if (!replace) {
          std::optional<std::string> edited = InsertOpenCodeEntry(text, executable);
          if (edited && ParsesTo(*edited, plan.object))
            return std::optional<HostFileEdit>(HostFileEdit{*edited, false});
        }
        return WholeEdit(plan.object, read.present);
      };
}

// Whether the skill file's bytes are ones we can replace without losing
// anything: the embedded skill itself, or the copy our journal recorded.
bool SkillIsOurs(std::string_view bytes, std::string_view embedded, const std::string& skill_path,
                 const OwnershipJournal& journal) {
  if (bytes == embedded) return true;
  if (!journal.generated_hashes) return false;
  const std::string wanted = platform::CleanPath(skill_path);
  const std::string hash = HashBytes(bytes);
  for (const auto& [key, recorded] : *journal.generated_hashes) {
    if (key.starts_with("skill:") &&
        platform::CleanPath(std::string_view(key).substr(6)) == wanted && recorded == hash)
      return true;
  }
  return false;
}

base::Status InstallSkill(platform::Env& env, const std::string& path, std::string_view embedded,
                          const OwnershipJournal& journal, std::vector<std::string>* backups) {
  base::Result<std::string> current = env.ReadFileBounded(path, kHostJSONLimit);
  if (current.ok()) {
    if (*current == embedded) return base::Ok();
    if (!SkillIsOurs(*current, embedded, path, journal)) {
      ASSIGN_OR_RETURN(std::string backup, WriteBackupBeside(env, path, *current));
      if (backups != nullptr) backups->push_back(std::move(backup));
    }
  } else if (platform::ErrnoOf(current.error()) != ENOENT) {
    return base::Error::Wrap("read OpenCode skill", current.error());
  }
  return atomicfile::Write(env, path, embedded, 0600);
}

}  // namespace

base::Result<std::string> OpenCodeConfigurationPath(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  const std::string folder = platform::JoinPath(home, ".config/opencode/");
  if (env.Stat(folder + "opencode.jsonc").ok()) return folder + "opencode.jsonc";
  return folder + "opencode.json";
}

base::Result<FileDigests> InstallOpenCode(
    platform::Env& env, const std::string& staging, const std::string& executable, bool replace,
    const OwnershipJournal& journal, std::vector<std::string>* backups, FileDigests* written,
    const std::function<base::Status(const FileDigests&)>& before_merge) {
  std::optional<std::string_view> embedded = assets::Find(assets::kSkillPath);
  if (!embedded) return base::Error("embedded Tervak skill is missing");
  ASSIGN_OR_RETURN(std::string skill, OpenCodeSkillPath(env));
  ASSIGN_OR_RETURN(std::string config, OpenCodeConfigurationPath(env));
  // A conflicting entry stops the installation before anything is written.
  {
    ASSIGN_OR_RETURN(ConfigFile file, ReadConfig(env, config, ""));
    HostFileRead read{file.path, file.target, file.present, file.text};
    base::Result<MergePlan> plan = PlanMerge(MergeText(read), executable, replace);
    if (!plan.ok()) return std::move(plan).error();
  }
  FileDigests owned;
  TRY(InstallSkill(env, skill, *embedded, journal, backups));
  owned["skill:" + skill] = HashBytes(*embedded);
  if (written != nullptr) *written = owned;
  TRY(atomicfile::Write(env, platform::JoinPath(staging, kPackageMarker), kOwnerMarker, 0600));
  owned[std::string(kPackageMarker)] = HashBytes(kOwnerMarker);
  if (written != nullptr) *written = owned;
  if (before_merge) TRY(before_merge(owned));
  TRY(EditHostFile(env, config, MergeEditor(executable, replace), backups));
  return owned;
}

base::Status MergeOpenCodeConfiguration(platform::Env& env, const std::string& path,
                                        const std::string& executable, bool replace) {
  return EditHostFile(env, path, MergeEditor(executable, replace));
}

std::optional<std::string> InsertOpenCodeEntry(std::string_view text, std::string_view executable) {
  const std::vector<Token> t = Tokenize(text);
  size_t close = 0;
  auto top = TopMembers(t, &close);
  if (!top) return std::nullopt;
  const std::string entry = EntryText(executable);

  if (const MemberTokens* mcp = FindMember(text, t, *top, R"("mcp")")) {
    const size_t open = mcp->value_first;
    if (t[open].kind != '{') return std::nullopt;
    const bool empty = open + 1 < t.size() && t[open + 1].kind == '}';
    std::string out(text.substr(0, t[open].end));
    out += "\n    " + entry;
    if (!empty) out += ',';
    out.append(text.substr(t[open].end));
    return out;
  }

  // No "mcp" yet: a new member at the end of the top-level object, the
  // separating comma right after the last member.
  const Token& last = t[close - 1];
  const bool separated = last.kind == '{' || last.kind == ',';
  std::string_view gap = text.substr(last.end, t[close].begin - last.end);
  while (!gap.empty() && IsBlank(gap.back())) gap.remove_suffix(1);
  std::string out(text.substr(0, last.end));
  if (!separated) out += ',';
  out.append(gap);
  out += "\n  \"mcp\": {\n    " + entry + "\n  }\n";
  out.append(text.substr(t[close].begin));
  return out;
}

std::string StripJSONC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < n) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const size_t eol = text.find('\n', i);
      if (eol == std::string_view::npos) break;
      i = eol - 1;  // the line feed stays
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '}' || c == ']') {
      // A trailing comma before the bracket goes; the white space stays.
      size_t j = out.size();
      while (j > 0 && (IsBlank(out[j - 1]) || out[j - 1] == ',')) --j;
      out.erase(std::remove(out.begin() + static_cast<std::ptrdiff_t>(j), out.end(), ','),
                out.end());
    }
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

base::Status RemoveOpenCode(platform::Env& env, const OwnershipJournal& /*journal*/,
                            const std::string& executable) {
  ASSIGN_OR_RETURN(std::string home, env.HomeDir());
  const std::string folder = platform::JoinPath(home, ".config/opencode/");
  // Our entry may sit in either file: an opencode.jsonc made after the
  // installation would otherwise hide the entry written into opencode.json.
  // Both are checked before either is changed.
  struct Edit {
    ConfigFile file;
    json::Value object;
  };
  std::vector<Edit> edits;
  for (const char* name : {"opencode.jsonc", "opencode.json"}) {
    ASSIGN_OR_RETURN(ConfigFile file, ReadConfig(env, folder + name, ""));
    if (!file.present) continue;
    ASSIGN_OR_RETURN(json::Value object, ParseConfig(file.text));
    json::Value* mcp = object.Find("mcp");
    if (mcp == nullptr || !mcp->is_object()) continue;
    const json::Value* current = mcp->Find("tervak");
    if (current == nullptr) continue;
    if (!IsOurEntry(*current, executable))
      return base::Error("refusing to remove modified OpenCode mcp.tervak entry");
    mcp->Erase("tervak");
    edits.push_back(Edit{std::move(file), std::move(object)});
  }
  for (const Edit& e : edits) {
    // Checked again on what each edit reads: the file may have changed
    // since.
    TRY(EditHostFile(env, e.file.path,
                     [&](const HostFileRead& read) -> base::Result<std::optional<HostFileEdit>> {
                       if (!read.present) return std::optional<HostFileEdit>();
                       ASSIGN_OR_RETURN(json::Value object, ParseConfig(read.bytes));
                       json::Value* mcp = object.Find("mcp");
                       const json::Value* current =
                           mcp != nullptr && mcp->is_object() ? mcp->Find("tervak") : nullptr;
                       if (current == nullptr) return std::optional<HostFileEdit>();
                       if (!IsOurEntry(*current, executable))
                         return base::Error(
                             "refusing to remove modified OpenCode mcp.tervak entry");
                       mcp->Erase("tervak");
                       std::optional<std::string> edited = RemoveEntryText(read.bytes);
                       if (edited && ParsesTo(*edited, object))
                         return std::optional<HostFileEdit>(HostFileEdit{*edited, false});
                       return WholeEdit(object, true);
                     }));
  }
  return base::Ok();
}

void ApplyOpenCodeEntryState(platform::Env& env, Report& report, const std::string& staging) {
  base::Result<std::string> path = OpenCodeConfigurationPath(env);
  if (!path.ok()) return;
  base::Result<ConfigFile> file = ReadConfig(env, *path, "{}");
  // A blank file is an empty configuration, as a missing one is.
  if (file.ok() && base::TrimSpace(file->text).empty()) file->text = "{}";
  base::Result<json::Value> object =
      file.ok() ? ParseConfig(file->text) : base::Result<json::Value>(file.error());
  if (!object.ok()) {
    report.status = std::string(kStatusError);
    report.mcp_state = "error";
    report.message = object.error().text();
    return;
  }
  const json::Value* mcp = object->Find("mcp");
  if (mcp != nullptr && mcp->is_object() && mcp->Find("tervak") != nullptr) return;
  report.status = std::string(kStatusNotConfigured);
  report.mcp_state = "absent";
  report.message = "OpenCode mcp.tervak is missing from " + platform::DisplayPath(*path);
  report.AddAction(UpdateNativePackageAction(report.id, staging));
}

void ApplyOpenCodeEffectiveness(platform::Env& env, Report& report) {
  std::vector<std::string> candidates;
  std::optional<std::string> configured = env.Getenv("OPENCODE_CONFIG");
  if (configured && !configured->empty()) candidates.push_back(*configured);
  base::Result<std::string> cwd = env.WorkingDir();
  if (cwd.ok()) {
    candidates.push_back(platform::JoinPath(*cwd, ".opencode/opencode.json"));
    candidates.push_back(platform::JoinPath(*cwd, ".opencode/opencode.jsonc"));
  }
  for (const std::string& path : candidates) {
    base::Result<ConfigFile> file = ReadConfig(env, path, "");
    if (!file.ok() || !file->present) continue;
    if (StripJSONC(file->text).find(R"("tervak")") == std::string::npos) continue;
    report.skill_state = "shadowed";
    report.mcp_state = "shadowed";
    report.message =
        "global OpenCode integration is installed but shadowed by " + platform::DisplayPath(path);
    report.AddAction({.code = "resolve_opencode_shadow",
                      .message = "Remove or align the higher-precedence OpenCode Tervak "
                                 "configuration.",
                      .host = report.id,
                      .target = path,
                      .command = "",
                      .ui = ""});
    return;
  }
}

namespace {

class OpenCode final : public NativeHost {
 public:
  base::Result<std::vector<std::string>> WrittenFolders(platform::Env& env,
                                                        const std::string&) override {
    ASSIGN_OR_RETURN(std::string skill, OpenCodeSkillPath(env));
    return std::vector<std::string>{platform::PathDir(skill)};
  }
  base::Result<FileDigests> Render(const HostCall& call, const std::string& staging,
                                   OwnershipJournal& journal, FileDigests* written,
                                   const RecordFiles& record) override {
    // The skill file and the marker go on record before the user's
    // configuration is touched.
    std::vector<std::string> backups;
    base::Result<FileDigests> digests =
        InstallOpenCode(call.env, staging, call.executable, call.options.replace, journal, &backups,
                        written, record);
    journal.backups.insert(journal.backups.end(), backups.begin(), backups.end());
    return digests;
  }
  base::Status Unregister(const HostCall& call, const std::string&,
                          const OwnershipJournal& before) override {
    return RemoveOpenCode(call.env, before, call.executable);
  }
  void Inspect(const HostCall& call, Report& report, const OwnershipJournal& journal) override {
    if (journal.committed) ApplyOpenCodeEntryState(call.env, report, journal.staging_path);
    ApplyOpenCodeEffectiveness(call.env, report);
  }
};

OpenCode opencode;

}  // namespace

NativeHost& OpenCodeHost() { return opencode; }

}  // namespace tervak::clientsetup
