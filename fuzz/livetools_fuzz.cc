// Drives validate_plugin_json, set_plugin_json and get_plugin_json through
// the server `serve` builds, over its standard input framing, against a
// live instance of every product (the server's in-memory test bridge, so
// that a run makes many calls), with a document made from the input. The
// first byte picks the route, the rest is the document's text.
//
// Besides ending every call in a reply, the three tools must agree with
// the registry's own reading of the document's canonical bytes: the
// validation tool gives its verdict and its problems in order; a set is
// accepted exactly when that verdict is valid (and refused with the same
// problems otherwise), with nothing sent to the plugin when refused; the
// plugin receives the normalized bytes; and what a set then a get give
// back encodes to the normalized bytes, byte for byte, in the reply's
// structured content and in its text alike.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/bridge.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "mcp/scripted_client_testing.h"
#include "mcp/server.h"
#include "projects/adapter.h"
#include "projects/codec.h"
#include "projects/registry.h"
#include "server/live_testing.h"
#include "server/server.h"

namespace {

using namespace tervak;

// Larger documents only repeat what smaller ones reach, at a fraction of
// the speed.
constexpr size_t kMaxInput = 1 << 16;
// Deeper documents go only through a staged file: inline, the call's own
// levels would take them past the reader's depth limit, which ends the
// session.
constexpr size_t kMaxInlineDepth = 1000;

// The first input byte.
constexpr uint8_t kTargetBits = 0x03;  // the instance: kInstances, or 3 for none
constexpr uint8_t kStaged = 0x04;      // the set takes the document from a file
constexpr uint8_t kVerbose = 0x08;     // the set gives the document back
constexpr uint8_t kStale = 0x10;       // the set sends a revision the plugin no longer has
constexpr uint8_t kCompact = 0x20;     // the get asks for the compact form

struct Instance {
  const char* id;
  const char* product;
};
constexpr Instance kInstances[] = {{"c1", "Cordane"}, {"p1", "Pulvo"}, {"a1", "Arvelo"}};
constexpr size_t kInstanceCount = std::size(kInstances);

[[noreturn]] void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "livetools_fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct World {
  std::string staging;
  projects::AdapterRegistry registry = projects::NewAdapterRegistry();
  std::shared_ptr<server::livetest::FakeBridge> bridge =
      std::make_shared<server::livetest::FakeBridge>();
  std::unique_ptr<mcp::Server> server;
  std::unique_ptr<mcp::ScriptedClient> client;
};

// One world for the whole run: the server runs as `serve` runs it, and the
// client speaks to it over the same framing as standard input.
World& TheWorld() {
  static World* world = [] {
    auto* w = new World();
    static char dir[] = "/tmp/livetools-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    w->staging = dir;
    for (const Instance& i : kInstances) {
      w->bridge->Add(server::livetest::Instance(i.id, i.product), "{}");
    }
    server::Services services = server::livetest::ServicesOn(w->bridge);
    services.staging_directory = w->staging;
    w->server = server::New("0.0.0", services);
    w->client = std::make_unique<mcp::ScriptedClient>(w->server.get());
    if (!w->client->Initialize().ok()) Fail("initialize");
    return w;
  }();
  return *world;
}

// A tools/call reply: whether it is an error, its first text and its
// structured content, which the first text must hold as JSON.
struct Reply {
  bool is_error = false;
  std::string text;
  json::Value structured;
};

Reply Call(std::string_view tool, json::Value arguments) {
  base::Result<json::Value> message = TheWorld().client->CallTool(tool, std::move(arguments));
  if (!message.ok()) Fail("no reply", message.error().text());
  const json::Value* result = message->Find("result");
  if (result == nullptr) Fail("not a result", *json::Write(*message));
  Reply r;
  if (const json::Value* e = result->Find("isError")) r.is_error = e->as_bool();
  const json::Value* content = result->Find("content");
  if (content == nullptr || content->items().empty()) Fail("no content", *json::Write(*result));
  const json::Value* text = content->items()[0].Find("text");
  if (text == nullptr) Fail("no text", *json::Write(*result));
  r.text = std::string(text->as_string());
  if (const json::Value* s = result->Find("structuredContent")) {
    r.structured = s->Clone();
    base::Result<json::Value> parsed = json::Parse(r.text);
    if (!parsed.ok()) Fail("the text of a structured reply is no JSON", r.text);
    if (*json::Write(r.structured) != *json::Write(*parsed)) {
      Fail("the text and the structured content differ", r.text);
    }
  } else if (!r.is_error) {
    Fail("a result without structured content", r.text);
  }
  return r;
}

// Whether `got` lists exactly `want`, in order, each as {path, message}.
bool SameProblems(const json::Value* got, const std::vector<projects::ValidationError>& want) {
  if (got == nullptr) return want.empty();
  if (!got->is_array() || got->items().size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const json::Value& e = got->items()[i];
    const json::Value* path = e.Find("path");
    const json::Value* message = e.Find("message");
    if (e.size() != 2 || path == nullptr || message == nullptr ||
        path->as_string() != want[i].path || message->as_string() != want[i].message) {
      return false;
    }
  }
  return true;
}

std::string ProblemsText(const std::vector<projects::ValidationError>& errors) {
  json::Value list = json::Value::MakeArray();
  for (const projects::ValidationError& e : errors) list.Push(projects::ValidationErrorJSON(e));
  return *json::Write(list);
}

// The canonical bytes of `doc` (an object), which must be `want`.
void ExpectDocument(std::string_view what, const json::Value* doc, const std::string& want) {
  if (doc == nullptr) Fail(what, "no document");
  base::Result<std::string> bytes = projects::EncodeJSONObject(*doc);
  if (!bytes.ok()) Fail(what, bytes.error().text());
  if (*bytes != want) Fail(what, *bytes + "\nwanted\n" + want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  World& w = TheWorld();
  const uint8_t route = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The document as the server reads it, and its canonical bytes.
  base::Result<json::Value> doc = json::Parse(text);
  std::optional<std::string> canonical;
  if (doc.ok()) {
    base::Result<std::string> bytes = projects::EncodeJSONObject(*doc);
    if (bytes.ok()) canonical = std::move(*bytes);
  }
  const auto facts = doc.ok() ? doc->read_facts() : std::nullopt;
  const bool staged =
      (route & kStaged) != 0 || !doc.ok() || (facts && facts->depth > kMaxInlineDepth);

  // The registry's verdict on the canonical bytes, for every product.
  std::vector<projects::ProjectValidation> verdicts;
  if (canonical) {
    for (const Instance& i : kInstances) {
      verdicts.push_back(w.registry.Validate(i.product, projects::ReadInputText(*canonical),
                                             projects::Wanted::kNormalized));
    }
  }

  // The target: one instance, or none, when the one product that accepts
  // the document picks it.
  const size_t pick = route & kTargetBits;
  std::optional<size_t> target;
  if (pick < kInstanceCount) {
    target = pick;
  } else if (canonical) {
    size_t accepting = 0;
    for (size_t i = 0; i < kInstanceCount; ++i) {
      if (verdicts[i].ok) {
        ++accepting;
        target = i;
      }
    }
    if (accepting != 1) target.reset();
  }

  // validate_plugin_json, for the instance's product.
  if (pick < kInstanceCount && !staged) {
    json::Value args = json::Value::MakeObject();
    args.Set("product", json::Value(std::string(kInstances[pick].product)));
    args.Set("json", doc->Clone());
    Reply r = Call("validate_plugin_json", std::move(args));
    if (!canonical) {
      if (!r.is_error) Fail("validated a document that has no canonical form", r.text);
    } else {
      if (r.is_error) Fail("validation failed as a call", r.text);
      const projects::ProjectValidation& want = verdicts[pick];
      const json::Value* valid = r.structured.Find("valid");
      if (valid == nullptr || valid->as_bool() != want.ok) Fail("validation verdict", r.text);
      if (!SameProblems(r.structured.Find("errors"), want.errors)) {
        Fail("validation problems", r.text + "\nwanted\n" + ProblemsText(want.errors));
      }
    }
  }

  // set_plugin_json.
  w.bridge->ClearSent();
  std::vector<int64_t> before;
  for (const Instance& i : kInstances) before.push_back(w.bridge->Revision(i.id));
  const size_t revision_of = target.value_or(pick < kInstanceCount ? pick : 0);
  const int64_t expected = before[revision_of] + ((route & kStale) != 0 ? 7 : 0);
  json::Value args = json::Value::MakeObject();
  args.Set("instanceId",
           json::Value(pick < kInstanceCount ? std::string(kInstances[pick].id) : ""));
  args.Set("expectedRevision", json::Value::Int(expected));
  if (staged) {
    std::ofstream(w.staging + "/doc.json", std::ios::binary | std::ios::trunc) << text;
    args.Set("jsonPath", json::Value(std::string("doc.json")));
  } else {
    args.Set("json", doc->Clone());
  }
  if ((route & kVerbose) != 0) args.Set("verbose", json::Value(true));
  Reply set = Call("set_plugin_json", std::move(args));

  const bool accepted = canonical && target && verdicts[*target].ok;
  const bool applied = accepted && (route & kStale) == 0;
  if (set.is_error == applied)
    Fail(applied ? "a valid set failed" : "an invalid set passed", set.text);
  const std::vector<server::livetest::SentRequest> sent = w.bridge->Sent();
  const server::livetest::SentRequest* write = nullptr;
  for (const server::livetest::SentRequest& r : sent) {
    if (r.request.operation != bridge::kSetJSON) continue;
    if (write != nullptr || !accepted || r.instance_id != kInstances[*target].id) {
      Fail("a set request that should not have been sent", r.instance_id);
    }
    write = &r;
  }
  if (accepted && write == nullptr) Fail("no set request for a valid document");
  for (size_t i = 0; i < kInstanceCount; ++i) {
    const int64_t now = w.bridge->Revision(kInstances[i].id);
    if (now != before[i] + (applied && target == i ? 1 : 0)) Fail("revision", kInstances[i].id);
  }
  if (canonical && pick < kInstanceCount && !verdicts[pick].ok) {
    const std::string want = "VALIDATION_FAILED: " + ProblemsText(verdicts[pick].errors);
    if (set.text != want) Fail("set problems", set.text + "\nwanted\n" + want);
  }
  if (!applied) return 0;

  const size_t t = *target;
  const std::string& normalized = *verdicts[t].normalized;
  if (write->request.project != normalized) {
    Fail("the plugin received", write->request.project + "\nwanted\n" + normalized);
  }
  // A document goes out as an object, its members in canonical order.
  base::Result<json::Value> normalized_tree = json::Parse(normalized);
  if (!normalized_tree.ok()) Fail("normalized bytes are no JSON", normalized);
  base::Result<std::string> normalized_canonical = projects::EncodeJSONObject(*normalized_tree);
  if (!normalized_canonical.ok()) Fail("normalized bytes are no object", normalized);
  const json::Value* revision = set.structured.Find("revision");
  if (revision == nullptr || revision->ToInt64() != w.bridge->Revision(kInstances[t].id)) {
    Fail("set revision", set.text);
  }
  if ((route & kVerbose) != 0) {
    ExpectDocument("set gave back", set.structured.Find("json"), *normalized_canonical);
  }

  // get_plugin_json of what was set.
  json::Value get_args = json::Value::MakeObject();
  get_args.Set("instanceId", json::Value(std::string(kInstances[t].id)));
  const bool compact = (route & kCompact) != 0;
  get_args.Set("format", json::Value(std::string(compact ? "compact" : "canonical")));
  Reply got = Call("get_plugin_json", std::move(get_args));
  if (got.is_error) Fail("get failed", got.text);
  // The compact form rewrites only Arvelo documents.
  if (!compact || std::string_view(kInstances[t].product) != "Arvelo") {
    ExpectDocument("get gave back", got.structured.Find("json"), *normalized_canonical);
  }
  return 0;
}
