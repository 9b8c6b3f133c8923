/*
 * Checks the built-in tree in three ways. Each expected file must be present and non-empty, and
 * every template must parse as JSON once its placeholders are filled. Only one template may ask
 * for the package hash, and the agent skill must repeat every line of the shared composition
 * process.
 */
#include "assets/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "projects/contract_bundle.h"

namespace tervak::assets {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replaces every occurrence from left to right. The search resumes after the inserted text, so a
// `to` that contains `from` is not rescanned and the loop ends.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(AssetsTest, TreeHoldsTheSkillTheIconAndEachHostsTemplates) {
  for (const char* path :
       {"assets/tervak.svg", "skills/tervak/SKILL.md", "templates/openai/plugin.json",
        "templates/openai/mcp.json", "templates/claude/plugin.json", "templates/claude/mcp.json",
        "templates/gemini/gemini-extension.json", "templates/antigravity/plugin.json",
        "templates/antigravity/mcp_config.json"}) {
    SCOPED_TRACE(path);
    std::optional<std::string_view> data = Find(path);
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->empty());
  }
  // A path absent from the tree must miss rather than land on the neighbour that lower_bound stops
  // at.
  EXPECT_FALSE(Find("templates/opencode/mcp.json").has_value());
  EXPECT_FALSE(Find("skills/tervak").has_value()) << "folders are no files";
  // Under also counts nested files, and this folder holds exactly two.
  EXPECT_EQ(Under("templates/claude").size(), 2u);
  EXPECT_THAT(std::string(*Find("assets/tervak.svg")), StartsWith("<svg"));
}

// Every template is JSON once its placeholders are filled, and the package
// hash is asked for by one file only: the hash covers every other file, so
// the file that carries it must be the one the hash leaves out.
TEST(AssetsTest, TemplatesParseAndOnlyTheOpenAIServerFileCarriesThePackageHash) {
  int carriers = 0;
  for (const File& f : Under("templates")) {
    SCOPED_TRACE(std::string(f.path));
    std::string text(f.data);
    if (text.find("{{PACKAGE_HASH}}") != std::string::npos) {
      ++carriers;
      EXPECT_EQ(f.path, "templates/openai/mcp.json");
    }
    for (const char* p :
         {"{{VERSION}}", "{{EXECUTABLE}}", "{{ACTIVATION_NONCE}}", "{{PACKAGE_HASH}}"}) {
      // Replacing with a bare x keeps the text JSON only where the placeholder sat inside a JSON
      // string.
      text = ReplaceAll(text, p, "x");
    }
    EXPECT_TRUE(json::Parse(text).ok());
  }
  EXPECT_EQ(carriers, 1);
}

TEST(AssetsTest, SkillCarriesTheCompositionProcessOfTheContract) {
  const std::string skill(*Find(kSkillPath));
  EXPECT_THAT(skill, StartsWith("---\nname: tervak\ndescription: "));
  EXPECT_THAT(skill, HasSubstr("`get_generation_contract` with "
                               "`omitCompositionProcess` set to true"));
  const projects::CompositionProcess process = projects::SharedCompositionProcess();
  // Pointers let one loop walk three lists of the same type, and every entry of each list must
  // appear verbatim in the skill.
  for (const auto* list : {&process.steps, &process.review_criteria, &process.reporting}) {
    for (const std::string& text : *list) {
      SCOPED_TRACE(text);
      EXPECT_THAT(skill, HasSubstr(text));
    }
  }
}

}  // namespace
}  // namespace tervak::assets
