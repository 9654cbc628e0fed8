// The backend object: construction, init (format recognition and translation, sizes, the
// HTP backend-extension working copy, the SoC-dependent NPU selection), unload and
// destruction, and the exported record. The generator, encoder, extractor and settings
// operations live in impl_zad248_*.cpp.
#include "plugin_side/sorvik/impl_zad248.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Embedding.hpp"
#include "TevraPreload.hpp"
#include "plugin_side/sorvik/impl_zad248_log.hpp"
#include "plugin_side/sorvik/plugin_api_sorvik.hpp"
#include "plugin_side/sorvik/sorvik_log_ops.hpp"
#include "plugin_side/sorvik/sorvik_meta_ops.hpp"
#include "support/pal/RegularFile.hpp"
#include "tanzo_ex/PackageFiles.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using namespace tanzo::sorvik;

namespace {

// Brings a backend object from the host's JSON text to a usable configuration handle and takes it
// down again. init() recognises the format, lets one translate function create the handle, reads
// sizes from the handle's own JSON, then writes a private copy of the HTP extension configuration
// and points the handle's JSON at it. The NPU selection is read back from that copy, so it has to
// come after it. Handles, the copy's path and its open descriptor live in members, so a step that
// fails simply returns and release() cleans up whatever exists by then.
constexpr const char* kAdspLibraryPath =
    "/usr/local/lib/morvek/nnrt/zad248/;/system/lib/rfsa/adsp;/system/vendor/lib/rfsa/adsp;/dsp";
// This is 10485760 bytes, the upper limit for both the mapping and the scan in read_num_nsps().
constexpr uint64_t kNumNspsWindow = 10u * 1024u * 1024u;
// Names tried before a working copy is given up (each collision redraws the name).
constexpr int kNameAttempts = 64;

// The alphabet of the random part of working-copy names, made at load.
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Returns a reference to a function-local static, so the test hook can replace the path that
// init() opens.
std::string& socIdPath() {
  static std::string path = "/sys/devices/soc0/soc_id";
  return path;
}

// Where working copies are made: the directory with its final '/'.
std::string& workingCopyDirectory() {
  static std::string directory = "/tmp/";
  return directory;
}

// The load-time registration of the plug-in's meta and log operations.
[[maybe_unused]] const bool kRegistered = [] {
  // The variable exists for the side effect of its initialiser: both tables are registered during
  // static initialisation of the library, before a host can call an entry.
  tanzo::plugin_framework::plugin_api_set_meta(tanzo::plugin_framework::sorvik::sorvik_meta_ops());
  tanzo::plugin_framework::plugin_api_set_log(tanzo::plugin_framework::sorvik::sorvik_log_ops());
  return true;
}();

// The error_code overload reports a failed lookup as false instead of throwing, so a missing or
// unreachable path just counts as no file.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The existing regular files named at `value`: a text, or an array whose texts are taken in
// order (other entries skipped).
std::vector<std::string> existingFiles(const ordered_json& value) {
  // Missing files are dropped silently: an array holding an existing "a.bin", the number 5 and a
  // missing "b.bin" yields just "a.bin". The caller sees a problem only when nothing is left.
  std::vector<std::string> files;
  if (value.is_string()) {
    if (isRegularFile(value.get<std::string>())) files.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& entry : value) {
      if (entry.is_string() && isRegularFile(entry.get<std::string>())) files.push_back(entry.get<std::string>());
    }
  }
  return files;
}

// The preset's model files at `pointer`; false after the error line when the member is
// absent or names no existing file.
bool modelFiles(const ordered_json& doc, const char* pointer, std::vector<std::string>& files) {
  // The same text serves as JSON pointer and as the field name in the error messages, so it must
  // start with '/' and be a valid pointer.
  const ordered_json::json_pointer at(pointer);
  if (!doc.contains(at)) {
    ZAD_LOG(kError, "Configuration missing mandatory field '%s'.", pointer);
    return false;
  }
  files = existingFiles(doc.at(at));
  if (files.empty()) {
    ZAD_LOG(kError, "No valid model files found in configuration '%s'.", pointer);
    return false;
  }
  return true;
}

// A JSON integer, signed or unsigned, that fits a signed 32-bit value.
bool intValue(const json& value, int32_t& out) {
  // Unsigned values are checked before the conversion to int64_t. Without this,
  // 18446744073709551615 would turn into -1 and pass the range test below; 2147483648 is refused
  // here as well. On refusal the output keeps its old value.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return false;
  } else if (!value.is_number_integer()) {
    return false;
  }
  const int64_t v = value.get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A member that is absent, negative or not an integer leaves the field as it was, so defaults such
// as 128 for the kv dimension survive.
template <class Json>
void readUnsigned(const Json& doc, const char* pointer, uint64_t& field) {
  const typename Json::json_pointer p(pointer);
  if (doc.contains(p) && doc.at(p).is_number_unsigned()) field = doc.at(p).template get<uint64_t>();
}

}  // namespace

namespace tanzo::sorvik {

void set_soc_id_path_for_testing(const std::string& path) { socIdPath() = path; }

void set_working_copy_directory_for_testing(const std::string& directory) {
  // createPrivateFile() appends the file name directly, so the separator has to be present:
  // "/data/x" is stored as "/data/x/".
  workingCopyDirectory() = directory.empty() || directory.back() == '/' ? directory : directory + "/";
}

std::string make_random_name() {
  std::random_device device;
  std::mt19937 generator(device());
  // Both bounds are inclusive, so the draw runs from 0 to 61 over the 62 characters; without the
  // -1 it could index one past the last letter.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string name(8, '0');
  for (char& c : name) c = kAlphabet[pick(generator)];
  return name;
}

int32_t read_num_nsps(const std::string& path) {
  // release() takes the descriptor out of its owner, so from here each return path has to close it
  // by hand.
  const int fd = pal::files::openRegular(path).release();
  if (fd < 0) return -1;
  struct stat st {};
  // An empty file is refused here because mmap fails for a length of zero.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return -1;
  }
  // Only the window is mapped: a large binary costs what a 10 MiB one does.
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // A file of 3 MiB is mapped whole, 3145728 bytes, while one of 2 GiB is mapped only up to the
  // window. Clamping before the cast also keeps the value within size_t on 32-bit builds.
  const size_t window = static_cast<size_t>(fileSize < kNumNspsWindow ? fileSize : kNumNspsWindow);
  void* map = ::mmap(nullptr, window, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  ::madvise(map, window, MADV_WILLNEED);
  // The count is held in a local so that the mapping and the descriptor can be released before
  // returning.
  const int32_t count = scanNumNspsWithin(static_cast<const uint8_t*>(map), window, kNumNspsWindow);
  ::munmap(map, window);
  ::close(fd);
  return count;
}

}  // namespace tanzo::sorvik

// Only the pointer is kept, so the host's record has to stay alive at least until init() has read
// it.
SorvikBackendZad248::SorvikBackendZad248(BackendCreateInfo* createInfo) : m_create_info(createInfo) {}

// Calls release() directly; after an unload() the members are already null or empty and it has
// nothing left to do.
SorvikBackendZad248::~SorvikBackendZad248() { release(); }

int32_t SorvikBackendZad248::init() {
  // The flag is set before any work and release() does not clear it, so an init() that failed, or
  // one followed by unload(), cannot be repeated on the same object.
  if (m_initialised) {
    ZAD_LOG(kError, "init() was called already; a backend is initialised once.");
    return -1;
  }
  m_initialised = true;
  ::setenv("ADSP_LIBRARY_PATH", kAdspLibraryPath, 1);

  // A file that cannot be opened is passed over without a message and the id stays 0, which skips
  // the NPU selection further down.
  if (std::ifstream socFile(socIdPath()); socFile) {
    std::string line;
    if (std::getline(socFile, line) && !line.empty()) {
      // strtoull reports overflow only through errno and does not clear an earlier value, so errno
      // is reset first.
      errno = 0;
      char* end = nullptr;
      const unsigned long long value = std::strtoull(line.c_str(), &end, 10);
      // No digits were consumed. The call need not set errno in this case, hence the explicit
      // EINVAL in the message. Trailing characters are accepted: "690 x" gives 690.
      if (end == line.c_str()) {
        ZAD_LOG(kError, "Failed to parse soc_id '%s': %s", line.c_str(), std::strerror(EINVAL));
      } else if (errno == ERANGE) {
        ZAD_LOG(kError, "Failed to parse soc_id '%s': %s", line.c_str(), std::strerror(ERANGE));
      } else {
        m_soc_id = value;
      }
    }
  }

  // The conditional produces a temporary string, which the const reference keeps alive to the end
  // of the function. A null record gives an empty text.
  const std::string& text = m_create_info != nullptr ? m_create_info->config_json : std::string();
  // The third argument turns exceptions off, so malformed text gives a discarded value, which
  // translate() rejects as unsupported; the fourth lets the parser skip comments in the text.
  const ordered_json doc = ordered_json::parse(text, nullptr, false, true);
  const int32_t status = translate(doc);
  if (status != 0) return status;

  // Needs the handle that translate() has just created, because the sizes are read from its JSON.
  read_sizes();

  // The format decides which of the two handles is set, so the branch must match the one
  // translate() took; using the other would look up a null handle.
  if (is_dialog_format()) {
    auto config = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config));
    if (prepare_htp_config(config->getPreloadedModels().htp_backend_cfg, config->getJson(),
                           "/dialog/engine/backend/extensions") != 0) {
      return -1;
    }
  } else {
    auto config = tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(m_embedding_config));
    if (prepare_htp_config(config->getPreloadedModels().htp_backend_cfg, config->getJson(),
                           "/embedding/engine/backend/extensions") != 0) {
      return -1;
    }
  }

  // Reads the working copy made just above. On other ids the defaults stay: device 0 and the
  // single core 0.
  if (m_soc_id == 676 || m_soc_id == 690) read_npu_selection();
  // A mismatch only warns and init() still succeeds: with the default core list {0} and a count of
  // 3, sizes 1 and 3 differ and the message is logged.
  if (m_soc_id == 690 && m_npu_cores.size() != static_cast<size_t>(m_num_nsps)) {
    ZAD_LOG(kWarning,
            "Configured core_id size (%zu) does not match num_nsps (%d). Please use set_config (e.g., "
            "context.set_config(\"generator_npu-core\", \"[0,1,2]\")) to set the appropriate core_id.",
            m_npu_cores.size(), m_num_nsps);
  }

  // The host's flags are taken over last, so after a failed init() these members still hold their
  // defaults.
  if (m_create_info != nullptr) {
    m_stream = m_create_info->stream;
    m_enable_profiler = m_create_info->enable_profiler;
    m_enable_prompt_cache = m_create_info->enable_prompt_cache;
  }
  return 0;
}

bool SorvikBackendZad248::is_dialog_format() const noexcept {
  return m_config_format == NATIVE_DIALOG || m_config_format == PRESET_LLM || m_config_format == PRESET_VLM;
}

int32_t SorvikBackendZad248::translate(const ordered_json& doc) {
  // The object check comes first so that discarded or non-object documents simply fail the test.
  const auto qnnHtp = [&doc](const char* pointer) {
    const ordered_json::json_pointer p(pointer);
    return doc.is_object() && doc.contains(p) && doc.at(p).is_object();
  };
  const auto textMember = [&doc](const char* name, const char* value) {
    return doc.is_object() && doc.contains(name) && doc.at(name).is_string() && doc.at(name).get<std::string>() == value;
  };
  const bool backendType = doc.is_object() && doc.contains("backend_type") && doc.at("backend_type").is_string();
  // The order sets the precedence. A native section wins over any "model_type", and "model_type"
  // wins over the bare "backend_type" fallback. A document with just "backend_type" is taken as an
  // llm preset, or as a vlm preset if it also has "vlm_model".
  if (qnnHtp("/dialog/engine/backend/QnnHtp")) {
    m_config_format = NATIVE_DIALOG;
  } else if (qnnHtp("/embedding/engine/backend/QnnHtp")) {
    m_config_format = NATIVE_EMBEDDING;
  } else if (textMember("model_type", "llm")) {
    m_config_format = PRESET_LLM;
  } else if (textMember("model_type", "vlm")) {
    m_config_format = PRESET_VLM;
  } else if (textMember("model_type", "embedding")) {
    m_config_format = PRESET_EMBEDDING;
  } else if (backendType && doc.contains("vlm_model")) {
    m_config_format = PRESET_VLM;
  } else if (backendType) {
    m_config_format = PRESET_LLM;
  } else {
    m_config_format = UNSUPPORTED;
    // A discarded document is logged as an empty text; otherwise the whole configuration goes into
    // the message.
    ZAD_LOG(kError, "Unsupported configuration format:\n%s\n", doc.is_discarded() ? "" : doc.dump().c_str());
    return -1;
  }
  switch (m_config_format) {
    case NATIVE_DIALOG: return translate_dialog_config(doc);
    case NATIVE_EMBEDDING: return translate_embedding_config(doc);
    case PRESET_LLM: return translate_llm_preset(doc);
    case PRESET_VLM: return translate_vlm_preset(doc);
    // Only PRESET_EMBEDDING can arrive here, since the unsupported case has already returned.
    default: return translate_embedding_preset(doc);
  }
}

bool SorvikBackendZad248::count_nsps_of_bins(const ordered_json& doc, const char* section) {
  // Walks down one name at a time and checks for an object at each level, so an incomplete
  // document ends in false rather than an exception from at().
  const ordered_json* node = &doc;
  for (const char* name : {section, "engine", "model", "binary", "ctx-bins"}) {
    if (!node->is_object() || !node->contains(name)) return false;
    node = &node->at(name);
  }
  if (!node->is_array() || node->empty() || !node->front().is_string()) return false;
  // Only the first binary is examined; the count is taken to hold for the whole list.
  m_num_nsps = read_num_nsps(node->front().get<std::string>());
  // A binary without a readable count is not an error: the count becomes 1 and the result is still
  // true. False is kept for a list of the wrong shape.
  if (m_num_nsps < 0) {
    ZAD_LOG(kWarning, "Failed to find num_nsps in bins, falling back to default value 1.");
    m_num_nsps = 1;
  }
  return true;
}

void SorvikBackendZad248::take_preloaded_nsps(int32_t count) {
  m_num_nsps = count;
  // Applies the same fallback as count_nsps_of_bins(), so the count is never negative when init()
  // converts it to size_t for its comparison.
  if (m_num_nsps < 0) {
    ZAD_LOG(kWarning, "Failed to find num_nsps in bins, falling back to default value 1.");
    m_num_nsps = 1;
  }
}

int32_t SorvikBackendZad248::translate_dialog_config(const ordered_json& doc) {
  const std::string text = m_create_info->config_json;
  // The library gets the host's original text, not the parsed document. If a later check fails,
  // the handle stays in the member and release() frees it.
  if (TevraDialogConfig_createFromJson(text.c_str(), &m_dialog_config) != TEVRA_STATUS_SUCCESS ||
      m_dialog_config == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog config from configuration:\n%s", doc.dump().c_str());
    return -1;
  }
  if (!count_nsps_of_bins(doc, "dialog")) {
    ZAD_LOG(kError, "Failed to create the dialog, 'ctx-bins' exists, but is empty.");
    return -1;
  }
  // at() cannot throw here, because count_nsps_of_bins() has already walked through "dialog".
  const ordered_json& dialog = doc.at("dialog");
  // The section is optional, but once present it must name both a type and a table path.
  if (dialog.contains("embedding")) {
    const ordered_json& embedding = dialog.at("embedding");
    if (!embedding.is_object() || !embedding.contains("type") || !embedding.contains("lut-path")) {
      ZAD_LOG(kError, "Failed to create the dialog, 'embedding' exists, but 'type' or 'lut-path' is missing.");
      return -1;
    }
  }
  return 0;
}

int32_t SorvikBackendZad248::translate_embedding_config(const ordered_json& doc) {
  const std::string text = m_create_info->config_json;
  // Follows the same steps as the dialog variant with the embedding handle, without the check of
  // an optional "embedding" section.
  if (TevraEmbeddingConfig_createFromJson(text.c_str(), &m_embedding_config) != TEVRA_STATUS_SUCCESS ||
      m_embedding_config == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog config from configuration:\n%s", doc.dump().c_str());
    return -1;
  }
  if (!count_nsps_of_bins(doc, "embedding")) {
    ZAD_LOG(kError, "Failed to create the dialog, 'ctx-bins' exists, but is empty.");
    return -1;
  }
  return 0;
}

int32_t SorvikBackendZad248::translate_llm_preset(const ordered_json& doc) {
  TevraDialogConfigParams params;
  if (!modelFiles(doc, "/model/path", params.model_paths)) return -1;
  // The prefix is optional: if it is absent, not a text or names no regular file, the preset goes
  // on without it and nothing is logged.
  if (doc.contains("prefix_path") && doc.at("prefix_path").is_string() &&
      isRegularFile(doc.at("prefix_path").get<std::string>())) {
    params.prefix_path = doc.at("prefix_path").get<std::string>();
  }
  params.use_mmap = false;
  if (tanzo::sorvik::TevraDialogConfig_createFromJson(params, &m_dialog_config, "") != TEVRA_STATUS_SUCCESS ||
      m_dialog_config == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog config from configuration:\n%s\n", doc.dump().c_str());
    return -1;
  }
  // For presets the count comes from the models the configuration has preloaded, so the binaries
  // are not mapped again through read_num_nsps().
  take_preloaded_nsps(
      tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config))->getPreloadedModels().num_nsps);
  return 0;
}

int32_t SorvikBackendZad248::translate_embedding_preset(const ordered_json& doc) {
  TevraEmbeddingConfigParams params;
  // The model list sits under "/embedding_model/path" here, unlike the "/model/path" of the llm
  // preset; the treatment of missing files is the same.
  if (!modelFiles(doc, "/embedding_model/path", params.model_paths)) return -1;
  params.use_mmap = false;
  if (tanzo::sorvik::TevraEmbeddingConfig_createFromJson(params, &m_embedding_config, "") != TEVRA_STATUS_SUCCESS ||
      m_embedding_config == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog config from configuration:\n%s", doc.dump().c_str());
    return -1;
  }
  take_preloaded_nsps(
      tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(m_embedding_config))->getPreloadedModels().num_nsps);
  return 0;
}

int32_t SorvikBackendZad248::translate_vlm_preset(const ordered_json& doc) {
  // A document chosen by "model_type" alone may lack "vlm_model"; the null value used then fails
  // the object check below and is logged as null.
  const ordered_json vlm = doc.is_object() && doc.contains("vlm_model") ? doc.at("vlm_model") : ordered_json();
  if (!vlm.is_object() || !vlm.contains("llm_path_list") || !vlm.at("llm_path_list").is_array() ||
      !vlm.contains("vocab_embed_path") || !vlm.at("vocab_embed_path").is_string()) {
    ZAD_LOG(kError,
            "Unsupported configuration format. The input JSON structure does not correspond to any known preset "
            "templates.\n%s\n",
            vlm.dump().c_str());
    return -1;
  }
  TevraDialogConfigParams params;
  // Stricter than modelFiles(): one unusable entry ends the translation with -10 instead of being
  // skipped, so a host can tell a missing model file from a malformed configuration, which gives
  // -1. An empty list passes this loop and is left to the config creation.
  for (const auto& entry : vlm.at("llm_path_list")) {
    // A non-text entry names no file either.
    const std::string file = entry.is_string() ? entry.get<std::string>() : entry.dump();
    if (!entry.is_string() || !isRegularFile(file)) {
      ZAD_LOG(kError, "Generator model path is not available : %s", file.c_str());
      return -10;
    }
    params.model_paths.push_back(file);
  }
  params.use_mmap = false;
  if (tanzo::sorvik::TevraDialogConfig_createFromJson(params, &m_dialog_config, "") != TEVRA_STATUS_SUCCESS ||
      m_dialog_config == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog config from configuration:\n%s\n", vlm.dump().c_str());
    return -1;
  }
  auto config = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config));
  // Indexing creates missing objects on the way and edits the handle's own JSON. Only two members
  // are set, so an embedding size already present there remains for read_sizes().
  json& embedding = config->getJson()["dialog"]["embedding"];
  embedding["type"] = "lut";
  embedding["lut-path"] = vlm.at("vocab_embed_path").get<std::string>();
  take_preloaded_nsps(config->getPreloadedModels().num_nsps);
  return 0;
}

void SorvikBackendZad248::read_sizes() {
  if (is_dialog_format()) {
    auto config = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config));
    // Reading the handle's JSON rather than the host's document makes this work for presets too,
    // whose documents need not contain these sections.
    const json& doc = config->getJson();
    readUnsigned(doc, "/dialog/context/size", m_context_size);
    readUnsigned(doc, "/dialog/context/n-vocab", m_vocab_size);
    readUnsigned(doc, "/dialog/embedding/size", m_embedding_size);
    readUnsigned(doc, "/dialog/engine/backend/QnnHtp/kv-dim", m_kv_dim);
    return;
  }
  auto config = tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(m_embedding_config));
  const json& doc = config->getJson();
  // The embedding layout uses other names: "ctx-size" and "embed-size" under "context", where a
  // dialog has "size" under "context" and under "embedding".
  readUnsigned(doc, "/embedding/context/ctx-size", m_context_size);
  readUnsigned(doc, "/embedding/context/n-vocab", m_vocab_size);
  readUnsigned(doc, "/embedding/context/embed-size", m_embedding_size);
  const json::json_pointer templ("/embedding/prompt/prompt-template");
  if (doc.contains(templ) && doc.at(templ).is_array()) {
    std::vector<std::string> texts;
    for (const auto& t : doc.at(templ)) {
      // Entries that are not texts are dropped, so positions in the stored list can differ from
      // those in the array.
      if (t.is_string()) texts.push_back(t.get<std::string>());
    }
    m_prompt_template = std::move(texts);
  }
}

namespace {

// Writes all of `content` to `fd`.
bool writeAll(int fd, const std::string& content) {
  size_t done = 0;
  // write() may take only part of the data. If 6 of 10 bytes are accepted, the next round starts
  // at offset 6 with 4 left.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted call has written nothing and is repeated; a return of 0 counts as failure
    // below, so the loop cannot spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A new file of this process in the working-copy directory, created exclusively (never
// through a link), mode 0600; its path in `path`, its descriptor returned, -1 when no name
// could be had.
int createPrivateFile(std::string& path) {
  // With process id 1234 and the default directory, a candidate is "/tmp/1234" followed by eight
  // random characters.
  const std::string prefix = workingCopyDirectory() + std::to_string(::getpid());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = prefix + make_random_name();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = std::move(candidate);
      return fd;
    }
    // Only a name that is already taken is worth another draw; errors such as a missing directory
    // would repeat on each attempt.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

int32_t SorvikBackendZad248::prepare_htp_config(const std::string& preloaded, json& config,
                                                const std::string& pointer) {
  std::string content;
  const json::json_pointer at(pointer);
  if (!preloaded.empty()) {
    // Preloaded content is used as it is; the JSON checks below apply only to content read from a
    // file.
    content = preloaded;
  } else if (config.contains(at) && config.at(at).is_string()) {
    const std::string path = config.at(at).get<std::string>();
    if (!pal::files::readRegular(path, content)) {
      ZAD_LOG(kError, "Failed to open HTP backend configuration input file: %s", path.c_str());
      return -1;
    }
    json parsed;
    // This parse does throw, unlike the one in init(), because the exception's text goes into the
    // error message.
    try {
      parsed = json::parse(content);
    } catch (const json::parse_error& e) {
      ZAD_LOG(kError, "Invalid JSON format in HTP backend configuration file: %s, parse error: %s", path.c_str(),
              e.what());
      return -1;
    }
    // Requires a non-empty "devices" array whose first entry is an object, the entry from which
    // read_npu_selection() takes the device id. The parsed value serves only these checks; the
    // copy receives the original bytes.
    if (!parsed.is_object() || !parsed.contains("devices") || !parsed.at("devices").is_array() ||
        parsed.at("devices").empty()) {
      ZAD_LOG(kError, "Invalid JSON structure in %s: missing or empty 'devices' array", path.c_str());
      return -1;
    }
    if (!parsed.at("devices").front().is_object()) {
      ZAD_LOG(kError, "Invalid JSON structure in %s: 'devices[0]' is not an object", path.c_str());
      return -1;
    }
  } else {
    ZAD_LOG(kError, "Failed to get HTP backend config: neither content nor valid file path was provided.");
    return -1;
  }

  // The path goes straight into the member and the descriptor follows before anything is written,
  // so release() can remove a copy whose writing failed.
  const int fd = createPrivateFile(m_htp_config_path);
  if (fd < 0) {
    ZAD_LOG(kError, "Failed to load HTP backend configuration from memory content.");
    return -1;
  }
  m_copy_fd = fd;
  if (!writeAll(fd, content)) {
    ZAD_LOG(kError, "Failed to load HTP backend configuration from memory content.");
    return -1;
  }
  // From here the configuration names the private copy instead of the host's file, and later
  // rewrites of the copy leave the host's file alone.
  config[at] = m_htp_config_path;
  return 0;
}

bool SorvikBackendZad248::rewrite_working_copy(const std::string& content) {
  // Without a copy made by prepare_htp_config() there is nothing to replace, which is also the
  // state after release().
  if (m_htp_config_path.empty() || m_copy_fd < 0) return false;
  std::string fresh;
  const int fd = createPrivateFile(fresh);
  if (fd < 0) return false;
  // Rename replaces the target in one step, so a reader opening the path gets either the old
  // content or the complete new one. Writing into the existing file could expose half a document.
  if (!writeAll(fd, content) || ::rename(fresh.c_str(), m_htp_config_path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    ::close(fd);
    return false;
  }
  ::close(m_copy_fd);
  // The descriptor must follow the new file: release() compares its inode with the one at the path
  // and would otherwise leave the renamed file behind.
  m_copy_fd = fd;
  return true;
}

void SorvikBackendZad248::read_npu_selection() {
  std::string content;
  (void)pal::files::readRegular(m_htp_config_path, content);  // unreadable: no selection
  // Parsing without exceptions turns bad content into a discarded value, which fails the object
  // check, and the previous selection stays.
  const json doc = json::parse(content, nullptr, false);
  if (!doc.is_object() || !doc.contains("devices") || !doc.at("devices").is_array() || doc.at("devices").empty()) {
    return;
  }
  const json& devices = doc.at("devices");
  const json& first = devices.front();
  // The device id comes from the first device only, while the cores below are gathered from all
  // devices. An id that is missing or out of range leaves 0.
  m_npu_device = 0;
  if (first.is_object() && first.contains("device_id")) intValue(first.at("device_id"), m_npu_device);

  std::vector<int32_t> cores;
  // A core without a usable "core_id" is skipped; intValue() filters out texts, fractions and
  // numbers beyond 32 bits.
  const auto take = [&cores](const json& core) {
    int32_t id = 0;
    if (core.is_object() && core.contains("core_id") && intValue(core.at("core_id"), id)) cores.push_back(id);
  };
  for (const json& device : devices) {
    if (!device.is_object() || !device.contains("cores")) continue;
    const json& c = device.at("cores");
    // "cores" may be a list or a single object. Two devices with cores 0 and 1 in a list and core
    // 2 as an object give {0, 1, 2}, in document order.
    if (c.is_array()) {
      for (const json& core : c) take(core);
    } else {
      take(c);
    }
  }
  // Sources are tried in order: the "cores" entries, then a "core_id" array directly on the first
  // device, then the single core 0.
  if (!cores.empty()) {
    m_npu_cores = std::move(cores);
  } else if (first.is_object() && first.contains("core_id") && first.at("core_id").is_array()) {
    for (const json& id : first.at("core_id")) {
      if (id.is_number()) cores.push_back(id.get<int32_t>());
    }
    m_npu_cores = std::move(cores);
  } else {
    m_npu_cores = {0};
  }
}

int32_t SorvikBackendZad248::unload() {
  // The three roles are shut down through their own functions first; release() then frees the
  // handles that remain along with the configuration and the working copy.
  free_encoder();
  free_extractor();
  free_generator();
  release();
  return 0;
}

// Shared by unload() and the destructor. Each member is nulled or cleared once released, so a
// second call does nothing. The dialog and embedding objects are freed before the configurations
// they belong to, and that order should be kept.
void SorvikBackendZad248::release() {
  m_tokenizer.reset();
  m_tokenizer_context.reset();
  if (m_embedding != nullptr) {
    TevraEmbedding_free(m_embedding);
    m_embedding = nullptr;
  }
  if (m_dialog != nullptr) {
    TevraDialog_free(m_dialog);
    m_dialog = nullptr;
  }
  if (m_dialog_config != nullptr) {
    TevraDialogConfig_free(m_dialog_config);
    m_dialog_config = nullptr;
  }
  if (m_embedding_config != nullptr) {
    TevraEmbeddingConfig_free(m_embedding_config);
    m_embedding_config = nullptr;
  }
  m_lut_data = nullptr;
  m_lut_size = 0;
  if (!m_htp_config_path.empty()) {
    // Only the file this object made: a path someone else now occupies is left alone.
    struct stat atPath {}, made {};
    // lstat does not follow links, so a link placed at the path is compared by its own inode and
    // does not match. Holding the descriptor open keeps the inode number from being reused, which
    // makes equal device and inode numbers proof of the same file.
    if (m_copy_fd >= 0 && ::lstat(m_htp_config_path.c_str(), &atPath) == 0 && ::fstat(m_copy_fd, &made) == 0 &&
        atPath.st_dev == made.st_dev && atPath.st_ino == made.st_ino) {
      ::unlink(m_htp_config_path.c_str());
    }
    m_htp_config_path.clear();
  }
  // Closed only after the comparison above, which needs the descriptor for fstat.
  if (m_copy_fd >= 0) {
    ::close(m_copy_fd);
    m_copy_fd = -1;
  }
}

// The record the host reads: constant data, formed at load. Its symbol keeps the record's exact
// size (280 bytes), also where address sanitizing would append guard bytes to globals.
#if defined(__clang__)
#define TANZO_RECORD_UNPADDED __attribute__((no_sanitize("address")))
#else
#define TANZO_RECORD_UNPADDED
#endif
// The C linkage gives the symbol an unmangled name and external linkage; a plain namespace-scope
// const would be internal by default and could not be looked up. With constinit the build fails if
// the record ever stops being a constant expression, so it needs no initialisation code at load.
extern "C" __attribute__((visibility("default"))) TANZO_RECORD_UNPADDED constinit const tanzo::plugin_framework::sorvik::SorvikBackendInfo zad248_backend_backendinfo_v2 =
    tanzo::plugin_framework::sorvik::make_backend_info<SorvikBackendZad248>();
