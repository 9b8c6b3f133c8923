// projects: Arvelo integer canonicalization and the migration of documents
// of older released versions (1 to 7, and 10) to version 11.
#ifndef TERVAK_PROJECTS_ARVELO_MIGRATION_H_
#define TERVAK_PROJECTS_ARVELO_MIGRATION_H_

#include <string>
#include <string_view>

#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

// The document version every older version is migrated to.
inline constexpr int kArveloVersion = 11;

// Rewrites every number text that holds a whole number below 1e15 in
// magnitude but is written with a fraction or an exponent ("4.0", "1E3",
// "-2.50e1") as a plain integer text, so that integer fields decode. Other
// numbers keep their text ("0.50", "1e15", "100.5", "1e400").
//
// ArveloCanonicalizeIntegers never fails: input over 4,194,304 bytes, input
// that is not exactly one JSON value, and input with nothing to rewrite come
// back as a copy. When something was rewritten the result is compact JSON
// with object keys in byte order.
std::string ArveloCanonicalizeIntegers(std::string_view document);

// The same on a tree that keeps number texts. Returns whether a number was
// rewritten. `all_finite`, when given, is cleared when some number does not
// fit a 64-bit double (such a tree cannot be read as a document).
bool ArveloCanonicalizeIntegerTree(json::Value& value, bool* all_finite = nullptr);

// Whether a tree that PrepareTree prepared is known, from what it found,
// to be left unchanged by ArveloCanonicalizeIntegerTree with every number
// finite: its fractions are shortest texts, which are never whole below
// 1e15, and no integer text is long enough to overflow a double.
bool ArveloPreparedIntegersCanonical(const PreparedTree& prepared);

// Removes `modifiers.swing` from every Pattern, silently. Returns whether a
// key was removed.
bool ArveloDropRemovedSwing(json::Value& document);

// Checks and removes the voices of a legacy (version 1 to 7) document and
// its notes' voice ids. On the first refusal it reports it and returns
// false; the tree is then half migrated and must be dropped.
bool ArveloDropLegacyVoices(json::Value& document, const Report& report);

// Folds each Pattern's density and each note's importance into its chance
// and removes them. Same failure contract as ArveloDropLegacyVoices.
bool ArveloBakeLegacyProbability(json::Value& document, const Report& report);

// The version dispatch: refuses versions 8 and 9 and old documents that use
// what only version 11 has, migrates versions 1 to 7 and 10 to 11 and
// leaves every other version as it is.
struct ArveloMigration {
  bool ok = true;         // false: a refusal was reported; drop the tree
  bool migrated = false;  // the tree changed and must be encoded again
};
ArveloMigration ArveloMigrateVersion(json::Value& document, const Report& report);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_ARVELO_MIGRATION_H_
