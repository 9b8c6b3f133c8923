// projects: the fixed vocabulary of the plugin documents (Pulvo lanes,
// Cordane scale names, voicings, chord qualities, shimmer modes). Defined
// once here; the validators and the generation contracts both read these.
#ifndef TERVAK_PROJECTS_VOCABULARY_H_
#define TERVAK_PROJECTS_VOCABULARY_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::projects {

// The six Pulvo lanes.
inline constexpr std::array<std::string_view, 6> kPulvoLanes = {"BD", "SN", "D1", "D2", "CH", "OH"};

// The 20 Cordane scale names, in published order.
inline constexpr std::array<std::string_view, 20> kCordaneScaleNames = {
    "Major",        "Minor",       "Dorian",      "Mixolydian",  "Lydian",
    "Phrygian",     "Hirajoshi",   "Pent. Minor", "Pent. Major", "Blues",
    "Egyptian",     "Lydian Ext.", "Dorian Ext.", "Ionian Sus",  "Harm. Minor",
    "Melodic Min.", "Lydian Dom.", "Locrian",     "Whole Tone",  "Hungarian Min."};

// The 7 Cordane voicings, in published order.
inline constexpr std::array<std::string_view, 7> kCordaneVoicings = {
    "None", "First Inversion", "Smooth", "Pianist", "Guitarist", "Bassist", "Jazz"};

// The 66 Cordane chord qualities, in published order. The first is the
// empty text: a root with no quality suffix.
inline constexpr std::array<std::string_view, 66> kCordaneChordQualities = {
    "",        "m",         "dim",     "aug",       "+",         "sus4",      "sus",
    "sus2",    "5",         "add2",    "add4",      "add9",      "m(add2)",   "m(add4)",
    "m(add9)", "6",         "m6",      "6/9",       "m6/9",      "7",         "maj7",
    "m7",      "dim7",      "m7b5",    "m(maj7)",   "7sus4",     "7sus2",     "maj7sus4",
    "9",       "maj9",      "m9",      "m(maj9)",   "9sus4",     "11",        "maj11",
    "m11",     "m(maj11)",  "13",      "maj13",     "m13",       "m13add11",  "m(maj13)",
    "13sus4",  "maj13sus4", "7b5",     "7#5",       "7b9",       "7#9",       "7b13",
    "7alt",    "7#11",      "9#11",    "9b5",       "9#5",       "13b9",      "13#9",
    "13#11",   "maj7#5",    "maj9#5",  "maj13(#5)", "maj7(#11)", "maj9(#11)", "maj13(#11)",
    "m7#11",   "m9#11",     "m13(#11)"};

// The 4 Cordane shimmer modes, in published order.
inline constexpr std::array<std::string_view, 4> kCordaneShimmerModes = {"Off", "Top", "Color",
                                                                         "Halo"};

// Membership tests; exact (case matters).
bool IsPulvoLane(std::string_view name);
bool IsCordaneScaleName(std::string_view name);
bool IsCordaneVoicing(std::string_view name);
bool IsCordaneChordQuality(std::string_view quality);
bool IsCordaneShimmerMode(std::string_view mode);

// Ordered copies, for published allowed values. Each call returns a new
// list the caller may change.
std::vector<std::string> PulvoLanes();
std::vector<std::string> CordaneScaleNames();
std::vector<std::string> CordaneVoicingNames();
std::vector<std::string> CordaneChordQualities();
std::vector<std::string> CordaneShimmerModes();

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_VOCABULARY_H_
