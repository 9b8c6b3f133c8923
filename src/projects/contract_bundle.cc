/*
 * Builds the reply of the generation-contract tool. It joins fixed guidance (composition steps,
 * review criteria, reporting rules, workflows, pairing rules and published limits) with each
 * requested product's contract from an AdapterRegistry. GetGenerationContractWithAdapters
 * assembles a GetGenerationContractOutput and trims the contracts according to the input flags.
 * GetGenerationContractOutputJSON then turns that output into JSON with a fixed top-level key
 * order. Each shared part is made anew by its function on every call, so a caller may change what
 * it receives without affecting later calls.
 */
#include "projects/contract_bundle.h"

#include <utility>

#include "projects/arvelo.h"
#include "projects/contracts.h"
#include "projects/cordane.h"
#include "projects/pulvo.h"
#include "projects/registry.h"

namespace tervak::projects {
namespace {

using json::Value;

// Copies each word into a new JSON array in the vector's order; an empty vector gives an empty
// array.
Value StringArray(const std::vector<std::string>& words) {
  Value v = Value::MakeArray();
  for (const std::string& w : words) v.Push(Value(w));
  return v;
}

}  // namespace

// Returns a new value on each call. The steps are meant to be followed in order, and only the last
// one says to render product JSON.
CompositionProcess SharedCompositionProcess() {
  CompositionProcess p;
  p.steps = {
      "Extract the user's explicit constraints and intent first: style, "
      "mood, tempo, roles, form, motifs, and material to preserve. Explicit "
      "choices override soft defaults. Take a strong musical point of view; "
      "complexity is a musical choice, not a quality target.",
      "Define a compact source vocabulary: one harmonic-rhythm idea with "
      "planned chord onsets and durations, one rhythmic cell, a melodic "
      "contour when melody matters, a register and texture centre, and the "
      "phrase's defining feature, high point, and tension or resolution. "
      "Develop existing material first.",
      "Silently compare two or three macro plans. Normally use three or four "
      "reusable sections; add a fifth only for a distinct structural "
      "function, and more than five only when the user asks for them or "
      "names more than five parts. Give each section a function, an energy, "
      "a tension direction, and an entrance or exit role.",
      "Choose the strongest plan and derive each section from the source "
      "vocabulary through transformations suited to the style, with no "
      "fixed novelty quota.",
      "Build one shared arrangement matrix across all participating products "
      "and Arvelo instances: foreground, support, or silent; register; "
      "density; entrances and exits. Align section names and order, keep "
      "silent placeholders, and reuse unchanged sections.",
      "Design each boundary jointly: Cordane's final harmony and bass "
      "motion, Pulvo turnarounds, fills, or silence, and Arvelo pickups, "
      "fills, or rests. Only then render complete product JSON that follows "
      "the product contracts, pairing rules, and limits.",
  };
  // Each criterion opens with its name and a colon; the bundle test reads the names up to that
  // colon, so any new criterion needs the same form.
  p.review_criteria = {
      "Coherence: every section derives from the same source vocabulary and "
      "has a recognizable identity.",
      "Function and contrast: every section and active layer has an audible "
      "purpose; intentional silence and intentional layering are valid.",
      "Transitions: each boundary prepares the next section or creates a "
      "stylistic surprise by choice; the loop from the last section back to "
      "the first is inspected; tensions, pickups, fills, held notes, and "
      "pedal tails have a destination.",
      "Arrangement clarity: foreground, support, silence, register, density, "
      "and doubling leave space around the musical focus.",
      "Restraint: remove unnecessary parts, ornaments, doublings, or newly "
      "invented sections that do not strengthen the composition.",
      "Technical feasibility: sections are aligned, Cordane and Pulvo "
      "durations match, product limits hold, and the JSON is complete and "
      "validator-compatible; chord colours reach a sounding lane; pitch "
      "source, register, durations, pedal, articulation, and chance preserve "
      "the idea. JSON validation alone does not prove how the MIDI sounds.",
  };
  p.reporting = {
      "After a new composition, report the recommended tempo when relevant, "
      "a concise section summary, and a timbre matrix for the active "
      "products or lanes of each section, marking silence. Keep this report "
      "outside the product JSON, and do not repeat it after a minor edit.",
      "After listing the plugin instances, offer at most one optional Arvelo "
      "opportunity (an arpeggio, ostinato, counter-melody, or fill), and "
      "only for a clear musical gap: name its section, function, character, "
      "register, and relation to existing material, and word it as an "
      "offer. Never open Arvelo, write its JSON, or change routing without "
      "an explicit request.",
      "Preserve existing projects with more than five sections. During "
      "composition-wide structural work you may point out redundant "
      "sections, but never merge or remove them automatically.",
  };
  return p;
}

// Held in a std::map, so workflows come out sorted by name rather than in the order written here;
// each tool list keeps its calling order.
std::map<std::string, std::vector<std::string>> RecommendedWorkflows() {
  return {
      {"liveSinglePluginPatch", {"list_plugin_instances", "get_plugin_json", "patch_plugin_json"}},
      {"liveCordanePulvoPairPatch",
       {"list_plugin_instances", "get_plugin_pair_json", "patch_plugin_pair_json"}},
      {"liveSinglePluginEdit", {"list_plugin_instances", "get_plugin_json", "set_plugin_json"}},
      {"liveCordanePulvoPairEdit",
       {"list_plugin_instances", "get_plugin_pair_json", "set_plugin_pair_json"}},
      {"savedProjectCreate", {"validate_plugin_json", "create_project"}},
      {"liveSaveToProject", {"list_plugin_instances", "save_plugin_to_project"}},
      {"savedProjectEdit", {"get_project", "validate_plugin_json", "update_project"}},
      {"pulvoOutputProfileCreate",
       {"list_plugin_instances", "list_pulvo_output_profiles", "validate_pulvo_output_profile",
        "create_pulvo_output_profile"}},
  };
}

// Rules are plain sentences passed through unchanged; the bundle test expects exactly four.
std::vector<std::string> PairingRules() {
  return {
      "A JSON pair contains exactly cordane and pulvo complete JSON objects; "
      "it has no shared name or description envelope.",
      "Use identical section counts, names, order, and activeSectionIndex in "
      "both products.",
      "Individual Cordane chord durations may be fractional bars; their sum "
      "in each section must be a whole number equal to Pulvo played bars: "
      "Section repeatCount times the sum of Pattern repeatCount (each count "
      "defaults to 1).",
      "Use expected revisions from get tools when setting JSON to avoid "
      "overwriting intervening user edits.",
  };
}

// One published figure covers the section lists of Cordane and Pulvo, and
// one the section names of all three products.
static_assert(kMaxCordaneSections == kMaxPulvoSections);
// Compilation fails if either pair of constants differs, so no single figure published below can
// misstate one product's bound.
static_assert(kMaxSectionNameBytes == kMaxArveloTextBytes);

// Also a std::map, so the limits are written in key order. maximumSectionsPerProduct reads one
// product's constant, which the static_assert ties to the other. The literal figures must be
// changed by hand along with the code that enforces them.
std::map<std::string, int64_t> PublishedLimits() {
  // The first four are enforced by the bridge, the patch tools and the
  // Project Library; maximumArveloActiveNotes only by the plugin. The rest
  // come from the validators' own limits so the two cannot drift apart.
  return {
      {"maximumPatchReplacements", 128},
      {"maximumBridgeMessageBytes", 4194304},
      {"maximumBridgeResponseBytes", 8388608},
      {"maximumProjectFileBytes", 4194304},
      {"maximumSectionsPerProduct", static_cast<int64_t>(kMaxCordaneSections)},
      {"maximumSectionNameBytes", static_cast<int64_t>(kMaxSectionNameBytes)},
      {"maximumCordaneProgressionBytes", static_cast<int64_t>(kMaxProgressionBytes)},
      {"maximumChordsPerCordaneSection", static_cast<int64_t>(kMaxProgressionTokens)},
      {"maximumPulvoSequenceLength", static_cast<int64_t>(kMaxPulvoPatterns)},
      {"maximumPulvoPatternNameBytes", static_cast<int64_t>(kMaxPatternNameBytes)},
      {"maximumPulvoPatternRowBytes", static_cast<int64_t>(kMaxPatternRowBytes)},
      {"maximumPulvoRatchetSubHits", static_cast<int64_t>(kMaxRatchetSubHits)},
      {"maximumArveloEvents", static_cast<int64_t>(kMaxArveloPerformanceEvents)},
      {"maximumArveloActiveNotes", 32},
      {"maximumArveloPerformanceBeats", 256},
      {"maximumArveloSections", static_cast<int64_t>(kMaxArveloSections)},
      {"maximumArveloPatternsPerSection", static_cast<int64_t>(kMaxArveloPerformances)},
  };
}

base::Result<GetGenerationContractOutput> GetGenerationContractWithAdapters(
    const GetGenerationContractInput& input, const AdapterRegistry& registry,
    const std::map<std::string, std::string>& recovery_hints) {
  // At the first unknown name ASSIGN_OR_RETURN hands back the registry's error unchanged, before
  // anything else is built.
  ASSIGN_OR_RETURN(auto contracts, registry.GenerationContracts(input.products));
  GetGenerationContractOutput out;
  for (auto& [name, contract] : contracts) {
    // The loop edits the local map taken from the registry's result. An excluded example becomes
    // an empty object, and excluded details are cleared.
    if (!input.include_examples) contract.example = Value::MakeObject();
    if (!input.include_details) contract.details.clear();
  }
  out.products = std::move(contracts);
  // Hints travel with details: without include_details the map stays empty and the JSON leaves the
  // key out.
  if (input.include_details) out.recovery_hints = recovery_hints;
  // Left as an empty optional when omitted, which drops compositionProcess from the JSON.
  if (!input.omit_composition_process) {
    out.composition_process = SharedCompositionProcess();
  }
  // These three are rebuilt by their functions on every call, never cached.
  out.recommended_workflows = RecommendedWorkflows();
  out.pairing_rules = PairingRules();
  out.limits = PublishedLimits();
  return out;
}

json::Value GetGenerationContractOutputJSON(const GetGenerationContractOutput& output) {
  // Ordered, so top-level keys stay in append order; the nested objects are filled from std::maps,
  // which already iterate in key order.
  Value out = Value::MakeOrderedObject();
  Value workflows = Value::MakeObject();
  for (const auto& [name, tools] : output.recommended_workflows) {
    workflows.Append(name, StringArray(tools));
  }
  out.Append("recommendedWorkflows", std::move(workflows));
  // An empty hint map means details were not requested, so the key is left out entirely.
  if (!output.recovery_hints.empty()) {
    Value hints = Value::MakeObject();
    for (const auto& [code, hint] : output.recovery_hints) {
      hints.Append(code, hint);
    }
    out.Append("recoveryHints", std::move(hints));
  }
  out.Append("pairingRules", StringArray(output.pairing_rules));
  if (output.composition_process) {
    Value process = Value::MakeOrderedObject();
    process.Append("steps", StringArray(output.composition_process->steps));
    process.Append("reviewCriteria", StringArray(output.composition_process->review_criteria));
    process.Append("reporting", StringArray(output.composition_process->reporting));
    out.Append("compositionProcess", std::move(process));
  }
  Value products = Value::MakeObject();
  for (const auto& [name, contract] : output.products) {
    // Each contract goes through GenerationContractJSON under its canonical product name.
    products.Append(name, GenerationContractJSON(contract));
  }
  out.Append("products", std::move(products));
  Value limits = Value::MakeObject();
  for (const auto& [name, value] : output.limits) limits.Append(name, value);
  out.Append("limits", std::move(limits));
  // Written last and only when the tool handler has set a directory.
  if (!output.staging_directory.empty()) {
    out.Append("stagingDirectory", output.staging_directory);
  }
  return out;
}

}  // namespace tervak::projects
