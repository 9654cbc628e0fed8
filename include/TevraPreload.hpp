// Dialog and embedding configurations built from the maker's model packages: one file per
// model index, loaded into memory (read or mapped read-only) before any engine starts. The
// configuration text, the tokenizer definition and the backend-extension text come from the
// package's own metadata; `json` is not read. On success `*config` is a new configuration
// handle that owns the loaded files until a dialog or embedding made from it takes them over
// (free it with TevraDialogConfig_free / TevraEmbeddingConfig_free). On failure `*config` is
// untouched and everything loaded is released: -2 for no files, more than 32767 files, a
// null `config` or no "htp_cfg"; -1 for a file that cannot be loaded or decoded, or no
// metadata record in file 0; -7, -8 or -9 for a configuration text the configuration refuses.
//
// Only the first dialog or embedding created from such a configuration receives the files (a
// second one finds none): make one object per configuration. Freeing the configuration before
// any object took them releases them (a mapped file is unmapped and closed). `params` is only
// read during the call, and its paths resolve against the process's working directory. Both
// functions run on the caller's thread and may run on several threads at once; C++ callers
// only.
#pragma once

#include <string>
#include <vector>

#include "TevraDialog.h"
#include "TevraEmbedding.h"

namespace tanzo::sorvik {

struct TevraDialogConfigParams {
  std::vector<std::string> model_paths;  // one package file per model index, in index order
  std::string prefix_path;               // a dialog's prefix KV-cache image, in place of the
                                         // engine's "prefix_kvcache" (empty: none)
  bool use_mmap = false;                 // true: map each file read-only; false: read it
};

// As TevraDialogConfigParams; an embedding does not use `prefix_path`.
struct TevraEmbeddingConfigParams {
  std::vector<std::string> model_paths;
  std::string prefix_path;
  bool use_mmap = false;
};

TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(TevraDialogConfigParams& params,
                                                          TevraDialogConfig_Handle_t* config,
                                                          const std::string& json);

TEVRA_API Tevra_Status_t TevraEmbeddingConfig_createFromJson(TevraEmbeddingConfigParams& params,
                                                             TevraEmbeddingConfig_Handle_t* config,
                                                             const std::string& json);

}  // namespace tanzo::sorvik
