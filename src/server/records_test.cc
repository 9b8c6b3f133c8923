/*
 * Checks that the server's output records write exactly the expected JSON text, including which
 * empty members each record leaves out and which it keeps. Each record is built by hand, turned to
 * JSON with its ToJSON overload and written to text by W. The expected strings fix member order
 * and number formatting, such as 2 written without a fraction. A second test shows that converting
 * a moved-from record reuses its documents rather than copying them. A third decodes a staged pair
 * leniently, checks that it writes the canonical form, and checks that this form decodes strictly
 * back to the same text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/pair_tools.h"
#include "server/pairing_warning.h"
#include "server/profile_tools.h"
#include "server/project_tools.h"
#include "server/snapshot_cache.h"
#include "server/summary.h"
#include "server/transactions.h"

namespace tervak::server {
namespace {

using base::testing::IsOk;

// A failed write comes back as "ERROR " and the error text, so the string comparison fails with
// the reason shown instead of aborting the test.
std::string W(const json::Value& v) {
  base::Result<std::string> text = json::Write(v);
  return text.ok() ? *text : "ERROR " + text.error().text();
}

// Unparsable text gives a default json::Value, so a mistyped literal shows up as a mismatch in the
// written output.
json::Value Doc(std::string_view text) {
  base::Result<json::Value> v = json::Parse(text);
  return v.ok() ? std::move(v).value() : json::Value();
}

// Sets every presence member, so the profiles row checks each of them and their order.
bridge::Presence Instance() {
  bridge::Presence p;
  p.format = "tervak-plugin-presence";
  p.version = 1;
  p.instance_id = "pv-1";
  p.product = "Pulvo";
  p.plugin_version = "1.0";
  p.display_name = "Pulvo";
  p.active_section_name = "A";
  p.section_count = 2;
  p.writable = true;
  p.revision = 3;
  p.updated_at_ms = 10;
  p.lease_until_ms = 20;
  return p;
}

// Sets every optional member, so the full-status row checks that each one is written when present;
// the bare row checks that the same members are left out when unset.
PluginTransactionStatus FullStatus() {
  PluginTransactionStatus s;
  s.instance_id = "c-1";
  s.product = "Cordane";
  s.phase = "prepared";
  s.transaction_id = "t";
  s.change_id = "ch";
  s.lease_until_ms = 99;
  s.current_revision = 4;
  s.current_content_revision = "r4";
  // Given with "b" before "a"; the expected text writes "a" first.
  s.current_json = Doc(R"({"b":1,"a":2})");
  s.next_revision = 5;
  s.next_content_revision = "r5";
  s.next_summary = DocumentSummary{};
  s.next_summary->encoded = R"({"sections":[]})";
  s.last_recovery_transaction_id = "old";
  s.last_recovery_error = "e <1>";
  return s;
}

// The output records' JSON, byte for byte, with the members each leaves out when empty.
TEST(OutputRecordsTest, WriteTheirMembersInOrder) {
  OperationTimings timings{1.5, 0.25, 2, 2.125, 3, 1};
  // The second instance ID is empty and is left out of "instanceIds", but the second document
  // parses to null and is still written as null.
  PluginPairJSONOutput pair{timings, {"c-1", ""}, {7, 8}, {"rc", "rp"}, {Doc("[1]"), Doc("null")}};
  // A default-built profile record writes all its members with empty values and
  // "instruments":null, unlike the members omitted elsewhere.
  PulvoOutputProfilesOutput profiles{Instance(), "gm", {outputprofiles::Record{}}};
  PulvoOutputProfileValidationOutput invalid{"pv-1", false, {{"$.name", "Value is required."}}};
  // The empty sixth member does not appear in the expected JSON, and the section's std::nullopt
  // name is omitted while both bar counts are kept.
  PairingWarning warning{"outOfStep",
                         "m",
                         "Pulvo",
                         "pv-1",
                         6,
                         {},
                         {{"sections", "differ"}},
                         {{0, "Verse", std::nullopt, 1.5, 2}}};
  // The sequence entry {"P",4,0,{}} writes only its name and length: the zero and the empty member
  // are dropped.
  SectionSummary section{"A", 2, 4, 2.5, 10, {{"b", 1}, {"a", 2}}, {{"P", 4, 0, {}}}};
  struct Row {
    const char* name;
    json::Value value;
    std::string want;
  } rows[] = {
      {"timings", ToJSON(timings),
       R"({"totalMs":1.5,"validationMs":0.25,"bridgeRoundTripMs":2,)"
       R"("bridgeRoundTripSumMs":2.125,"bridgeRequests":3,"snapshotCacheHits":1})"},
      {"a full transaction status", ToJSON(FullStatus()),
       R"({"instanceId":"c-1","product":"Cordane","phase":"prepared","transactionId":"t",)"
       R"("changeId":"ch","leaseUntilMs":99,"currentRevision":4,"currentContentRevision":"r4",)"
       R"("currentJson":{"a":2,"b":1},"nextRevision":5,"nextContentRevision":"r5",)"
       R"("nextSummary":{"sections":[]},"lastRecoveryTransactionId":"old",)"
       R"("lastRecoveryError":"e \u003c1\u003e"})"},
      {"a bare transaction status", ToJSON(PluginTransactionStatus{}),
       R"({"instanceId":"","product":"","phase":"","currentRevision":0,)"
       R"("currentContentRevision":""})"},
      {"an abort",
       ToJSON(AbortTransactionOutput{"t", {{"c-1", false, "E", "m"}, {"p-1", true, "", ""}}}),
       R"({"transactionId":"t","instances":[{"instanceId":"c-1","aborted":false,)"
       R"("errorCode":"E","errorMessage":"m"},{"instanceId":"p-1","aborted":true}]})"},
      {"a pair", ToJSON(std::move(pair)),
       R"({"timings":{"totalMs":1.5,"validationMs":0.25,"bridgeRoundTripMs":2,)"
       R"("bridgeRoundTripSumMs":2.125,"bridgeRequests":3,"snapshotCacheHits":1},)"
       R"("instanceIds":{"cordane":"c-1"},"revisions":{"cordane":7,"pulvo":8},)"
       R"("contentRevisions":{"cordane":"rc","pulvo":"rp"},"pair":{"cordane":[1],"pulvo":null}})"},
      {"profiles", ToJSON(profiles),
       R"({"instance":{"format":"tervak-plugin-presence","version":1,"instanceId":"pv-1",)"
       R"("product":"Pulvo","pluginVersion":"1.0","displayName":"Pulvo",)"
       R"("activeSectionName":"A","sectionCount":2,"writable":true,"revision":3,)"
       R"("updatedAtMs":10,"leaseUntilMs":20},"activeProfileId":"gm","profiles":[)"
       R"({"profileId":"","revision":"","isFactory":false,"isActive":false,"profile":)"
       R"({"name":"","vendor":"","description":"","instruments":null}}]})"},
      {"a profile validation", ToJSON(invalid),
       R"({"instanceId":"pv-1","valid":false,"errors":[{"path":"$.name",)"
       R"("message":"Value is required."}]})"},
      {"a pairing warning", ToJSON(warning),
       R"({"status":"outOfStep","message":"m","pairedProduct":"Pulvo","pairedInstanceId":"pv-1",)"
       R"("pairedRevision":6,"issues":[{"path":"sections","message":"differ"}],)"
       R"("sections":[{"index":0,"cordaneName":"Verse","cordaneBars":1.5,"pulvoBars":2}]})"},
      {"a section summary", ToJSON(section),
       R"({"name":"A","repeatCount":2,"chords":4,"bars":2.5,"beats":10,"counts":{"a":2,"b":1},)"
       R"("sequence":[{"name":"P","lengthBeats":4}]})"},
      {"a deleted project", ToJSON(DeleteProjectOutput{"id", true}),
       R"({"projectId":"id","deleted":true})"},
  };
  // SCOPED_TRACE attaches the row name to any failure, so a mismatch says which record broke.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(W(row.value), row.want);
  }
}

// An output given up has its documents moved into its JSON, not copied.
TEST(OutputRecordsTest, AnOutputGivenUpGivesItsDocuments) {
  PluginTransactionStatus s = FullStatus();
  // The address of the first member's value is taken before the move. If the conversion copied the
  // document, the written member would sit at a different address.
  const json::Value* inner = &s.current_json->members()[0].value;
  // Uses the rvalue ToJSON overload, the one handlers use when they give up their output.
  json::Value v = ToJSON(std::move(s));
  const json::Value* written = v.Find("currentJson");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(&written->members()[0].value, inner);
}

// A staged pair reads back as what it writes.
TEST(OutputRecordsTest, APairReadsBackAsItWrites) {
  const std::string text = R"({"cordane":{"sections":[]},"pulvo":[1,"x"]})";
  JSONPairValue pair;
  // With strict off, keys that differ from the member names only in letter case still fill the
  // pair, and the unknown "other" member is ignored.
  ASSERT_THAT(json::Decode(Doc(R"({"Cordane":{"sections":[]},"PULVO":[1,"x"],"other":1})"), &pair,
                           json::DecodeOptions{.strict = false}),
              IsOk());
  // Writes the canonical lowercase keys in fixed order, whatever the input's spelling and order.
  EXPECT_EQ(W(ToJSON(pair)), text);
  JSONPairValue back;
  // Strict decoding accepts the canonical text, so the written form reads back unchanged.
  ASSERT_THAT(json::Decode(Doc(text), &back), IsOk());
  EXPECT_EQ(W(ToJSON(std::move(back))), text);
}

}  // namespace
}  // namespace tervak::server
