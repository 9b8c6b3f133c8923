// outputprofiles: the Pulvo MIDI output profiles: their records and the
// local rules for profiles the agent proposes (strict) and for profile
// records the plugin returns (lenient).
#ifndef TERVAK_OUTPUTPROFILES_OUTPUTPROFILES_H_
#define TERVAK_OUTPUTPROFILES_OUTPUTPROFILES_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tervak::outputprofiles {

// The lanes a profile maps, in check order.
inline constexpr std::array<std::string_view, 6> kLanes = {"BD", "SN", "D1", "D2", "CH", "OH"};

inline constexpr size_t kMaxNameBytes = 256;
inline constexpr size_t kMaxVendorBytes = 256;
inline constexpr size_t kMaxDescriptionBytes = 2048;
inline constexpr size_t kMaxLabelBytes = 256;
inline constexpr size_t kMaxNotesPerLane = 128;
inline constexpr size_t kMaxProfileIDBytes = 128;

// The field descriptions that tool input schemas carry.
inline constexpr std::string_view kNotesDescription =
    "1 to 128 unique MIDI note numbers from 0 to 127; alternate sound choices "
    "for this lane";
inline constexpr std::string_view kLabelsDescription =
    "one non-empty sound name of at most 256 UTF-8 bytes for each note, in "
    "matching order";
inline constexpr std::string_view kDefaultIndexDescription =
    "zero-based index of the default sound in notes; selects exactly one "
    "variant";
inline constexpr std::string_view kChannelDescription =
    "shared MIDI channel from 1 to 16 for every variant of this lane";

// One lane: its notes, a sound name per note, the default and the channel.
// Absent lists stay nullopt and are written as null.
struct InstrumentMapping {
  std::optional<std::vector<int64_t>> notes;
  std::optional<std::vector<std::string>> labels;
  int64_t default_index = 0;
  int64_t channel = 0;
  friend bool operator==(const InstrumentMapping&, const InstrumentMapping&) = default;
};

struct Profile {
  std::string name;
  std::string vendor;
  std::string description;
  // Keyed by lane code; nullopt when absent (written as null).
  std::optional<std::map<std::string, InstrumentMapping>> instruments;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// A profile as the plugin keeps it.
struct Record {
  std::string profile_id;
  std::string revision;
  bool is_factory = false;
  bool is_active = false;
  Profile profile;
  friend bool operator==(const Record&, const Record&) = default;
};

// One problem; paths are rooted at "$" ("$.instruments.SN.labels[2]").
struct ValidationError {
  std::string path;
  std::string message;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct ValidationResult {
  Profile profile;  // trimmed texts and labels
  bool valid = false;
  std::vector<ValidationError> errors;
};

// Typed decoding (keys matched without regard to case).
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        InstrumentMapping* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Profile* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Record* out);
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ValidationError* out);

// JSON forms, every key always written, in field order; the lanes of
// `instruments` in byte order. A list of them is json::fields::ToValue's.
json::Value ToJSON(const InstrumentMapping& mapping);
json::Value ToJSON(const Profile& profile);
json::Value ToJSON(const Record& record);
json::Value ToJSON(const ValidationError& error);

// Checks a profile the agent proposes: at most 128 notes per lane, no note
// twice. The labels of `profile` are trimmed in place, even when problems
// are found; its other texts are left as they are.
ValidationResult ValidateAndNormalize(Profile* profile);

// Checks a profile record the plugin returned: any positive number of
// notes, repeats allowed. Trims labels in place like ValidateAndNormalize.
ValidationResult ValidateRecord(Profile* profile);

// Both of the above: strict for proposals, lenient for plugin records.
ValidationResult ValidateAndNormalizeProfile(Profile* profile, bool strict);

// "profileId must contain 1 to 128 characters" for "", ".", ".." and more
// than 128 bytes; "profileId may contain only letters, numbers, underscore,
// and hyphen" for any other character than ASCII letters, digits, "_", "-".
base::Status ValidateProfileID(std::string_view id);

// "expectedRevision must be a SHA-256 revision" unless exactly 64
// hexadecimal digits (either case).
base::Status ValidateRevision(std::string_view revision);

}  // namespace tervak::outputprofiles

#endif  // TERVAK_OUTPUTPROFILES_OUTPUTPROFILES_H_
