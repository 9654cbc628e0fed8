#include "dunmar/kv/CacheManager.hpp"

#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"

namespace dunmar {

void EmptyManager::completeInit(CacheGroup&) {
  if (env) tevra::logf(env->getLogger(), kVerbose, "Initializing Empty KV Manager");
}

}  // namespace dunmar
