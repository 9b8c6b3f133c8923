// bench: a temporary machine on which every client that can be detected
// here is: stand-ins for codex, claude, gemini and copilot on PATH that
// print the program's entry ($TERVAK_BIN) at once, the guided clients'
// programs, and the desktop apps' marks under $LOCALAPPDATA and
// $PROGRAMFILES.
#ifndef TERVAK_BENCH_CLIENT_MACHINE_H_
#define TERVAK_BENCH_CLIENT_MACHINE_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tervak::bench {

// An executable shell script `name` in root/bin.
inline void WriteScript(const std::string& root, const std::string& name, const std::string& body) {
  const std::string path = root + "/bin/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Makes home, config, bin, local and pf under `root` and puts the
// detectable clients there.
inline void AddDetectableClients(const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* d : {"home", "config", "bin", "local/Packages", "pf"}) {
    fs::create_directories(root + "/" + d);
  }
  const std::string entry_json =
      "printf "
      "'{\"name\":\"tervak\",\"transport\":{\"type\":\"stdio\",\"command\":"
      "\"%s\",\"args\":[\"serve\"]}}\\n' \"$TERVAK_BIN\"\n";
  WriteScript(root, "codex", entry_json);
  WriteScript(root, "copilot", entry_json);
  WriteScript(root, "claude",
              "printf 'tervak:\\n  Type: stdio\\n  Command: %s\\n  Args: serve\\n' "
              "\"$TERVAK_BIN\"\n");
  WriteScript(root, "gemini",
              "printf 'Configured MCP servers:\\n\\n✓ tervak: %s serve (stdio) - "
              "Connected\\n' \"$TERVAK_BIN\"\n");
  for (const char* name : {"cursor", "opencode", "windsurf", "zed", "agy", "antigravity"}) {
    WriteScript(root, name, "exit 0\n");
  }
  fs::create_directories(root + "/local/Packages/OpenAI.Codex_2p2nqsd0c76g0");
  fs::create_directories(root + "/local/Packages/Claude_pzs8sxrjxfjjc");
  std::ofstream(root + "/pf/Windsurf.exe") << "";
}

// Points HOME, XDG_CONFIG_HOME, PATH, LOCALAPPDATA and PROGRAMFILES into
// `root`, and the integration root at `integration_root`, for the whole
// benchmark process.
inline void UseMachine(const std::string& root, const std::string& integration_root) {
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("PATH", (root + "/bin").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
  ::setenv("PROGRAMFILES", (root + "/pf").c_str(), 1);
  ::setenv("TERVAK_MCP_INTEGRATION_ROOT", integration_root.c_str(), 1);
}

// The stand-ins print the entry of the program at `path`: the benchmark
// itself in process, the built program when run as a process.
inline void SetEntryProgram(const std::string& path) { ::setenv("TERVAK_BIN", path.c_str(), 1); }

}  // namespace tervak::bench

#endif  // TERVAK_BENCH_CLIENT_MACHINE_H_
