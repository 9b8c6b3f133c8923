/*
 * Tests the profile rules from a baseline profile that passes in both modes. A table of cases
 * changes one thing each and expects the exact ordered error list. Further tests cover trimming of
 * the caller's labels, the JSON text and round trip of a record, and the ID and revision checks.
 */
#include "outputprofiles/outputprofiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::outputprofiles {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a lane with both lists present, so a case can reset either list to test absence.
InstrumentMapping Lane(std::vector<int64_t> notes, std::vector<std::string> labels,
                       int64_t default_index, int64_t channel) {
  InstrumentMapping m;
  m.notes = std::move(notes);
  m.labels = std::move(labels);
  m.default_index = default_index;
  m.channel = channel;
  return m;
}

// Every lane gets notes {36, 35} with two labels, default 0 and channel 10. This passes strict and
// lenient alike, so each case's errors come only from its change.
Profile ValidProfile() {
  Profile p;
  p.name = "General MIDI";
  p.vendor = "Tervak";
  p.description = "Standard drum map";
  p.instruments.emplace();
  for (std::string_view lane : kLanes) {
    (*p.instruments)[std::string(lane)] = Lane({36, 35}, {"Kick", "Kick 2"}, 0, 10);
  }
  return p;
}

// strict picks ValidateAndNormalize over ValidateRecord; errors must match in content and order.
struct Case {
  std::string name;
  std::function<void(Profile&)> change;
  bool strict;
  std::vector<ValidationError> errors;
};

TEST(OutputProfiles, Validation) {
  // Values 0..127 followed by 0: 129 notes whose only repeat is at index 128.
  std::vector<int64_t> many(129);
  for (int i = 0; i < 129; ++i) many[i] = i % 128;
  // 128 distinct notes sit exactly at the strict cap and must pass.
  std::vector<int64_t> distinct128(128);
  for (int i = 0; i < 128; ++i) distinct128[i] = i;
  const Case cases[] = {
      {"valid, strict", [](Profile&) {}, true, {}},
      {"valid, lenient", [](Profile&) {}, false, {}},
      {"no instruments at all",
       [](Profile& p) { p.instruments.reset(); },
       true,
       {{"$.instruments.BD", "Mapping is required."},
        {"$.instruments.SN", "Mapping is required."},
        {"$.instruments.D1", "Mapping is required."},
        {"$.instruments.D2", "Mapping is required."},
        {"$.instruments.CH", "Mapping is required."},
        {"$.instruments.OH", "Mapping is required."}}},
      {"lane keys are exact",
       [](Profile& p) {
         (*p.instruments)["bd"] = (*p.instruments)["BD"];
         // Copies BD to "bd" before erasing it. The expected errors show the lane error first,
         // then the unknown key.
         p.instruments->erase("BD");
       },
       true,
       {{"$.instruments.BD", "Mapping is required."},
        {"$.instruments.bd", "Only BD, SN, D1, D2, CH, and OH are supported."}}},
      {"129 notes, strict",
       [&](Profile& p) {
         (*p.instruments)["SN"].notes = many;
         (*p.instruments)["SN"].labels = std::vector<std::string>(129, "x");
       },
       true,
       {{"$.instruments.SN.notes", "Between 1 and 128 unique MIDI notes are required."},
        {"$.instruments.SN.notes[128]", "MIDI notes must be unique within an instrument."}}},
      {"129 notes, lenient",
       [&](Profile& p) {
         (*p.instruments)["SN"].notes = many;
         (*p.instruments)["SN"].labels = std::vector<std::string>(129, "x");
       },
       false,
       {}},
      {"128 distinct notes",
       [&](Profile& p) {
         (*p.instruments)["SN"].notes = distinct128;
         (*p.instruments)["SN"].labels = std::vector<std::string>(128, "x");
       },
       true,
       {}},
      {"repeated note, strict",
       [](Profile& p) {
         (*p.instruments)["CH"].notes = {36, 36};
       },
       true,
       {{"$.instruments.CH.notes[1]", "MIDI notes must be unique within an instrument."}}},
      {"repeated note, lenient",
       [](Profile& p) {
         (*p.instruments)["CH"].notes = {36, 36};
       },
       false,
       {}},
      {"repeated out-of-range notes are only out of range",
       [](Profile& p) {
         (*p.instruments)["CH"].notes = {-1, -1};
       },
       true,
       {{"$.instruments.CH.notes[0]", "MIDI note must be between 0 and 127."},
        {"$.instruments.CH.notes[1]", "MIDI note must be between 0 and 127."}}},
      {"note 128",
       [](Profile& p) {
         (*p.instruments)["CH"].notes = {0, 128};
       },
       false,
       {{"$.instruments.CH.notes[1]", "MIDI note must be between 0 and 127."}}},
      {"no notes",
       [](Profile& p) {
         (*p.instruments)["OH"].notes.reset();
         (*p.instruments)["OH"].labels.reset();
       },
       true,
       {{"$.instruments.OH.notes", "Between 1 and 128 unique MIDI notes are required."},
        {"$.instruments.OH.default_index", "default_index must select an available MIDI note."}}},
      {"no notes, lenient",
       [](Profile& p) {
         (*p.instruments)["OH"].notes = std::vector<int64_t>{};
         (*p.instruments)["OH"].labels = std::vector<std::string>{};
         (*p.instruments)["OH"].default_index = -1;
       },
       false,
       {{"$.instruments.OH.notes", "At least one MIDI note is required."},
        {"$.instruments.OH.default_index", "default_index must select an available MIDI note."}}},
      {"labels per note and each required",
       [](Profile& p) { (*p.instruments)["D1"].labels = {"  "}; },
       true,
       {{"$.instruments.D1.labels", "Labels must contain one entry for each MIDI note."},
        {"$.instruments.D1.labels[0]", "Value is required."}}},
      {"long label",
       [](Profile& p) {
         (*p.instruments)["D2"].labels = {"a", std::string(257, 'l')};
       },
       true,
       {{"$.instruments.D2.labels[1]", "Value must be valid UTF-8 and at most 256 bytes."}}},
      {"default index equal to the note count",
       [](Profile& p) { (*p.instruments)["BD"].default_index = 2; },
       true,
       {{"$.instruments.BD.default_index", "default_index must select an available MIDI note."}}},
      {"channels 0 and 17",
       [](Profile& p) {
         (*p.instruments)["BD"].channel = 0;
         (*p.instruments)["SN"].channel = 17;
         (*p.instruments)["D1"].channel = 1;
         (*p.instruments)["D2"].channel = 16;
       },
       true,
       {{"$.instruments.BD.channel", "MIDI channel must be between 1 and 16."},
        {"$.instruments.SN.channel", "MIDI channel must be between 1 and 16."}}},
      {"blank name", [](Profile& p) { p.name = "   "; }, true, {{"$.name", "Value is required."}}},
      {"256-byte name", [](Profile& p) { p.name = std::string(256, 'n'); }, true, {}},
      {"257-byte name",
       [](Profile& p) { p.name = std::string(257, 'n'); },
       true,
       {{"$.name", "Value must be valid UTF-8 and at most 256 bytes."}}},
      {"long vendor and description",
       [](Profile& p) {
         // 257 and 2049 bytes are one over each limit.
         p.vendor = std::string(257, 'v');
         p.description = std::string(2049, 'd');
       },
       true,
       {{"$.vendor", "Value must be valid UTF-8 and at most 256 bytes."},
        {"$.description", "Value must be valid UTF-8 and at most 2048 bytes."}}},
      {"empty vendor and 2048-byte description",
       [](Profile& p) {
         // An empty vendor passes because it is optional; 2048 bytes is exactly the description
         // limit.
         p.vendor = "";
         p.description = std::string(2048, 'd');
       },
       true,
       {}},
      {"invalid UTF-8",
       [](Profile& p) { p.vendor = "\xff"; },
       true,
       {{"$.vendor", "Value must be valid UTF-8 and at most 256 bytes."}}},
  };
  // Each case starts from a fresh baseline, so no change carries into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = ValidProfile();
    c.change(p);
    ValidationResult r = c.strict ? ValidateAndNormalize(&p) : ValidateRecord(&p);
    EXPECT_EQ(r.errors, c.errors);
    // valid must agree with the error list being empty, in both modes.
    EXPECT_EQ(r.valid, c.errors.empty());
  }
}

TEST(OutputProfiles, TrimsTextsAndTheCallersLabels) {
  Profile p = ValidProfile();
  // Leading spaces and a trailing newline show that TrimSpace removes whitespace at both ends.
  p.name = "  General MIDI \n";
  (*p.instruments)["SN"].labels = {"  Snare  ", "\tRim"};
  (*p.instruments)["SN"].channel = 0;  // a problem does not stop the trimming
  ValidationResult r = ValidateAndNormalize(&p);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.profile.name, "General MIDI");
  EXPECT_THAT(*(*r.profile.instruments)["SN"].labels, ElementsAre("Snare", "Rim"));
  // The caller's own labels are trimmed as well as the result's.
  EXPECT_THAT(*(*p.instruments)["SN"].labels, ElementsAre("Snare", "Rim"));
  // The caller's name is untouched; only the result holds the trimmed copy.
  EXPECT_EQ(p.name, "  General MIDI \n");
}

TEST(OutputProfiles, JSONForms) {
  Record r;
  r.profile_id = "gm";
  r.revision = std::string(64, 'a');
  r.is_active = true;
  r.profile.name = "GM <&>";
  r.profile.instruments.emplace();
  (*r.profile.instruments)["SN"] = Lane({38}, {"Snare"}, 0, 10);
  // A default mapping is written with null lists and zero numbers, not skipped.
  InstrumentMapping bare;
  (*r.profile.instruments)["BD"] = bare;
  // BD comes before SN in the output although SN was inserted first: lanes are written in byte
  // order.
  EXPECT_EQ(*json::Write(ToJSON(r)),
            R"({"profileId":"gm","revision":")" + std::string(64, 'a') +
                R"(","isFactory":false,"isActive":true,"profile":{"name":"GM \u003c\u0026\u003e",)"
                R"("vendor":"","description":"","instruments":{)"
                R"("BD":{"notes":null,"labels":null,"default_index":0,"channel":0},)"
                R"("SN":{"notes":[38],"labels":["Snare"],"default_index":0,"channel":10}}}})");
  // A default profile writes every key, with instruments as null.
  Profile empty;
  EXPECT_EQ(*json::Write(ToJSON(empty)),
            R"({"name":"","vendor":"","description":"","instruments":null})");

  Record back;
  // Writing, parsing and decoding must give back an equal record, null lists included.
  ASSERT_THAT(json::Decode(*json::Parse(*json::Write(ToJSON(r))), &back), IsOk());
  EXPECT_EQ(back, r);
  // Lists of records go through json::fields::ToValue, not a ToJSON overload.
  EXPECT_EQ(*json::Write(json::fields::ToValue(
                std::vector<ValidationError>{{"$.name", "Value is required."}})),
            R"([{"path":"$.name","message":"Value is required."}])");
}

TEST(OutputProfiles, ProfileID) {
  // An empty error means the ID must be accepted.
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"Factory_GM-2", ""},
      {std::string(128, 'a'), ""},
      {"", "profileId must contain 1 to 128 characters"},
      {".", "profileId must contain 1 to 128 characters"},
      {"..", "profileId must contain 1 to 128 characters"},
      {std::string(129, 'a'), "profileId must contain 1 to 128 characters"},
      {"gm.v2", "profileId may contain only letters, numbers, underscore, and hyphen"},
      {"caf\xc3\xa9", "profileId may contain only letters, numbers, underscore, and hyphen"},
      {"../x", "profileId may contain only letters, numbers, underscore, and hyphen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Accepted IDs expect Ok; the others expect the exact message.
    if (c.error.empty()) {
      EXPECT_THAT(ValidateProfileID(c.id), IsOk());
    } else {
      EXPECT_THAT(ValidateProfileID(c.id), HasErrorText(c.error));
    }
  }
}

TEST(OutputProfiles, Revision) {
  // 64 upper-case hex digits pass.
  EXPECT_THAT(ValidateRevision(std::string(64, 'F')), IsOk());
  // 22 mixed-case hex digits plus 42 zeros make exactly 64.
  EXPECT_THAT(ValidateRevision("0123456789abcdefABCDEF" + std::string(42, '0')), IsOk());
  // Too short, too long, one non-hex digit at the right length, and empty all fail with the same
  // message.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ValidateRevision(bad), HasErrorText("expectedRevision must be a SHA-256 revision"));
  }
}

}  // namespace
}  // namespace tervak::outputprofiles
