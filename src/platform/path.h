// platform: paths as text, by the rules of one platform: joining, the
// folder and last element, absoluteness, lexical cleaning, containment and
// the printed form. Each function takes the rules to apply, the build's
// own by default, so that the tests of one build check both sets.
//
// Inside the program a path is written with "/" (Env takes that form on
// both platforms); the Windows rules also read "\" as a separator, know
// drives ("C:") and UNC volumes ("\\server\share"), and compare without
// regard to case. DisplayPath gives the form that people and files read.
#ifndef TERVAK_PLATFORM_PATH_H_
#define TERVAK_PLATFORM_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tervak::platform {

// Whether `c` separates path elements: "/", and under the Windows rules "\".
bool IsPathSeparator(char c, OS os = kThisOS);

// The length of the volume name at the front of `path`: under the Windows
// rules a drive ("C:") or a UNC share ("\\server\share", either separator);
// 0 for none, and always 0 under the Linux rules.
size_t VolumeNameLength(std::string_view path, OS os = kThisOS);

// `name` in the folder `dir`, joined by "/": none added when `dir` already
// ends with a separator ("/" and "x" give "/x") or is a bare drive ("C:"
// and "x" give "C:x"); `name` alone when `dir` is empty. Nothing is
// cleaned or rewritten.
std::string JoinPath(std::string_view dir, std::string_view name, OS os = kThisOS);

// The folder of `path`: everything before the separators that precede its
// last element ("a//b" gives "a"), or the root when they are the root
// ("/x" gives "/", "C:\x" gives "C:\"); "." when there is none (Windows:
// "C:." for "C:x", and a bare UNC volume as it is). Not cleaned otherwise.
std::string PathDir(std::string_view path, OS os = kThisOS);

// The last element of `path`: what follows its last separator (Windows:
// or its volume); "" when it ends with one; `path` when it has none.
std::string PathBase(std::string_view path, OS os = kThisOS);

// Whether `path` is absolute: under the Linux rules it starts with "/";
// under the Windows rules it has a drive and a separator ("C:\x", "C:/x")
// or a UNC volume, and "\x" (the current drive's root) and "C:x" (drive
// C's current folder) are not.
bool IsAbsolutePath(std::string_view path, OS os = kThisOS);

// Lexical path cleaning: repeated separators, "." elements and resolvable
// ".." elements removed ("/.." is "/"); "." for an empty result. No file
// system access. The Windows rules also take "\" as a separator and keep
// a leading volume name as it is, so that "C:\x\..\y" and "C:/y" clean
// alike; the result is written with "/", as the program writes its paths
// inside (DisplayPath shows them).
std::string CleanPath(std::string_view path, OS os = kThisOS);

// Whether `path` lies strictly inside `base`, both cleaned first: never
// `base` itself, never above it, and never when one of them is absolute
// and the other not. The Windows rules compare without regard to case.
bool PathWithin(std::string_view path, std::string_view base, OS os = kThisOS);

// `path` as it is printed for people and in JSON: under the Windows rules
// every "/" becomes "\"; the Linux form is the path unchanged.
std::string DisplayPath(std::string_view path, OS os = kThisOS);

}  // namespace tervak::platform

#endif  // TERVAK_PLATFORM_PATH_H_
