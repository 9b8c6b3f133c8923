// clientsetup: finding the AI clients on the machine: install and detection
// patterns, wildcard matches and the newest installed copy.
#ifndef TERVAK_CLIENTSETUP_DISCOVERY_H_
#define TERVAK_CLIENTSETUP_DISCOVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/platform.h"

namespace tervak::clientsetup {

// Expands one install or detection pattern: "~" alone is the home folder
// and a leading "~/" is the home folder joined with the rest (when the home
// folder is known); every "$NAME" or "${NAME}" is replaced by that
// variable's value. A pattern that names a variable that is unset or empty
// gives nullopt, so it is skipped instead of being searched from the root
// of the file system ("$LOCALAPPDATA/Programs/x" must never become
// "/Programs/x").
std::optional<std::string> ExpandCandidate(platform::Env& env, std::string_view pattern);

// The existing paths that match the wildcard pattern, in name order per
// folder. "*", "?" and "[...]" ("[!...]" or "[^...]" negated, "a-z"
// ranges) work within one path element (a leading dot is matched like any
// other character); a pattern without wildcards gives itself when it
// exists (links not followed). Unreadable folders and malformed patterns
// give no matches. Under the Linux rules "\" escapes the next character;
// under the Windows rules it is a separator like "/", a leading volume
// ("C:", "\\server\share") is kept, letters match without regard to case,
// and the matches are written with "/".
std::vector<std::string> Glob(platform::Env& env, const std::string& pattern,
                              platform::OS os = platform::kThisOS);

// Of all matches of the expanded patterns, in order, the regular file
// (links followed) with the latest modification time; the first one found
// wins a tie. Empty when there is none.
std::string NewestMatch(platform::Env& env, const std::vector<std::string>& patterns);

// Whether any expanded pattern has a wildcard match or names an existing
// path.
bool AnyPatternExists(platform::Env& env, const std::vector<std::string>& patterns);

}  // namespace tervak::clientsetup

#endif  // TERVAK_CLIENTSETUP_DISCOVERY_H_
