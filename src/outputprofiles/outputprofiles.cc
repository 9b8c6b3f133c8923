/*
 * Converts the output-profile records to and from JSON through field tables, and checks profiles
 * against local rules. Each DecodeInto and ToJSON overload forwards to the table for its type, so
 * key names and order are set only by the TableOf specializations. ValidateAndNormalizeProfile
 * copies trimmed texts into a new result and checks the six lanes in kLanes order. It collects
 * every problem instead of stopping at the first, then reports unknown lane keys.
 * ValidateProfileID and ValidateRevision stand alone and return only the first problem as a
 * Status.
 */
#include "outputprofiles/outputprofiles.h"

#include <set>

#include "base/strings.h"
#include "json/fields.h"

// The records' fields in their JSON order, every one always written: absent lists and lanes as
// null, the lanes in byte order.
namespace tervak::json::fields {

// The Field order in each table is the key order ToJSON writes; a decoder matches the same names.
template <>
struct TableOf<outputprofiles::InstrumentMapping> {
  using M = outputprofiles::InstrumentMapping;
  using type = Table<Field<"notes", &M::notes>, Field<"labels", &M::labels>,
                     Field<"default_index", &M::default_index>, Field<"channel", &M::channel>>;
};

template <>
struct TableOf<outputprofiles::Profile> {
  using P = outputprofiles::Profile;
  using type = Table<Field<"name", &P::name>, Field<"vendor", &P::vendor>,
                     Field<"description", &P::description>, Field<"instruments", &P::instruments>>;
};

template <>
struct TableOf<outputprofiles::Record> {
  using R = outputprofiles::Record;
  using type = Table<Field<"profileId", &R::profile_id>, Field<"revision", &R::revision>,
                     Field<"isFactory", &R::is_factory>, Field<"isActive", &R::is_active>,
                     Field<"profile", &R::profile>>;
};

template <>
struct TableOf<outputprofiles::ValidationError> {
  using E = outputprofiles::ValidationError;
  using type = Table<Field<"path", &E::path>, Field<"message", &E::message>>;
};

}  // namespace tervak::json::fields

namespace tervak::outputprofiles {
namespace {

// Names the field table of T, so the forwarding functions below stay one line each.
template <class T>
using FieldsOf = typename json::fields::TableOf<T>::type;

using Reporter = std::vector<ValidationError>;

// An empty value passes. The limit counts bytes, not characters, and bad UTF-8 or excess length
// yields the same single message.
void ValidateOptionalString(const std::string& path, std::string_view value, size_t limit,
                            Reporter& errors) {
  if (!base::ValidUTF8(value) || value.size() > limit) {
    errors.push_back(
        {path, "Value must be valid UTF-8 and at most " + std::to_string(limit) + " bytes."});
  }
}

// An empty value gets only "Value is required." and no size check. Callers trim first, so a value
// of only spaces counts as empty.
void ValidateRequiredString(const std::string& path, std::string_view value, size_t limit,
                            Reporter& errors) {
  if (value.empty()) {
    errors.push_back({path, "Value is required."});
    return;
  }
  ValidateOptionalString(path, value, limit, errors);
}

// Exact, case-sensitive match, so "bd" is not a lane.
bool IsLane(std::string_view key) {
  for (std::string_view lane : kLanes) {
    if (lane == key) return true;
  }
  return false;
}

// Accepts both letter cases, so revisions in upper or lower case pass.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        InstrumentMapping* out) {
  return FieldsOf<InstrumentMapping>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Profile* out) {
  return FieldsOf<Profile>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        Record* out) {
  return FieldsOf<Record>::Decode(v, o, path, out);
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o, const std::string& path,
                        ValidationError* out) {
  return FieldsOf<ValidationError>::Decode(v, o, path, out);
}

json::Value ToJSON(const InstrumentMapping& m) { return FieldsOf<InstrumentMapping>::ToValue(m); }
json::Value ToJSON(const Profile& p) { return FieldsOf<Profile>::ToValue(p); }
json::Value ToJSON(const Record& r) { return FieldsOf<Record>::ToValue(r); }
json::Value ToJSON(const ValidationError& e) { return FieldsOf<ValidationError>::ToValue(e); }

ValidationResult ValidateAndNormalizeProfile(Profile* profile, bool strict) {
  ValidationResult result;
  Reporter& errors = result.errors;
  Profile& out = result.profile;
  // Trims into the result; the caller's name, vendor and description are left untouched.
  out.name = std::string(base::TrimSpace(profile->name));
  out.vendor = std::string(base::TrimSpace(profile->vendor));
  out.description = std::string(base::TrimSpace(profile->description));
  ValidateRequiredString("$.name", out.name, kMaxNameBytes, errors);
  ValidateOptionalString("$.vendor", out.vendor, kMaxVendorBytes, errors);
  ValidateOptionalString("$.description", out.description, kMaxDescriptionBytes, errors);

  // Walking kLanes, not the map, keeps the error order fixed: BD, SN, D1, D2, CH, OH.
  for (std::string_view lane : kLanes) {
    const std::string p = "$.instruments." + std::string(lane);
    InstrumentMapping* mapping = nullptr;
    if (profile->instruments) {
      auto it = profile->instruments->find(std::string(lane));
      if (it != profile->instruments->end()) mapping = &it->second;
    }
    // A missing lane gets one error and none of the per-note checks.
    if (mapping == nullptr) {
      errors.push_back({p, "Mapping is required."});
      continue;
    }
    const size_t n = mapping->notes ? mapping->notes->size() : 0;
    // The count cap applies only when strict, so a record with 129 notes passes leniently; zero
    // notes fails in both modes.
    if (n == 0 || (strict && n > kMaxNotesPerLane)) {
      errors.push_back({p + ".notes", strict ? "Between 1 and 128 unique MIDI notes are "
                                               "required."
                                             : "At least one MIDI note is required."});
    }
    // Only in-range repeats are reported, so {-1, -1} gives two range errors and no uniqueness
    // error. For 0..127 followed by 0, index 128 is the repeat.
    std::set<int64_t> seen;
    for (size_t i = 0; i < n; ++i) {
      const int64_t note = (*mapping->notes)[i];
      const std::string at = p + ".notes[" + std::to_string(i) + "]";
      const bool in_range = note >= 0 && note <= 127;
      if (in_range && strict && seen.contains(note)) {
        errors.push_back({at, "MIDI notes must be unique within an instrument."});
      }
      if (!in_range) {
        errors.push_back({at, "MIDI note must be between 0 and 127."});
      }
      seen.insert(note);
    }
    // Each label is still checked when the count differs from the note count, up to the number of
    // labels present.
    const size_t labels = mapping->labels ? mapping->labels->size() : 0;
    if (labels != n) {
      errors.push_back({p + ".labels", "Labels must contain one entry for each MIDI note."});
    }
    for (size_t i = 0; i < labels; ++i) {
      std::string& label = (*mapping->labels)[i];
      // Trims the caller's label in place before the required check, so "  " fails as "Value is
      // required."
      label = std::string(base::TrimSpace(label));
      ValidateRequiredString(p + ".labels[" + std::to_string(i) + "]", label, kMaxLabelBytes,
                             errors);
    }
    // The negative test runs first, so the cast to unsigned sees only non-negative values. With n
    // = 0 every index fails; with two notes, index 2 fails.
    if (mapping->default_index < 0 || static_cast<uint64_t>(mapping->default_index) >= n) {
      errors.push_back({p + ".default_index", "default_index must select an available MIDI note."});
    }
    if (mapping->channel < 1 || mapping->channel > 16) {
      errors.push_back({p + ".channel", "MIDI channel must be between 1 and 16."});
    }
  }
  // Unknown keys come after all lane errors, in the map's byte order.
  if (profile->instruments) {
    for (const auto& [key, mapping] : *profile->instruments) {
      if (!IsLane(key)) {
        errors.push_back(
            {"$.instruments." + key, "Only BD, SN, D1, D2, CH, and OH are supported."});
      }
    }
  }
  // The caller's lanes now hold the trimmed labels; the result shares them.
  out.instruments = profile->instruments;
  // A profile is valid exactly when no check added an error.
  result.valid = errors.empty();
  return result;
}

ValidationResult ValidateAndNormalize(Profile* profile) {
  return ValidateAndNormalizeProfile(profile, true);
}

ValidationResult ValidateRecord(Profile* profile) {
  return ValidateAndNormalizeProfile(profile, false);
}

// Lengths count bytes. "." and ".." get the length message, not the character one. Any non-ASCII
// byte falls outside every accepted range.
base::Status ValidateProfileID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxProfileIDBytes) {
    return base::Error("profileId must contain 1 to 128 characters");
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      return base::Error(
          "profileId may contain only letters, numbers, underscore, and "
          "hyphen");
    }
  }
  return base::Ok();
}

base::Status ValidateRevision(std::string_view revision) {
  // The loop still runs after a wrong length, but ok stays false; an empty string fails on length.
  bool ok = revision.size() == 64;
  for (char c : revision) ok = ok && IsHex(c);
  if (!ok) return base::Error("expectedRevision must be a SHA-256 revision");
  return base::Ok();
}

}  // namespace tervak::outputprofiles
