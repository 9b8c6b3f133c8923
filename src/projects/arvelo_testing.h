// projects: test helpers for the Arvelo pipeline: the fixture document,
// a run that collects the reported problems, and tree edits by pointer.
#ifndef TERVAK_PROJECTS_ARVELO_TESTING_H_
#define TERVAK_PROJECTS_ARVELO_TESTING_H_

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"
#include "projects/adapter.h"
#include "projects/arvelo.h"
#include "projects/codec.h"

namespace tervak::projects::arvelo_testing {

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(TERVAK_TESTDATA) + "/arvelo/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A valid version 11 document, pretty-printed, keys in the plugin's order.
inline std::string ValidDocument() { return ReadTestdata("valid.json"); }

inline json::Value ValidTree() { return *json::Parse(ValidDocument()); }

struct Outcome {
  std::optional<std::string> bytes;
  std::vector<ValidationError> errors;
};

inline Outcome RunPipeline(std::string_view document) {
  Outcome out;
  InputDocument input = ReadInputText(document);
  out.bytes = NewArveloAdapter()->Check(
      input, Wanted::kNormalized, [&](std::string_view path, std::string_view message) {
        out.errors.push_back({std::string(path), std::string(message)});
      });
  return out;
}

inline std::string Compact(const json::Value& v) { return *json::Write(v); }

// The value at a slash-separated path such as "/sections/0/name"; array
// positions are numbers. Missing object members are created (null).
inline json::Value& At(json::Value& root, std::string_view pointer) {
  json::Value* v = &root;
  size_t pos = 1;
  while (pos <= pointer.size() && pointer.size() > 0) {
    size_t next = pointer.find('/', pos);
    if (next == std::string_view::npos) next = pointer.size();
    const std::string key(pointer.substr(pos, next - pos));
    if (v->is_array()) {
      v = &v->items()[std::stoul(key)];
    } else {
      json::Value* child = v->Find(key);
      v = child != nullptr ? child : &v->Set(key, json::Value());
    }
    pos = next + 1;
  }
  return *v;
}

// Removes the member named by the last element of the pointer.
inline void Remove(json::Value& root, std::string_view pointer) {
  const size_t slash = pointer.rfind('/');
  At(root, pointer.substr(0, slash)).Erase(pointer.substr(slash + 1));
}

inline json::Value ParseOrDie(std::string_view text) { return *json::Parse(text); }

}  // namespace tervak::projects::arvelo_testing

#endif  // TERVAK_PROJECTS_ARVELO_TESTING_H_
