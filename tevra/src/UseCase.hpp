// The use-case list of a DLC container's GenAI metadata, shared by every configuration kind
// made from a container.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Env;
}

namespace tanzo::sorvik {
struct PreloadedModels;
}

namespace tevra {

class Dlc;

// The configuration name of the use case `useCase` (null: the first one), read from the
// metadata's "use-cases". Elements that are not objects are skipped; of equal names the first
// counts. Throws tevra::Exception -8 for a malformed list or entry and "Use case not found: "
// with the name when none matches; a "name" that is not a string throws the JSON library's
// type error.
std::string useCaseConfigName(Dlc& dlc, const char* useCase);

// Moves preloaded buffers and their decoder into a new cache of `env` when `preloaded` was
// filled by a preloading entry; the first object made from a configuration takes them, later
// ones get a cache without buffers. Returns whether `preloaded` was filled so.
bool takePreloadedModels(tanzo::sorvik::PreloadedModels& preloaded, dunmar::Env& env);

}  // namespace tevra
