/*
 * Exercises the base library through tables of named rows. It covers the text, wrapping, joining,
 * codes, tags, errno and attachments of Error, and the pointer-sized Status and Result with their
 * propagation macros. It also covers quoting, Unicode-aware trimming, splitting and case folding,
 * RFC 3339 and duration formatting within the 64-bit nanosecond span, digests, random UUIDs, and
 * Context cancellation, deadlines and values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "base/time.h"

namespace tervak::base {
namespace {

using testing::HasErrorText;
using testing::IsOk;

TEST(ErrorTest, WrapJoinAndTags) {
  // The tag is an identity kept apart from the text, and Is finds it through any number of wraps.
  Error inner = Error::Tagged("eof", "EOF");
  Error outer = Error::Wrap("read request", Error::Wrap("decode", inner));
  EXPECT_EQ(outer.text(), "read request: decode: EOF");
  EXPECT_TRUE(outer.Is("eof"));
  EXPECT_FALSE(outer.Is("other"));
  // An empty tag never matches, not even on an untagged error.
  EXPECT_FALSE(Error("plain").Is(""));

  Error coded = Error::Coded("TIMEOUT", "no answer");
  // Code and FindCoded see through the wrap to the coded cause.
  Error wrapped = Error::Wrap("get", coded);
  ASSERT_NE(wrapped.FindCoded(), nullptr);
  EXPECT_EQ(wrapped.Code(), "TIMEOUT");

  // Join puts each error on its own line and keeps each error's own text.
  EXPECT_EQ(Error::Join({Error("a"), Error("b: c")}).text(), "a\nb: c");
}

// Builds candidates whose attachment holds one id and whose text is printed after "; candidates=".
Candidates Listed(std::string text) {
  return Candidates{Attachment::Of(std::vector<std::string>{"c1"}), std::move(text)};
}

TEST(ErrorTest, Texts) {
  // Each row pairs a built error with its full text. A wrap adds "prefix: ", a code comes before
  // its message, candidates come last, and a join separates its members with newlines.
  struct Row {
    std::string name;
    Error error;
    std::string want;
  } rows[] = {
      {"plain", Error("open x: no such file or directory"), "open x: no such file or directory"},
      {"empty", Error(""), ""},
      {"wrapped twice", Error::Wrap("read", Error::Wrap("decode", Error("bad"))),
       "read: decode: bad"},
      {"wrap of empty cause text", Error::Wrap("read", Error("")), "read: "},
      {"coded alone", Error::Coded("BRIDGE_TIMEOUT", ""), "BRIDGE_TIMEOUT"},
      {"coded with message", Error::Coded("INVALID_PATCH", "path \"/a\" does not exist"),
       "INVALID_PATCH: path \"/a\" does not exist"},
      {"coded with candidates", Error::Coded("PICK", "pick one", Listed(R"([{"id":"c1"}])")),
       R"(PICK: pick one; candidates=[{"id":"c1"}])"},
      {"candidates without message", Error::Coded("PICK", "", Listed("[]")),
       "PICK: ; candidates=[]"},
      {"wrapped coded", Error::Wrap("set c1", Error::Coded("REVISION_CONFLICT", "stale")),
       "set c1: REVISION_CONFLICT: stale"},
      {"tagged", Error::Tagged("t", "EOF"), "EOF"},
      {"system", Error::System("open x: permission denied", 13), "open x: permission denied"},
      {"joined", Error::Join({Error::Coded("A", "x"), Error::Wrap("b", Error("c")), Error("d")}),
       "A: x\nb: c\nd"},
      {"joined one", Error::Join({Error::Coded("A", "x")}), "A: x"},
      {"joined none", Error::Join({}), ""},
      {"wrapped join", Error::Wrap("pair", Error::Join({Error("a"), Error("b")})), "pair: a\nb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.text(), row.want);
  }
}

TEST(ErrorTest, FirstIdentityThroughWrapsAndJoins) {
  const Error coded = Error::Coded("REVISION_CONFLICT", "stale");
  const Error deep = Error::Wrap("a", Error::Wrap("b", Error::Coded("BRIDGE_TIMEOUT", "")));
  // Code and FindCoded return the first coded error found going inward. An outer code wins over an
  // inner one, and in a join only the first member is searched.
  struct Row {
    std::string name;
    Error error;
    std::string code;
    std::string message;  // of the coded error
  } rows[] = {
      {"plain", Error("x"), "", ""},
      {"tagged", Error::Tagged("eof", "EOF"), "", ""},
      {"system", Error::System("open x: denied", 13), "", ""},
      {"coded", coded, "REVISION_CONFLICT", "stale"},
      {"wrapped twice", deep, "BRIDGE_TIMEOUT", ""},
      {"outer code wins", Error::Wrap("x", Error::Coded("OUTER", "o")), "OUTER", "o"},
      {"joined: the first error's code", Error::Join({coded, Error::Coded("OTHER", "")}),
       "REVISION_CONFLICT", "stale"},
      {"joined: through the first error's wraps", Error::Join({deep, coded}), "BRIDGE_TIMEOUT", ""},
      {"joined: a later error's code is not the join's", Error::Join({Error("x"), coded}), "", ""},
      {"wrapped join", Error::Wrap("pair", Error::Join({coded, Error("y")})), "REVISION_CONFLICT",
       "stale"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.Code(), row.code);
    const Error* found = row.error.FindCoded();
    EXPECT_EQ(found != nullptr, !row.code.empty());
    if (found != nullptr) {
      EXPECT_EQ(found->Code(), row.code);
      EXPECT_EQ(found->message(), row.message);
    }
  }

  // Tags follow the same rule: they are found through the first member of a join but not through
  // later ones.
  const Error joined = Error::Join({Error::Wrap("read", EOFError()), Error("later")});
  EXPECT_TRUE(joined.Is(kTagEOF));
  EXPECT_FALSE(Error::Join({Error("first"), EOFError()}).Is(kTagEOF));
  // Errno likewise comes from the first member, through both wraps and joins.
  EXPECT_EQ(Error::Wrap("x", Error::Join({Error::System("open: denied", 13), Error("y")})).Errno(),
            13);
  // A recorded errno of zero is still present, which differs from having no errno at all.
  EXPECT_EQ(Error::Wrap("x", Error::System("close: ok", 0)).Errno(), 0);
  EXPECT_EQ(Error("no errno").Errno(), std::nullopt);
}

TEST(ErrorTest, AttachmentsAreTypedAndShared) {
  struct Info {
    int code;
  };
  // The attachment travels with the tagged error, and Find returns that inner error rather than
  // the wrap.
  const Error tagged = Error::Tagged("rpc", "Method not found", Attachment::Of(Info{-32601}));
  const Error wrapped = Error::Wrap("call", tagged);
  const Error* own = wrapped.Find("rpc");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own->attachment().As<Info>(), nullptr);
  EXPECT_EQ(own->attachment().As<Info>()->code, -32601);
  EXPECT_EQ(own->attachment().As<int>(), nullptr);
  // Two separate wraps yield the same attachment pointer, so the payload is shared rather than
  // copied per error.
  EXPECT_EQ(Error::Wrap("again", tagged).Find("rpc")->attachment().As<Info>(),
            own->attachment().As<Info>());
  EXPECT_TRUE(Error("plain").attachment().empty());
  EXPECT_EQ(Error("plain").Find("rpc"), nullptr);
}

TEST(ErrorTest, CopiesShareAndOutliveTheOriginal) {
  // Resetting the optional destroys the first error. The copy, the assignment and the moves must
  // still hold the whole chain on their own.
  std::optional<Error> original = Error::Wrap("a", Error::Coded("CODE", "m"));
  Error copy = *original;
  Error assigned("x");
  assigned = copy;
  original.reset();
  EXPECT_EQ(copy.text(), "a: CODE: m");
  EXPECT_EQ(assigned.Code(), "CODE");
  Error moved = std::move(copy);
  EXPECT_EQ(moved.text(), "a: CODE: m");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.text(), "a: CODE: m");
}

TEST(StatusTest, CostsOnePointer) {
  // Error and Status each fit in one pointer, and a Result adds at most one pointer to its value.
  EXPECT_EQ(sizeof(Error), sizeof(void*));
  EXPECT_EQ(sizeof(Status), sizeof(void*));
  EXPECT_LE(sizeof(Result<int>), 2 * sizeof(void*));
  EXPECT_LE(sizeof(Result<std::string>), sizeof(std::string) + sizeof(void*));
}

TEST(StatusTest, StaysFailedAfterItsErrorIsTaken) {
  // A Status built from an Error is a failed one.
  Status failed = Error("boom");
  // Moving the error out leaves the status still failed and still readable with the same text.
  Error taken = std::move(failed).error();
  EXPECT_EQ(taken.text(), "boom");
  ASSERT_FALSE(failed.ok());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(failed.error().text(), "boom");
  EXPECT_TRUE(Ok().ok());
  Status copy = failed;
  EXPECT_THAT(copy, HasErrorText("boom"));
}

// Half fails on odd input and puts the number in its text, so the failing step of a chain is
// visible.
Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd " + std::to_string(v));
  return v / 2;
}

// ASSIGN_OR_RETURN binds the value or returns the error at once. Quarter(6) halves to 3 and then
// fails with "odd 3".
Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  // TRY discards the value and only propagates an error, which suits functions that return Status.
  TRY(Half(v));
  return Ok();
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_THAT(Quarter(6), HasErrorText("odd 3"));
  EXPECT_THAT(CheckEven(4), IsOk());
  EXPECT_THAT(CheckEven(5), HasErrorText("odd 5"));
}

TEST(QuoteTest, MatchesGoQuoting) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", "Cord", "\"Cord\""},
      {"escapes", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control", std::string("\x01\x1f", 2), "\"\\x01\\x1f\""},
      {"nul", std::string("\0", 1), "\"\\x00\""},
      {"del", "\x7f", "\"\\x7f\""},
      {"invalid byte", "a\xffz", "\"a\\xffz\""},
      {"truncated sequence", "\xe2\x82", "\"\\xe2\\x82\""},
      {"printable unicode", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"nbsp is not printable", "\xc2\xa0", "\"\\u00a0\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"private use astral", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"emoji", "\xf0\x9f\x8e\xb9", "\"\xf0\x9f\x8e\xb9\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Quote(row.in), row.want);
  }
}

TEST(SpaceTest, TrimAndFields) {
  // Trimming removes multi-byte Unicode space from both ends as well as ASCII space.
  EXPECT_EQ(TrimSpace(" \t\xe3\x80\x80"
                      "Cordane\xc2\xa0\n"),
            "Cordane");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b x"), "\xe2\x80\x8b x");  // U+200B is not space
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xc2\x85 "), "");
  std::vector<std::string_view> want = {"a", "b\xff", "c"};
  // Fields splits on runs of any Unicode space, never yields an empty field, and keeps an invalid
  // byte inside its field.
  EXPECT_EQ(Fields("  a\xe2\x80\x82 b\xff\xe2\x80\xa9\tc "), want);
  EXPECT_TRUE(Fields(" \n ").empty());
  const std::vector<std::string_view> mixed = {"C:2", "Am", "\xc3\xa9", "F"};
  // Vertical tab, form feed and CR LF also separate fields.
  EXPECT_EQ(Fields("C:2\v\fAm\xc2\xa0\xc3\xa9\r\nF"), mixed);
}

TEST(TimeTest, CompactUTCKeepsWholeSeconds) {
  // FormatCompactUTC drops the fraction, so a time just before the next second still prints the
  // second it is in. A negative count rounds down to the earlier second, not toward zero.
  struct Row {
    int64_t ns;
    const char* want;
  } rows[] = {
      {0, "19700101T000000Z"},
      {1765772400LL * 1000000000LL + 999999999, "20251215T042000Z"},
      {951782400LL * 1000000000LL + 86399LL * 1000000000LL, "20000229T235959Z"},
      {-1, "19691231T235959Z"},
      {-2208988800LL * 1000000000LL, "19000101T000000Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatCompactUTC(TimePoint{std::chrono::nanoseconds(row.ns)}), row.want);
  }
}

TEST(TimeTest, RFC3339AndDurations) {
  // FormatRFC3339 writes a fraction only when it is nonzero, with trailing zeros cut. ParseRFC3339
  // must read each text back to the same nanosecond count.
  struct Row {
    int64_t ns;
    const char* want;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1765772400LL * 1000000000LL, "2025-12-15T04:20:00Z"},
      {1765772400LL * 1000000000LL + 120000000, "2025-12-15T04:20:00.12Z"},
      {1765772400LL * 1000000000LL + 1, "2025-12-15T04:20:00.000000001Z"},
      {951782400LL * 1000000000LL, "2000-02-29T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    TimePoint t{std::chrono::nanoseconds(row.ns)};
    EXPECT_EQ(FormatRFC3339(t), row.want);
    auto back = ParseRFC3339(row.want);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->time_since_epoch().count(), row.ns);
  }
  // The offset is applied, and the time prints back in UTC with Z.
  auto offset = ParseRFC3339("2025-12-15T05:20:00+01:00");
  ASSERT_THAT(offset, IsOk());
  EXPECT_EQ(FormatRFC3339(*offset), "2025-12-15T04:20:00Z");
  EXPECT_FALSE(ParseRFC3339("2025-12-15 04:20:00Z").ok());
  EXPECT_FALSE(ParseRFC3339("2025-13-15T04:20:00Z").ok());

  using namespace std::chrono;
  // FormatDuration writes whole hours and minutes, then seconds with a decimal fraction. Below one
  // second it switches to ms, the micro sign or ns, zero prints as 0s, and a negative duration
  // gets a leading minus.
  struct DRow {
    nanoseconds d;
    const char* want;
  } drows[] = {
      {seconds(5), "5s"},
      {seconds(15), "15s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(20), "20ms"},
      {nanoseconds(0), "0s"},
      {minutes(2), "2m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(3), "-3s"},
  };
  for (const DRow& row : drows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatDuration(row.d), row.want);
  }
}

// Every text: whether RFC 3339 allows it (CheckRFC3339) and what
// ParseRFC3339 makes of it, written back in UTC, or the error's text.
TEST(TimeTest, ParseRFC3339Texts) {
  // Each row holds either the UTC text the parse must produce or its exact error. rfc3339 says
  // whether CheckRFC3339, which does not judge the representable year span, accepts the text.
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // the time in UTC, or the error text
    bool rfc3339 = true;
  } rows[] = {
      {"utc", "2026-03-01T10:15:30Z", "2026-03-01T10:15:30Z"},
      {"lower-case t and z", "2026-03-01t10:15:30z", "2026-03-01T10:15:30Z"},
      {"positive offset", "2026-03-01T12:15:30.250+02:00", "2026-03-01T10:15:30.25Z"},
      {"negative offset across midnight", "2026-02-28T23:30:00-01:00", "2026-03-01T00:30:00Z"},
      {"largest offsets", "2026-03-01T00:00:00+23:59", "2026-02-28T00:01:00Z"},
      {"fraction past nine digits is cut", "2026-03-01T10:15:30.1234567899Z",
       "2026-03-01T10:15:30.123456789Z"},
      {"leap day of a leap year", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"leap day of a 400th year", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"last day of a 31-day month", "2026-12-31T23:59:59.999999999Z",
       "2026-12-31T23:59:59.999999999Z"},
      {"earliest year", "1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
      {"latest year", "2261-12-31T23:59:59.999999999Z", "2261-12-31T23:59:59.999999999Z"},
      {"latest year by its offset", "2262-01-01T00:30:00+01:00", "2261-12-31T23:30:00Z"},

      {"february 30", "2026-02-30T00:00:00Z", "parse time 2026-02-30T00:00:00Z: day out of range",
       false},
      {"april 31", "2026-04-31T00:00:00Z", "parse time 2026-04-31T00:00:00Z: day out of range",
       false},
      {"leap day of a common year", "2026-02-29T00:00:00Z",
       "parse time 2026-02-29T00:00:00Z: day out of range", false},
      {"leap day of a 100th year", "2100-02-29T00:00:00Z",
       "parse time 2100-02-29T00:00:00Z: day out of range", false},
      {"day 0", "2026-03-00T00:00:00Z", "parse time 2026-03-00T00:00:00Z: day out of range", false},
      {"month 13", "2025-13-15T04:20:00Z", "parse time 2025-13-15T04:20:00Z: month out of range",
       false},
      {"hour 24", "2026-03-01T24:00:00Z", "parse time 2026-03-01T24:00:00Z: hour out of range",
       false},
      {"minute 60", "2026-03-01T10:60:00Z", "parse time 2026-03-01T10:60:00Z: minute out of range",
       false},
      {"second 60", "2026-03-01T10:15:60Z", "parse time 2026-03-01T10:15:60Z: second out of range",
       false},
      {"offset +24:00", "2026-03-01T10:15:30+24:00",
       "parse time 2026-03-01T10:15:30+24:00: offset out of range", false},
      {"offset +99:99", "2026-03-01T10:15:30+99:99",
       "parse time 2026-03-01T10:15:30+99:99: offset out of range", false},
      {"offset minutes 60", "2026-03-01T10:15:30-01:60",
       "parse time 2026-03-01T10:15:30-01:60: offset out of range", false},
      {"space for T", "2025-12-15 04:20:00Z", "parse time 2025-12-15 04:20:00Z: not RFC 3339",
       false},
      {"no zone", "2026-03-01T10:15:30", "parse time 2026-03-01T10:15:30: not RFC 3339", false},
      {"offset without colon", "2026-03-01T10:15:30+0200",
       "parse time 2026-03-01T10:15:30+0200: not RFC 3339", false},
      {"empty fraction", "2026-03-01T10:15:30.Z", "parse time 2026-03-01T10:15:30.Z: not RFC 3339",
       false},
      {"empty", "", "parse time : not RFC 3339", false},

      // RFC 3339 times that a 64-bit count of nanoseconds cannot hold:
      // refused, never wrapped to another time.
      {"after the latest year", "2262-01-01T00:00:00Z",
       "parse time 2262-01-01T00:00:00Z: outside the years 1678 to 2261"},
      {"far future", "9999-12-31T23:59:59.999999999Z",
       "parse time 9999-12-31T23:59:59.999999999Z: outside the years 1678 to 2261"},
      {"before the earliest year", "1677-12-31T23:59:59Z",
       "parse time 1677-12-31T23:59:59Z: outside the years 1678 to 2261"},
      {"earliest year left by its offset", "1678-01-01T00:30:00+01:00",
       "parse time 1678-01-01T00:30:00+01:00: outside the years 1678 to 2261"},
      {"year 0", "0000-01-01T00:00:00Z",
       "parse time 0000-01-01T00:00:00Z: outside the years 1678 to 2261"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The span check comes after the offset is applied, so the same wall-clock time can be
    // accepted or refused depending on its zone.
    const Result<TimePoint> t = ParseRFC3339(row.text);
    if (t.ok()) {
      EXPECT_EQ(FormatRFC3339(*t), row.want);
    } else {
      EXPECT_EQ(t.error().text(), row.want);
    }
    // A text can be valid RFC 3339 yet unrepresentable, which is why the checker and the parser
    // are checked separately.
    if (row.rfc3339) {
      EXPECT_THAT(CheckRFC3339(row.text), IsOk());
    } else {
      EXPECT_THAT(CheckRFC3339(row.text), HasErrorText(row.want));
    }
  }
}

// Milliseconds in and out of the representable years: each either comes
// back as the same moment or is refused, never wrapped around.
TEST(TimeTest, FromUnixMillisRange) {
  constexpr int64_t kFirst = -9214560000000;  // 1678-01-01T00:00:00Z
  constexpr int64_t kEnd = 9214646400000;     // 2262-01-01T00:00:00Z
  // Builds the error text for an out-of-range count, which repeats the input verbatim, the int64
  // extremes included.
  auto outside = [](std::string ms) {
    return "time " + ms + " ms after the Unix epoch: outside the years 1678 to 2261";
  };
  struct Row {
    int64_t ms;
    std::string want;  // the time, or the error text
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {kFirst, "1678-01-01T00:00:00Z"},
      {kEnd - 1, "2261-12-31T23:59:59.999Z"},
      {kFirst - 1, outside("-9214560000001")},
      {kEnd, outside("9214646400000")},
      // Past the last nanosecond a 64-bit count holds (2262-04-11).
      {9223372036855, outside("9223372036855")},
      {-9223372036855, outside("-9223372036855")},
      {std::numeric_limits<int64_t>::max(), outside("9223372036854775807")},
      {std::numeric_limits<int64_t>::min(), outside("-9223372036854775808")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms);
    // Counts whose nanosecond equivalent would overflow int64 must come back as errors.
    const Result<TimePoint> t = FromUnixMillis(row.ms);
    if (!t.ok()) {
      EXPECT_EQ(t.error().text(), row.want);
      continue;
    }
    EXPECT_EQ(FormatRFC3339(*t), row.want);
    // Each accepted count must come back unchanged from UnixMillis.
    EXPECT_EQ(UnixMillis(*t), row.ms);
    // The same span as the texts: what one accepts the other does too.
    EXPECT_THAT(ParseRFC3339(row.want), IsOk());
  }
}

TEST(CryptoTest, DigestsAndUUIDs) {
  // SHA256Hex returns the digest as lower-case hex.
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Matches a version-4 UUID: the version digit is 4 and the variant digit is 8, 9, a or b.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUID();
    ASSERT_THAT(id, IsOk());
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ContextTest, CancelPropagatesAndDeadlinesExpire) {
  Context root = Context::WithCancel(Context::Background());
  // The child's own deadline is an hour off, so only the parent's cancel can end it in time.
  Context child = Context::WithTimeout(root, std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    root.Cancel();
  });
  // WaitFor blocks until the context is done or the bound runs out, and returns whether it
  // finished. The five seconds only guard against a hang.
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  canceller.join();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  // A cancelled context's error carries kTagCanceled, so callers can test it by tag rather than by
  // text.
  EXPECT_TRUE(child.Err()->Is(kTagCanceled));

  Context late = Context::WithCancel(root);  // derived from a cancelled parent
  EXPECT_TRUE(late.Done());

  Context shortc = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  EXPECT_TRUE(shortc.WaitFor(std::chrono::seconds(5)));
  // A passed deadline gives a different error text from a cancel.
  EXPECT_EQ(shortc.Err()->text(), "context deadline exceeded");
  // A child's deadline is never later than its parent's.
  Context longer = Context::WithTimeout(shortc, std::chrono::hours(1));
  EXPECT_LE(*longer.Deadline(), *shortc.Deadline());
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  // Keys compare by address, so two ints with equal values are still distinct keys.
  static const int key_a = 0;
  static const int key_b = 0;
  Context root = Context::WithCancel(Context::Background());
  EXPECT_EQ(root.Value(&key_a), nullptr);
  Context a = Context::WithValue(root, &key_a, std::make_shared<int>(1));
  Context b = Context::WithValue(a, &key_b, std::make_shared<int>(2));
  // A timeout layer in between must still pass lookups up to the value layers.
  Context timed = Context::WithTimeout(b, std::chrono::hours(1));
  ASSERT_NE(timed.Value(&key_a), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(timed.Value(&key_a)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(timed.Value(&key_b)), 2);
  EXPECT_EQ(a.Value(&key_b), nullptr);  // never seen by an ancestor
  // A nearer value for the same key hides the farther one.
  Context shadow = Context::WithValue(timed, &key_a, std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<int>(shadow.Value(&key_a)), 3);
  EXPECT_EQ(Context::Background().Value(&key_a), nullptr);
  // A value context is cancelled with its parent.
  root.Cancel();
  EXPECT_TRUE(shadow.Done());
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  // EqualFold uses simple one-to-one Unicode folding, so characters whose only folding is a full
  // one do not match. Each invalid byte reads as the replacement character, so any two invalid
  // bytes match.
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"Name", "nAME", true},
      {"name", "names", false},
      {"", "", true},
      {"a[", "A{", false},      // '[' and '{' are 0x20 apart but no letters
      {"\xc5\xbf", "s", true},  // U+017F long s
      {"\xc5\xbf", "S", true},
      {"\xe2\x84\xaa", "k", true},  // U+212A Kelvin sign
      {"\xe2\x84\xaa", "K", true},
      {"\xc4\xb1", "i", false},  // U+0131 dotless i
      {"\xc4\xb1", "I", false},
      {"\xc4\xb0", "i", false},            // U+0130 has only a full folding
      {"\xc3\x9f", "ss", false},           // so has U+00DF
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // U+1E9E folds simply to U+00DF
      {"\xce\xa3", "\xcf\x82", true},      // capital sigma, final sigma
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"\xd0\x96", "\xd0\xb6", true},  // Cyrillic zhe
      {"\xff", "\xfe", true},          // both read as U+FFFD
      {"\xc5\xbf", "\xc5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    // Checked both ways and against FoldCase, so the comparison and the folded forms must agree.
    EXPECT_EQ(EqualFold(row.a, row.b), row.equal);
    EXPECT_EQ(EqualFold(row.b, row.a), row.equal);
    EXPECT_EQ(FoldCase(row.a) == FoldCase(row.b), row.equal);
  }
}

TEST(FoldCaseTest, FoldsEachRune) {
  // FoldCase maps each rune to its simple case folding and keeps a rune that has none. An invalid
  // byte is replaced by the three-byte replacement character.
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  } rows[] = {
      {"ascii", "Hello, World", "hello, world"},
      {"latin-1", "\xc3\x89z", "\xc3\xa9z"},            // É
      {"long s", "\xc5\xbf", "s"},                      // U+017F
      {"kelvin", "\xe2\x84\xaa", "k"},                  // U+212A
      {"dotted capital I", "\xc4\xb0", "\xc4\xb0"},     // no simple folding
      {"capital sharp s", "\xe1\xba\x9e", "\xc3\x9f"},  // U+1E9E
      {"final sigma", "\xcf\x82", "\xcf\x83"},
      {"invalid byte", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FoldCase(row.in), row.want);
  }
}

}  // namespace
}  // namespace tervak::base
