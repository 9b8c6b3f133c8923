// projects: the generation contracts: what an AI agent reads about each
// product's document before it writes one.
#ifndef TERVAK_PROJECTS_CONTRACTS_H_
#define TERVAK_PROJECTS_CONTRACTS_H_

#include "json/value.h"
#include "projects/adapter.h"

namespace tervak::projects {

// Each returns the product's complete contract (example and details
// included), built anew on every call: nothing is cached or shared, and the
// word lists are fresh copies of the vocabulary the validators use. Every
// example passes its own product's validator; the Cordane and Pulvo
// examples also pass the pairing rules together.
GenerationContract CordaneGenerationContract();
GenerationContract PulvoGenerationContract();
GenerationContract ArveloGenerationContract();

// The contract as JSON: an ordered object with `model`, `schema`, `rules`,
// then `details`, `allowedValues` and `example`, each left out when empty.
json::Value GenerationContractJSON(const GenerationContract& contract);

}  // namespace tervak::projects

#endif  // TERVAK_PROJECTS_CONTRACTS_H_
