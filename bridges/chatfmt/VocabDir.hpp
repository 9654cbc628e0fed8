// Where a local vocabulary file is looked for: the directory that the variable
// TEVRA_HARMONY_VOCAB_DIR names, else the directory remembered from the first non-empty
// vocabulary path an application passed. The remembered directory is a library setting
// guarded by a mutex, never written into the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chatfmt {

inline constexpr const char* kVocabDirVariable = "TEVRA_HARMONY_VOCAB_DIR";

// The variable's value when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> vocabDirFromEnvironment();

// The directory of a vocabulary path: the path without its last component ("" for a bare
// name), or the whole path when it is a bare root. `path` must not be empty.
std::string vocabPathDirectory(std::string_view path);

// Remembers `dir` unless the variable holds valid UTF-8 or a directory is remembered already.
void rememberVocabDir(std::string_view dir);

// The remembered directory, if any.
std::optional<std::string> rememberedVocabDir();

namespace testing {
// Forgets the remembered directory.
void forgetVocabDir();
}  // namespace testing

}  // namespace chatfmt
