/*
 * Checks that each record's JSON form reads back to the same record. WrittenAndReadBack writes the
 * record, parses it, decodes it strictly into a fresh record and writes that again. It returns the
 * text, or an ERROR or CHANGED marker, so any mismatch shows up in the expectation itself.
 * FullReport fills every Report member, so the first case has each omitted-when-empty key present.
 * The nested-result and uninstall cases cover those keys left out and lists written as [].
 */
#include "clientsetup/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/matchers.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tervak::clientsetup {
namespace {

using base::testing::IsOk;

// The record's JSON text, then that text read back strictly into a fresh record and written
// again: the same bytes both times.
template <class Record>
std::string WrittenAndReadBack(const Record& record) {
  base::Result<std::string> text = json::Write(ToJSON(record));
  if (!text.ok()) return "ERROR " + text.error().text();
  base::Result<json::Value> tree = json::Parse(*text);
  if (!tree.ok()) return "ERROR " + tree.error().text();
  // The record starts default-constructed, so a member the text leaves out keeps its default and
  // the second write drops it again.
  Record back;
  if (base::Status st = json::Decode(*tree, &back); !st.ok()) return "ERROR " + st.error().text();
  base::Result<std::string> again = json::Write(ToJSON(back));
  if (!again.ok()) return "ERROR " + again.error().text();
  // Comparing the second text with the first catches a member that decodes to a different value,
  // or a key the writer emits that the decoder ignores.
  if (*again != *text) return "CHANGED " + *again;
  return *text;
}

Report FullReport() {
  Report r;
  r.id = "cursor";
  r.name = "Cursor";
  r.setup = "guided";
  r.detected = true;
  r.status = "configured";
  r.message = "m";
  r.restart = "Restart.";
  r.configuration = ServerConfiguration{"/x", {"serve", "--a"}};
  r.package_state = "p";
  r.skill_state = "s";
  r.mcp_state = "m";
  r.migration_state = "g";
  r.connection_state = "connected";
  r.last_verified_at =
      base::TimePoint(std::chrono::seconds(1704164645) + std::chrono::milliseconds(250));
  // AddAction sets requires_user_action, which is why the expected JSON has
  // "requiresUserAction":true although the test never assigns it. The empty ui means no uiAction
  // key is written.
  r.AddAction({"c", "do it", "cursor", "cursor", "tervak-mcp clients add cursor", ""});
  return r;
}

TEST(RecordsRoundTripTest, ReadsBackWhatItWrites) {
  const Report full = FullReport();
  EXPECT_EQ(WrittenAndReadBack(full),
            R"({"id":"cursor","name":"Cursor","setup":"guided","detected":true,)"
            R"("status":"configured","message":"m","restart":"Restart.",)"
            R"("configuration":{"command":"/x","args":["serve","--a"]},"packageState":"p",)"
            R"("skillState":"s","mcpState":"m","migrationState":"g","requiresUserAction":true,)"
            R"("connectionState":"connected","lastVerifiedAt":"2024-01-02T03:04:05.25Z",)"
            R"("userActions":[{"code":"c","message":"do it","host":"cursor","target":"cursor",)"
            R"("command":"tervak-mcp clients add cursor"}]})");
  // Equal text does not prove equal records, so the decoded Report is also compared member by
  // member, including the time point's 250 milliseconds.
  Report back;
  ASSERT_THAT(json::Decode(*json::Parse(*json::Write(ToJSON(full))), &back), IsOk());
  EXPECT_EQ(back, full);

  // Here the empty command is left out, and the set ui field is written under the key uiAction.
  EXPECT_EQ(WrittenAndReadBack(UserAction{"c", "m", "h", "t", "", "open"}),
            R"({"code":"c","message":"m","host":"h","target":"t","uiAction":"open"})");

  OperationResult op;
  op.id = "codex";
  op.action = "removed";
  op.report = full;
  // With both cleared, the nested report drops lastVerifiedAt and userActions. requiresUserAction
  // stays true, because clearing the list does not reset the flag.
  op.report->user_actions.clear();
  op.report->last_verified_at.reset();
  op.preserved_files = {"/a", "/b"};
  UninstallResult result;
  result.blockers = {{"ownership", "owned elsewhere"}};
  result.operations = {op};
  EXPECT_EQ(
      WrittenAndReadBack(result),
      R"({"canRemoveRuntime":false,"blockers":[{"id":"ownership","message":"owned elsewhere"}],)"
      R"("operations":[{"id":"codex","name":"","action":"removed","message":"",)"
      R"("report":{"id":"cursor","name":"Cursor","setup":"guided","detected":true,)"
      R"("status":"configured","message":"m","restart":"Restart.",)"
      R"("configuration":{"command":"/x","args":["serve","--a"]},"packageState":"p",)"
      R"("skillState":"s","mcpState":"m","migrationState":"g","requiresUserAction":true,)"
      R"("connectionState":"connected"},"preservedFiles":["/a","/b"]}]})");
  // Empty blockers and operations are still written as [], unlike the members that are omitted
  // when empty.
  UninstallResult removable;
  removable.can_remove_runtime = true;
  EXPECT_EQ(WrittenAndReadBack(removable),
            R"({"canRemoveRuntime":true,"blockers":[],"operations":[]})");
}

}  // namespace
}  // namespace tervak::clientsetup
