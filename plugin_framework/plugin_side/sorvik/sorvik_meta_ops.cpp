// Identity strings, made when the library loads, and the meta operations over them.
#include "plugin_side/sorvik/sorvik_meta_ops.hpp"

#include <cstring>

#include "NektrowLog.hpp"

namespace tanzo::plugin_framework::sorvik {
namespace {

// Answers identity queries by copying fixed strings into the caller's buffer, and exposes the
// operations as one constant table through sorvik_meta_ops. The getters return the result of
// set_string_to_buf unchanged. Create and free manage no object: they check their argument, and
// free also clears the caller's pointer.
constexpr const char* kSource = "sorvik_meta_ops";
constexpr int kError = 2;

// These strings are constructed at run time, while kOps is a compile-time constant, so the table
// exists earlier than the getters may be called.
const std::string kVersionParts[4] = {"2", "4", "2", "3"};
const std::string kName = "sorvik_zad248";
const std::string kNeedCoreVersion = "Morvek_Sorvik_V2.0.0_";
const std::string kBuildId = "5f3c9a1e7b2d4086c1e9f7a3b5d2c8e4a6f1b093";

int32_t metaCreate(void* plugin) {
  if (plugin == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "plugin can't be nullptr\n");
    return -1;
  }
  return 0;
}

int32_t metaFree(void** plugin) {
  if (plugin == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "plugin can't be nullptr\n");
    return -1;
  }
  // Sets the caller's pointer to null; nothing is deallocated.
  std::memset(static_cast<void*>(plugin), 0, sizeof *plugin);
  return 0;
}

int32_t getName(char* buffer, uint32_t size) { return set_string_to_buf(buffer, size, kName.c_str()); }
int32_t getVersion(char* buffer, uint32_t size) {
  return set_string_to_buf(buffer, size, sorvik_version_text().c_str());
}
int32_t getNeedCoreVersion(char* buffer, uint32_t size) {
  return set_string_to_buf(buffer, size, kNeedCoreVersion.c_str());
}
int32_t getBuildId(char* buffer, uint32_t size) { return set_string_to_buf(buffer, size, kBuildId.c_str()); }

constexpr SorvikMetaOps kOps{metaCreate, metaFree, getName, getVersion, getNeedCoreVersion, getBuildId};

}  // namespace

const SorvikMetaOps& sorvik_meta_ops() { return kOps; }

std::string sorvik_version_text() {
  std::string text = "V";
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += kVersionParts[i];
  }
  return text;
}

}  // namespace tanzo::plugin_framework::sorvik
