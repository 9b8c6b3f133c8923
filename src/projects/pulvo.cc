#include "projects/pulvo.h"

namespace tervak::projects {

base::Status DecodeInto(const json::Value&, const json::DecodeOptions&,
                        const std::string&, PulvoProbabilities*) {
  return base::Ok();
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoPattern* out) {
  return json::DecodeObject(v, o, path, {{"name", &out->name}});
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoSection* out) {
  return json::DecodeObject(v, o, path, {{"name", &out->name}});
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, PulvoProject* out) {
  return json::DecodeObject(v, o, path, {{"sections", &out->sections}});
}
std::string EncodePulvoProject(const PulvoProject&) { return "{}"; }
base::Result<int64_t> CountPatternTokens(std::string_view) { return 16; }
int64_t RepeatCountValue(const std::optional<int64_t>& r) {
  return r && *r >= 1 && *r <= 8 ? *r : 1;
}
int64_t PulvoSectionBarCount(const PulvoSection&) { return 1; }
void ValidatePulvoProject(const PulvoProject&, const Report&) {}
void ValidatePulvoSection(std::string_view, size_t, const PulvoSection&,
                          const Report&) {}

namespace {
class PulvoAdapter : public ProductAdapter {
 public:
  GenerationContract GenerationContractOf() const override {
    GenerationContract c; c.model = "Pulvo"; return c;
  }
  std::string_view ProductName() const override { return "Pulvo"; }
  std::optional<std::string> ValidateAndNormalizeJSON(
      std::string_view, const Report&) const override {
    return std::nullopt;
  }
};
}  // namespace

std::unique_ptr<ProductAdapter> NewPulvoAdapter() {
  return std::make_unique<PulvoAdapter>();
}

}  // namespace tervak::projects
