#include "dunmar/kv/CacheManager.hpp"

#include "Frame.hpp"
#include "dunmar/Env.hpp"

namespace dunmar {

void EmptyManager::completeInit(CacheGroup&) {
  if (env) tevra::logf(env->getLogger(), 4, "Initializing Empty KV Manager");
}

}  // namespace dunmar
