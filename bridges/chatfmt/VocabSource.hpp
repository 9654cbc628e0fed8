// Loading the encoding's vocabulary: from the directory TEVRA_HARMONY_VOCAB_DIR names, else
// from the remembered directory, else from the private cache, filled by a download when it
// holds no good copy. Every use of the file passes the pinned size and digest check first.
#pragma once

#include <memory>
#include <string>

#include "chatfmt/Vocab.hpp"

namespace chatfmt {

// nullptr with a reason naming the file or URL at fault.
std::shared_ptr<const Vocab> loadVocab(std::string& err);

}  // namespace chatfmt
