// The embedding-configuration preloading entry.
#include "Embedding.hpp"
#include "TevraPreload.hpp"
#include "tanzo_ex/PreloadEntry.hpp"

namespace tanzo::sorvik {

// Takes the same road as the dialog entry but registers an Embedding::Config. A null `config` is
// refused only after the files have been loaded and decoded.
TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromJson(TevraEmbeddingConfigParams& params,
                                                             TevraEmbeddingConfig_Handle_t* config,
                                                             const std::string&) {
  return createFromPackage<tevra::Embedding::Config>(params, config, "TevraEmbeddingEx");
}

}  // namespace tanzo::sorvik
