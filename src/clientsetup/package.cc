/*
 * Renders one host's integration package. Render collects the embedded skill and asset files and
 * the host's templates, and fills the templates through RenderTemplate. It hashes the files'
 * digests with PackageHash, which leaves out the server file and the marker. It then puts that
 * hash into every file, writes each file atomically in path order, and writes the owner marker
 * only after all the other files have succeeded.
 */
#include "clientsetup/package.h"

#include <array>
#include <utility>

#include "assets/assets.h"
#include "atomicfile/atomicfile.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "clientsetup/catalogue.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/path.h"

namespace tervak::clientsetup {
namespace {

// The file name a template of `host` takes in the package.
std::string PackageName(const ClientAdapter& host, std::string_view name) {
  // Two names change and the rest stay as they are. "mcp.json" gains a leading dot, and
  // "plugin.json" moves under the host's manifest folder when it has one (for example
  // ".claude-plugin/plugin.json").
  if (name == "mcp.json") return ".mcp.json";
  if (name == "plugin.json" && !host.native.manifest_folder.empty())
    return host.native.manifest_folder + "/plugin.json";
  return std::string(name);
}

// A rooted path passes too: "\x" is how another platform's absolute form
// may reach us through a journal or a flag.
bool IsAbsolute(std::string_view path) {
  return platform::IsAbsolutePath(path) || path.starts_with('/') || path.starts_with('\\');
}

// Replaces non-overlapping matches from left to right. The search resumes in `s` just past each
// match, so inserted text is never searched again. For example, "a{{X}}b{{X}}" with "{{X}}"→"1"
// gives "a1b1".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Produces the owner marker: an indented ordered object {format, host, version: 1} followed by one
// trailing newline, so the bytes are fixed for a given host.
std::string MarkerText(std::string_view host) {
  json::Value marker = json::Value::MakeOrderedObject();
  marker.Append("format", "tervak-agent-integration");
  marker.Append("host", host);
  marker.Append("version", json::Value::Int(1));
  // Only text, booleans and integers: writing cannot fail.
  std::string text = json::Write(marker, {.indent = true}).value();
  text += '\n';
  return text;
}

}  // namespace

std::string RenderTemplate(std::string_view content, std::string_view executable,
                           std::string_view version, std::string_view nonce) {
  // The executable is JSON-quoted and then stripped of its surrounding quotes, so it can sit
  // inside a string literal the template already has. For example, C:\a "b" becomes C:\\a \"b\".
  std::string quoted;
  json::AppendQuoted(quoted, executable);
  const std::string_view inside = std::string_view(quoted).substr(1, quoted.size() - 2);
  // No placeholder is a prefix of another, so at any position at most one can match.
  const std::array<std::pair<std::string_view, std::string_view>, 3> fills = {
      {{"{{VERSION}}", version}, {"{{EXECUTABLE}}", inside}, {"{{ACTIVATION_NONCE}}", nonce}}};
  std::string out;
  size_t i = 0;
  while (i < content.size()) {
    bool replaced = false;
    // Only a '{' can start a placeholder. In "{{{VERSION}}}" the first '{' fails to match and is
    // copied, the match starts at the next '{', and the result is "{" + version + "}".
    if (content[i] == '{') {
      for (const auto& [placeholder, value] : fills) {
        if (content.substr(i).starts_with(placeholder)) {
          out.append(value);
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // The index skips past placeholders in `content` itself, never through the inserted value,
    // which keeps this to a single pass.
    if (!replaced) out.push_back(content[i++]);
  }
  return out;
}

std::string PackageHash(const FileDigests& digests) {
  std::string input;
  // std::map iterates keys in byte order, so the hash does not depend on insertion order. The NUL
  // after each key and digest keeps ("ab","c") distinct from ("a","bc").
  for (const auto& [key, digest] : digests) {
    if (key == ".mcp.json" || key == kPackageMarker) continue;
    input.append(key);
    input.push_back('\0');
    input.append(digest);
    input.push_back('\0');
  }
  return base::SHA256Hex(input);
}

base::Result<FileDigests> Render(platform::Env& env, std::string_view host,
                                 const std::string& destination, std::string_view executable,
                                 std::string_view version, std::string_view nonce,
                                 FileDigests* written_so_far) {
  // All three checks run before anything is written, so bad input leaves the destination
  // untouched.
  if (!IsAbsolute(executable)) return base::Error("Tervak MCP executable must be absolute");
  if (version.empty()) return base::Error("plugin version is required");
  const ClientAdapter* templates = FindNativeAdapter(host);
  if (templates == nullptr || templates->native.templates.empty())
    return base::Error("unsupported native host " + base::Quote(host));

  // Keyed by package path, so a later entry with the same path replaces an earlier one. The map's
  // order is also the write order below.
  std::map<std::string, std::string> files;
  for (std::string_view folder : {"skills", "assets"}) {
    for (const assets::File& f : assets::Under(folder))
      files[std::string(f.path)] = std::string(f.data);
  }
  const std::vector<assets::File> host_files = assets::Under(templates->native.templates);
  // An empty template folder is an error of its own, wrapped as "read <host> templates".
  if (host_files.empty()) {
    return base::Error::Wrap("read " + std::string(host) + " templates",
                             base::Error("no templates in " + templates->native.templates));
  }
  for (const assets::File& f : host_files) {
    // Strips the template folder and the "/" after it, leaving the name PackageName maps.
    const std::string_view name = f.path.substr(templates->native.templates.size() + 1);
    files[PackageName(*templates, name)] = RenderTemplate(f.data, executable, version, nonce);
  }

  // Digests are taken before {{PACKAGE_HASH}} is filled. The hash therefore equals PackageHash of
  // the returned digests only while the placeholder appears in excluded files alone.
  FileDigests before;
  for (const auto& [path, content] : files) before[path] = base::SHA256Hex(content);
  const std::string package_hash = PackageHash(before);

  FileDigests written;
  for (auto& [path, content] : files) {
    content = ReplaceAll(content, "{{PACKAGE_HASH}}", package_hash);
    // On failure the files already written stay on disk, and `written_so_far` already names them.
    if (base::Status st =
            atomicfile::Write(env, platform::JoinPath(destination, path), content, 0600);
        !st.ok()) {
      return base::Error::Wrap("write " + path, st.error());
    }
    written[path] = base::SHA256Hex(content);
    // Recorded right after each successful write, so a caller still knows what exists if a later
    // write fails.
    if (written_so_far != nullptr) (*written_so_far)[path] = written[path];
  }
  // The marker is written only after every package file succeeded, and its write error is returned
  // unwrapped through TRY.
  const std::string marker = MarkerText(host);
  TRY(atomicfile::Write(env, platform::JoinPath(destination, kPackageMarker), marker, 0600));
  written[std::string(kPackageMarker)] = base::SHA256Hex(marker);
  if (written_so_far != nullptr)
    (*written_so_far)[std::string(kPackageMarker)] = written[std::string(kPackageMarker)];
  return written;
}

}  // namespace tervak::clientsetup
