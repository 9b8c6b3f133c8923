// cmd: the program's entry: command dispatch and the commands themselves.
#ifndef TERVAK_CMD_RUN_H_
#define TERVAK_CMD_RUN_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tervak::cmd {

inline constexpr std::string_view kVersion = "1.0.11";

// The usage text: 18 lines, no final line feed.
std::string_view UsageText();

// Streams the commands write to; tests swap them.
struct IO {
  std::ostream* out;
  std::ostream* err;
};
IO& StandardIO();

// Run dispatches on the first argument (case-sensitive) and hands the rest
// to the command. Every command returns its error here; only main prints it.
base::Status Run(const std::vector<std::string>& args);

// The absolute form of `path`; empty stays empty, and a path that cannot be
// made absolute is returned unchanged.
std::string AbsoluteExecutablePath(std::string_view path);

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_RUN_H_
