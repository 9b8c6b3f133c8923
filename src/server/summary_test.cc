/*
 * Tests the document summary along each way it is made: SummarizeDocument over a parsed tree,
 * SummarizeMutation swapping a mutation's JSON for its summary, SummarizeDocumentText reading raw
 * text directly, and SummaryInAdvance handing the work to an executor task or doing it in the
 * caller. The Summary and TreeSummary helpers write each result as JSON, so every row compares
 * plain strings. Rows for the direct text reading either match the tree reading exactly or must be
 * declined, both with and without the text marked as already valid.
 */
#include "server/summary.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/executor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/codec.h"
#include "server/instances.h"

namespace tervak::server {
namespace {

std::string Summary(std::string_view document) {
  std::optional<DocumentSummary> s = SummarizeDocument(*json::Parse(document));
  if (!s) return "<none>";
  return *json::Write(ToJSON(*s));
}

// Worked numbers from the rows: patterns repeated 3 and 3 in a section repeated 2 give bars
// (3+3)*2 = 12, even for a pattern whose instruments are null; patterns of 4 beats repeated 3 and
// 3 give beats (12+12)*2 = 48; the progression " C  G:2 Am F " gives 4 chords and 5 bars, because
// G:2 counts two, and the section's repeat of 3 is not applied to it.
TEST(SummarizeDocumentTest, DigestsSectionsAndPatterns) {
  struct Row {
    const char* name;
    std::string document;
    std::string want;
  };
  // In the last row, a pattern repeatCount of 2.7 is reported as 2 while its section's bars stay
  // 2.7. A section repeated -2 keeps that count but gets bars 1, not -2. A non-object section, a
  // numeric name and a string repeatCount all fall back to defaults, and "not a chord" counts as 3
  // chords.
  const Row rows[] = {
      {"not an object", "[1]", "<none>"},
      {"no sections", R"({"name":"x"})", R"({"sections":[]})"},
      {"sections not an array", R"({"sections":{"a":1}})", R"({"sections":[]})"},
      {"played patterns count bars times the section's repeats",
       R"({"sections":[{"name":"A","repeatCount":2,"sequence":[
           {"name":"p","repeatCount":3,"instruments":{"BD":"x"}},
           {"repeatCount":3,"instruments":null}]}]})",
       R"({"sections":[{"name":"A","repeatCount":2,"bars":12,)"
       R"("sequence":[{"name":"p","repeatCount":3,"counts":{"instruments":1}},)"
       R"({"name":"","repeatCount":3}]}]})"},
      {"pattern beats without instruments",
       R"({"sections":[{"name":"A","repeatCount":2,"sequence":[
           {"repeatCount":3,"lengthBeats":4},{"repeatCount":3,"lengthBeats":4}]}]})",
       R"({"sections":[{"name":"A","repeatCount":2,"beats":48,)"
       R"("sequence":[{"name":"","lengthBeats":4,"repeatCount":3},)"
       R"({"name":"","lengthBeats":4,"repeatCount":3}]}]})"},
      {"progression chords and bars, never multiplied; counts skip sequence and scale",
       R"({"sections":[{"name":"V","repeatCount":3,"progression":" C  G:2 Am F ",
           "scale":{"root":"C"},"arrangement":{"a":1,"b":2},"tags":[1,2,3],"sequence":[]}]})",
       R"({"sections":[{"name":"V","repeatCount":3,"chords":4,"bars":5,)"
       R"("counts":{"arrangement":2,"tags":3}}]})"},
      {"repeat counts: zero gives no member and the multiplier 1, fractions truncate",
       R"({"sections":[{"repeatCount":0,"sequence":[{"repeatCount":2.7,"instruments":{}}]},
           {"repeatCount":-2,"sequence":[{"instruments":{}}]},"text",
           {"name":5,"repeatCount":"2","progression":"not a chord"}]})",
       R"({"sections":[{"name":"","bars":2.7,"sequence":[{"name":"","repeatCount":2,)"
       R"("counts":{"instruments":0}}]},{"name":"","repeatCount":-2,"bars":1,)"
       R"("sequence":[{"name":"","counts":{"instruments":0}}]},{"name":""},)"
       R"({"name":"","chords":3}]})"},
  };
  // SCOPED_TRACE attaches the row's name to any failure inside the loop, so a failing row can be
  // found among the others.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Summary(row.document), row.want);
  }
}

// One document goes through both modes. Without verbose, the JSON is dropped and a summary takes
// its place. With verbose, the JSON stays and no summary is made. A mutation that carries no JSON
// gets no summary.
TEST(SummarizeMutationTest, ReplacesTheDocumentUnlessVerbose) {
  const char* kArvelo =
      R"({"pitchSource":"chordInput","sections":[{"name":"S","sequence":[{"name":"P",)"
      R"("pedal":[{"id":"p1","startBeat":0,"durationBeats":4,"value":127}]}]}]})";
  MutationOutput quiet;
  quiet.json = *json::Parse(kArvelo);
  SummarizeMutation(quiet, false);
  EXPECT_FALSE(quiet.json.has_value());
  ASSERT_TRUE(quiet.summary.has_value());
  EXPECT_EQ(quiet.summary->sections.at(0).name, "S");

  MutationOutput verbose;
  verbose.json = *json::Parse(kArvelo);
  SummarizeMutation(verbose, true);
  EXPECT_FALSE(verbose.summary.has_value());
  ASSERT_TRUE(verbose.json.has_value());
  // Events come back compact.
  const json::Value& pedal =
      *verbose.json->Find("sections")->items()[0].Find("sequence")->items()[0].Find("pedal");
  // The single pedal event was given as an object and must come back as an array; the streamed
  // message shows the written member when it does not.
  ASSERT_EQ(pedal.items().size(), 1u);
  EXPECT_TRUE(pedal.items()[0].is_array()) << *json::Write(pedal);

  MutationOutput nothing;
  SummarizeMutation(nothing, false);
  EXPECT_FALSE(nothing.summary.has_value());
}

// The summary the tree reading gives: what a write's result held before
// the text was read directly ("error" when the tree reading fails).
std::string TreeSummary(std::string_view text) {
  // Failure of this decode is reported as "error", which none of the rows read directly is
  // expected to produce.
  base::Result<json::Value> outline = projects::DecodeJSONObjectShallow(text, 6);
  if (!outline.ok()) return "error";
  std::optional<DocumentSummary> s = SummarizeDocument(*outline);
  return s ? *json::Write(ToJSON(*s)) : "<none>";
}

// A row marked false must get no summary from the direct reading, even when its text is valid
// JSON. Examples are exponents, numbers too long or out of range, escaped or non-ASCII names and
// escaped keys; these are left to the tree reading.
TEST(SummarizeDocumentTextTest, MatchesTheTreeOrLeavesTheTextToIt) {
  struct Row {
    const char* name;
    std::string text;
    bool read;  // whether the text is read directly
  };
  // Builds 3 sections repeated 2, each with 4 patterns repeated 1 to 4, whose instrument strings
  // hold brackets and whose probabilities hold arrays.
  std::string pulvo = R"({"activeSectionIndex":0,"sections":[)";
  for (int s = 0; s < 3; ++s) {
    if (s > 0) pulvo += ',';
    pulvo += R"({"repeatCount":2,"name":"S )" + std::to_string(s) + R"(","speed":2,"sequence":[)";
    for (int p = 0; p < 4; ++p) {
      if (p > 0) pulvo += ',';
      pulvo += R"({"repeatCount":)" + std::to_string(p + 1) +
               R"(,"name":"P","instruments":)"
               R"({"BD":"[xx]x..............","SN":"x"},"probabilities":{"BD":[0,5,100]}})";
    }
    pulvo += "]}";
  }
  pulvo += "]}";
  const Row rows[] = {
      {"a Pulvo document", pulvo, true},
      {"no sections", R"({"name":"x","other":[1,{"a":[true,false,null]}]})", true},
      {"sections not an array", R"({"sections":{"a":1}})", true},
      {"the last of duplicate keys wins",
       R"({"sections":[{"name":"A"}],"sections":[{"name":"B","name":"C",)"
       R"("tags":[1],"tags":{"x":1,"y":2,"x":3},"sequence":[{"instruments":{}},)"
       R"({"instruments":null,"instruments":[1,2]}]}]})",
       true},
      {"counted containers of every kind, skipped scalars of every kind",
       R"( { "sections" : [ {"name":"V","repeatCount":3,"progression":" C  G:2 Am F ",)"
       R"("scale":{"root":"C"},"arrangement":{"a":1,"b":[[],{}]},"tags":[1,-2.5,"\u00e9\n"],)"
       R"("speed":-0.0,"on":true,"off":false,"none":null,"sequence":[)"
       R"({"lengthBeats":4.50,"repeatCount":2.7,"notes":[{"a":{"b":[0]}},{}],"x":"\"é"},)"
       R"(7,"text",[],null]},1,"s",null] } )",
       true},
      {"brackets, commas and escapes inside counted strings",
       R"({"sections":[{"a":["],[\"{",",,",{"k":"}"}],"o":{"x":"\\\"}","y":[",",{}],)"
       R"("z":true,"w":false},"sequence":[{"e":[10,-1.5,true,false,null,"e"],"f":{}}]}]})",
       true},
      {"fractions and signs in the numbers read",
       R"({"sections":[{"repeatCount":-0,"sequence":[{"repeatCount":0.1,"lengthBeats":-3}]},)"
       R"({"repeatCount":"2","sequence":[{"repeatCount":true,"lengthBeats":null}]}]})",
       true},
      {"repeat count with an exponent", R"({"sections":[{"repeatCount":2e0}]})", false},
      {"exponent in a skipped member", R"({"x":[1E5],"sections":[]})", false},
      {"a number out of the double range", R"({"sections":[{"tags":[1e999]}]})", false},
      {"a long number", R"({"sections":[{"speed":)" + std::string(400, '9') + "}]}", false},
      {"an escaped name", R"({"sections":[{"name":"\u0041"}]})", false},
      {"a non-ASCII name", R"({"sections":[{"name":"é"}]})", false},
      {"an escaped key", R"({"sect\u0069ons":[{"name":"A"}]})", false},
      {"escaped keys of a counted object", R"({"sections":[{"t":{"a":1,"\u0061":2}}]})", false},
      {"invalid UTF-8 keys of a counted object", "{\"sections\":[{\"t\":{\"\xff\":1,\"\xfe\":2}}]}",
       false},
      {"not an object", "[1]", false},
      {"trailing data", R"({"sections":[]} {})", false},
      {"unbalanced", R"({"sections":[{"name":"A"})", false},
      {"missing colon", R"({"sections" [] })", false},
      {"trailing comma", R"({"sections":[1,]})", false},
      {"leading zero", R"({"sections":[{"repeatCount":01}]})", false},
      {"bare fraction", R"({"sections":[{"speed":1.}]})", false},
      {"bad escape", R"({"sections":[],"x":"\q"})", false},
      {"control character in a string", std::string("{\"x\":\"a\tb\"}"), false},
      {"bad literal", R"({"sections":[tru]})", false},
      {"deep nesting", R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<DocumentSummary> direct = SummarizeDocumentText(row.text);
    // The direct reading must decline exactly the rows marked false; when it does read, its
    // summary must be byte-for-byte the tree's.
    ASSERT_EQ(direct.has_value(), row.read);
    if (direct) {
      EXPECT_EQ(*json::Write(ToJSON(*direct)), TreeSummary(row.text));
    }
    // Known to be valid, what is only counted is not checked again: the
    // same summary, or the tree's way for the same reasons.
    if (json::IsValid(row.text)) {
      std::optional<DocumentSummary> trusted = SummarizeDocumentText(row.text, true);
      ASSERT_EQ(trusted.has_value(), row.read);
      if (trusted) {
        EXPECT_EQ(*json::Write(ToJSON(*trusted)), TreeSummary(row.text));
      }
    }
  }
}

// Counted containers long enough to be looked at in blocks, with what ends
// or stops a block at every offset around a block's edge: strings that
// run past it, escapes, brackets and commas inside strings, keys of a
// counted object, digit runs and exponents. Whatever the text's reading
// finds is what the tree's finds, with or without the text known valid.
TEST(SummarizeDocumentTextTest, LongCountedContainersReadAsTheTree) {
  // Each row is one member value; it is wrapped below into a full document and checked in both
  // validity modes.
  struct Row {
    std::string name;
    std::string member;  // a member of a Pattern, after "notes":
    bool read;
  };
  std::vector<Row> rows;
  // 40 note events whose "t" strings hold "],[{" and an escaped quote, so brackets and quotes
  // inside strings repeat throughout the container.
  std::string notes = "[";
  for (int i = 0; i < 40; ++i) {
    notes += (i > 0 ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) +
             R"(","t":"],[{\"x","startBeat":)" + std::to_string(i) + R"(.25,"on":true})";
  }
  notes += "]";
  rows.push_back({"events", notes, true});
  // Each pad length shifts everything after the padding string by one more byte, so each construct
  // lands at each of 70 consecutive offsets.
  for (size_t pad = 0; pad < 70; ++pad) {
    const std::string p(pad, 'x');
    const std::string at = " at " + std::to_string(pad);
    rows.push_back({"a string past the block" + at,
                    "[\"" + p + "\",\"" + std::string(90, 'y') + "\",[1,2]]", true});
    rows.push_back(
        {"escapes" + at, "[\"" + p + R"(\"\\\"\\",{"a":"\\"},"],",)" + notes + "]", true});
    rows.push_back({"keys" + at,
                    R"({"a":")" + p + R"(","b":[1,{"c":2}],"a":)" + notes + R"(,"d":"]"})", true});
    // A single exponent anywhere, even deep inside an otherwise readable container, makes the
    // direct reading decline.
    rows.push_back({"an exponent" + at, "[\"" + p + "\"," + notes + ",[1.5e3]]", false});
    // The exponent's e the first byte of a block, after a digit ending the
    // one before.
    rows.push_back({"an exponent after digits" + at,
                    "[\"" + p + "\"," + std::string(pad < 61 ? 60 - pad : 0, '9') + "0e5,\"" +
                        std::string(70, 'z') + "\"]",
                    false});
    // The e's in true and false are literal letters, not exponents, so this row must still be
    // read.
    rows.push_back({"a literal's e" + at, "[\"" + p + "\",true,false," + notes + "]", true});
    // The 300 and 301 digit rows put the direct reading's number cutoff between 300 and 301
    // characters.
    rows.push_back(
        {"300 digits" + at, "[\"" + p + "\",9" + std::string(299, '0') + "," + notes + "]", true});
    rows.push_back(
        {"301 digits" + at, "[\"" + p + "\",9" + std::string(300, '0') + "," + notes + "]", false});
    // 150 digits, a dot and 149 digits also total 300 characters, and this row is read.
    rows.push_back({"300 digits and a fraction" + at,
                    "[\"" + p + "\"," + std::string(150, '7') + "." + std::string(149, '7') + "]",
                    true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The member sits inside a pattern and is followed by lengthBeats and a section's tags, so
    // what comes after the long container is still read correctly.
    const std::string text = R"({"sections":[{"name":"S","sequence":[{"name":"P","notes":)" +
                             row.member + R"(,"lengthBeats":4}],"tags":[1,2]}]})";
    // Asserts the built text is valid, so the known-valid pass below runs on every row.
    ASSERT_TRUE(json::IsValid(text));
    const std::string want = TreeSummary(text);
    for (bool known_valid : {false, true}) {
      SCOPED_TRACE(known_valid);
      std::optional<DocumentSummary> got = SummarizeDocumentText(text, known_valid);
      ASSERT_EQ(got.has_value(), row.read);
      if (got) {
        EXPECT_EQ(*json::Write(ToJSON(*got)), want);
      }
    }
  }
}

// The summary made in advance is SummarizeDocumentText's, whether a task
// of the executor made it, the caller took the work back from a task that
// had not started, or there was no executor; the spent value goes on every
// path (the sanitizers check that it is freed once).
TEST(SummaryInAdvanceTest, GivesTheTextsSummaryWhoeverMakesIt) {
  const std::string text =
      R"({"sections":[{"name":"A","sequence":[{"name":"P","instruments":{"BD":"x"}}]},)"
      R"({"name":"B","tags":[1,2]}]})";
  // The expected summary comes from the direct reading itself, so each path below must equal
  // SummarizeDocumentText exactly.
  const std::string want = *json::Write(ToJSON(*SummarizeDocumentText(text, true)));
  // Each call parses a fresh value to hand over, because each SummaryInAdvance takes its own.
  auto spent = [&] { return *json::Parse(text); };

  base::Executor executor(1);
  {
    // With a free slot, the executor's task may make the summary before Take is called.
    SummaryInAdvance advance(text, &executor, spent());
    EXPECT_EQ(advance.text(), text);
    std::optional<DocumentSummary> got = advance.Take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*json::Write(ToJSON(*got)), want);
  }
  {
    // With no executor, Take has to make the summary in the caller.
    SummaryInAdvance advance(text, nullptr, spent());
    std::optional<DocumentSummary> got = advance.Take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*json::Write(ToJSON(*got)), want);
  }
  {
    // The executor's one slot is taken: the caller does not wait for it.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // This task holds the executor's single slot until open is set, so the summary tasks queued
    // after it cannot start.
    ASSERT_TRUE(executor
                    .Submit([&] {
                      std::unique_lock<std::mutex> lock(mu);
                      cv.wait(lock, [&] { return open; });
                    })
                    .ok());
    std::optional<DocumentSummary> got;
    {
      SummaryInAdvance advance(text, &executor, spent());
      // Take returns without waiting for the blocked slot, so the caller must have made the
      // summary itself.
      got = advance.Take();
    }
    {
      // Gone before its task could start: the task must not read the text.
      std::string gone = text;  // NOLINT(performance-unnecessary-copy-initialization)
      // The text is destroyed at the end of this block while its task is still queued behind the
      // blocker.
      SummaryInAdvance advance(gone, &executor, spent());
    }
    {
      // Sets open under the mutex before notifying, so the blocking task's wait sees it and
      // returns, and Shutdown can then finish.
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
    executor.Shutdown();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*json::Write(ToJSON(*got)), want);
  }
  // Not a JSON object: no summary, as from the text itself.
  SummaryInAdvance none("[1]", nullptr);
  EXPECT_FALSE(none.Take().has_value());
}

}  // namespace
}  // namespace tervak::server
