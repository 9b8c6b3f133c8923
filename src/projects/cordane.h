// projects: the Cordane document: records, decoding, the grammars of
// scales, progressions, chord tokens and chord symbols, validation,
// normalization and bar counting.
#ifndef TERVAK_PROJECTS_CORDANE_H_
#define TERVAK_PROJECTS_CORDANE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

inline constexpr size_t kMaxCordaneSections = 32;
inline constexpr size_t kMaxSectionNameBytes = 256;
inline constexpr size_t kMaxProgressionBytes = 16384;
inline constexpr size_t kMaxProgressionTokens = 256;
inline constexpr size_t kMaxScaleBytes = 256;

// Optional members (std::optional) keep absent and JSON null apart from an
// empty text, false or 0.
struct CordaneArrangement {
  std::optional<bool> bass_legato;
  std::optional<bool> body_legato;
  std::optional<bool> shimmer_legato;
  std::optional<int64_t> bass_octave;
  std::optional<int64_t> body_octave;
  std::optional<int64_t> shimmer_octave;
  std::optional<bool> bass_add_octave;
  std::optional<bool> bass_add_fifth;
  std::optional<bool> body_add_root;
  std::optional<bool> body_add_fifth;
  std::optional<bool> body_with_shimmer;
  std::string shimmer_mode;
};

struct CordaneSection {
  std::string name;
  std::string progression;
  std::optional<std::string> scale;
  std::optional<int64_t> bpm;
  std::string bass_voicing;
  std::string body_voicing;
  std::string shimmer_voicing;
  std::optional<CordaneArrangement> arrangement;
};

struct CordaneProject {
  int64_t active_section_index = 0;
  std::string section_playback_mode;
  std::optional<std::string> scale;
  // nullopt when absent or null; an empty list when given as [].
  std::optional<std::vector<CordaneSection>> sections;
};

// Typed decoding (keys matched without regard to case, exact preferred).
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneArrangement* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneSection* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        CordaneProject* out);

// The normalized encoding: compact JSON, keys in the document's field
// order with their exact texts; absent optional members left out (scale,
// bpm, shimmer_octave) or written as null (arrangement and its booleans and
// required octaves).
std::string EncodeCordaneProject(const CordaneProject& project);

// Scale grammar: "<root> <name>", root A-G (either case) with an optional
// "#" or "b", one space, then one of the 20 scale names. The error's text
// is the problem message.
base::Status ValidateCordaneScale(std::string_view scale);

// Reports a present song or section scale at `path`; nullopt is fine.
void ValidateCordaneOptionalScale(std::string_view path, const std::optional<std::string>& scale,
                                  const Report& report);

// Chord token: a chord symbol or a rest ("R" in either case), optionally
// followed by ":" and a duration in bars (default 1, at least 1/16).
// Returns the duration; errors name the token.
base::Result<double> ValidateCordaneChordToken(std::string_view token);

// Chord symbol: root, optional accidental, one of the 66 qualities,
// optionally "/" and a slash-bass note. Error texts are the tail of a
// token message, such as "has an invalid root note".
base::Status ValidateCordaneChordSymbol(std::string_view symbol);

// The bars of a progression as a double-precision sum (not necessarily an
// integer). Fails for a progression over 16,384 bytes or blank but not
// empty, over 256 tokens, a bad token (its error), or a non-finite total.
base::Result<double> ProgressionBarCountChecked(std::string_view progression);

// The bars of a progression, 0 when it cannot be counted.
double ProgressionBarCount(std::string_view progression);

// The error of each invalid token, in token order; empty when the
// progression holds more than 256 tokens.
std::vector<base::Error> CordaneChordTokenErrors(std::string_view progression);

// Validation rules, reported through `report` with "cordane." paths.
void ValidateCordaneProject(const CordaneProject& project, const Report& report);
void ValidateCordaneSection(std::string_view path, const CordaneSection& section,
                            const Report& report);

// The Cordane product adapter.
std::unique_ptr<ProductAdapter> NewCordaneAdapter();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_CORDANE_H_
