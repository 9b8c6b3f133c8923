#include "projects/cordane.h"

namespace tervak::projects {

base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneArrangement* out) {
  return json::DecodeObject(v, o, path, {{"shimmer_mode", &out->shimmer_mode}});
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneSection* out) {
  return json::DecodeObject(v, o, path, {{"name", &out->name}});
}
base::Status DecodeInto(const json::Value& v, const json::DecodeOptions& o,
                        const std::string& path, CordaneProject* out) {
  return json::DecodeObject(v, o, path, {{"sections", &out->sections}});
}
std::string EncodeCordaneProject(const CordaneProject&) { return "{}"; }
base::Status ValidateCordaneScale(std::string_view) { return base::Ok(); }
void ValidateCordaneOptionalScale(std::string_view,
                                  const std::optional<std::string>&,
                                  const Report&) {}
base::Result<double> ValidateCordaneChordToken(std::string_view) { return 1.0; }
base::Status ValidateCordaneChordSymbol(std::string_view) { return base::Ok(); }
base::Result<double> ProgressionBarCountChecked(std::string_view) { return 0.0; }
double ProgressionBarCount(std::string_view) { return 0; }
std::vector<base::Error> CordaneChordTokenErrors(std::string_view) { return {}; }
void ValidateCordaneProject(const CordaneProject&, const Report&) {}
void ValidateCordaneSection(std::string_view, const CordaneSection&,
                            const Report&) {}

namespace {
class CordaneAdapter : public ProductAdapter {
 public:
  GenerationContract GenerationContractOf() const override {
    GenerationContract c; c.model = "Cordane"; return c;
  }
  std::string_view ProductName() const override { return "Cordane"; }
  std::optional<std::string> ValidateAndNormalizeJSON(
      std::string_view, const Report&) const override {
    return std::nullopt;
  }
};
}  // namespace

std::unique_ptr<ProductAdapter> NewCordaneAdapter() {
  return std::make_unique<CordaneAdapter>();
}

}  // namespace tervak::projects
