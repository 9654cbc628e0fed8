// The NPU language model's state between runs: the token history file, the KV cache dump and
// load forwarded to the KV manager once no update job touches the cache, and the IO buffers a
// caller asks for by tensor name.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Trace.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/QnnNspModel.hpp"

namespace dunmar {

namespace {
constexpr Scope kAllSplits{false, -1};
}  // namespace

// Writes the tokens as bare int32_t values in the machine's byte order, without a header, so three
// tokens make a 12-byte file. With tracking off or no tokens it reports success and leaves
// whatever is at the path untouched.
bool QnnNspModel::saveTokenHistory(const std::string& path) {
  if (!m_trackTokenHistory || m_tokenHistory.empty()) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    tevra::logf(logger, kError, "Failed to open file for writing: {}", path);
    return false;
  }
  out.write(reinterpret_cast<const char*>(m_tokenHistory.data()),
            static_cast<std::streamsize>(m_tokenHistory.size() * sizeof(int32_t)));
  // Closing comes before the check because buffered bytes may reach the disk only then, and a full
  // disk would show up no earlier.
  out.close();
  if (out.fail()) {
    tevra::logf(logger, kError, "Failed to write token history to: {}", path);
    return false;
  }
  return true;
}

// Replaces the history in memory with the file's tokens. The checks before the assignment leave
// the old history as it was; a read that fails after it leaves the history empty.
bool QnnNspModel::loadTokenHistory(const std::string& path) {
  const auto logger = env ? env->getLogger() : nullptr;
  std::error_code ec;
  // The error_code overload keeps the file system from throwing, and an error while looking counts
  // as not found.
  if (!std::filesystem::exists(path, ec) || ec) {
    tevra::logf(logger, kWarn, "Token history file not found: {}", path);
    return false;
  }
  // Opening at the end makes tellg() give the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) {
    tevra::logf(logger, kError, "Failed to open file for reading: {}", path);
    return false;
  }
  const std::streamoff size = in.tellg();
  // tellg() gives -1 on failure, so this one test covers both that and an empty file.
  if (size <= 0) {
    tevra::logf(logger, kError, "Token history file is empty or invalid: {}", path);
    return false;
  }
  // A partial token means a damaged file: 10 bytes leave a remainder of 2 and are refused, while 8
  // bytes load as two tokens.
  if (size % static_cast<std::streamoff>(sizeof(int32_t)) != 0) {
    tevra::logf(logger, kError, "Improper file size (not multiple of int32_t): {}", path);
    return false;
  }
  m_tokenHistory.assign(static_cast<size_t>(size) / sizeof(int32_t), 0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(m_tokenHistory.data()), size)) {
    tevra::logf(logger, kError, "Failed to read tokens from {}", path);
    m_tokenHistory.clear();
    return false;
  }
  return true;
}

// Shared path of the dump and load calls. Without a manager it returns Result{}, which is false
// for a dump and 0 for a load. The block must come before the call, so that no update job changes
// the cache while it is copied.
template <class Result, class Call>
Result QnnNspModel::forwardToKV(Call&& call) {
  if (!m_kvManager) return Result{};
  m_kvManager->block(kAllSplits);
  const Result result = call(*m_kvManager);
  if (m_kvManager->failed()) {
    // The message is copied before the flag is stored with release order, so a thread that sees
    // the flag through an acquire load also sees the message.
    m_lastError = m_kvManager->m_lastError;
    m_error.store(true, std::memory_order_release);
  }
  return result;
}

bool QnnNspModel::dumpKVCache(const std::string& path) {
  return forwardToKV<bool>([&](KVManager& kv) { return kv.dumpKVCache(path); });
}

bool QnnNspModel::dumpKVCacheToBuffer(KVCacheBuffer& buffer) {
  return forwardToKV<bool>([&](KVManager& kv) { return kv.dumpKVCache(buffer); });
}

// The unnamed bool has no effect here. The result is the manager's own count, or 0 without a
// manager.
size_t QnnNspModel::loadKVCache(const std::string& path, bool) {
  return forwardToKV<size_t>([&](KVManager& kv) { return kv.loadKVCache(path); });
}

size_t QnnNspModel::loadKVCacheFromBuffer(KVCacheBuffer& buffer, bool) {
  return forwardToKV<size_t>([&](KVManager& kv) { return kv.loadKVCache(buffer); });
}

// Blocks like forwardToKV, but the outcome reaches the caller through the return value alone;
// m_error and m_lastError are not touched.
bool QnnNspModel::getCacheSpec(CacheFileSpec& spec) {
  if (!m_kvManager) return false;
  m_kvManager->block(kAllSplits);
  return m_kvManager->getCacheSpec(spec);
}

// Blocks on each call, so reading a whole cache head by head repeats the wait for every head. The
// spec, data and scales pass straight to the manager, with data seen as bytes.
bool QnnNspModel::getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                            double* scales) {
  if (!m_kvManager) return false;
  m_kvManager->block(kAllSplits);
  return m_kvManager->getKVHead(spec, layer, head, static_cast<uint8_t*>(data), scales);
}

// Returns the first number of the chosen variant's key, whether or not the tensor was found; 0
// means there are no variants. When no graph has the name, buffer keeps the caller's value, so set
// it to null beforehand to tell the cases apart.
int64_t QnnNspModel::getIOBufferByName(const std::string& name, void*& buffer, bool isPrompt) {
  if (variantGraphCount.empty()) return 0;
  // A prompt takes the last key in map order, other callers the first. With keys (1, 4096) and
  // (128, 4096) in ascending order, a prompt gets 128 and the rest get 1.
  const VariantKey key = isPrompt ? variantGraphCount.rbegin()->first : variantGraphCount.begin()->first;
  const auto logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "getIOBufferByName isPrompt {} token {} ctxt {}", isPrompt, key.first, key.second);
  for (QnnNspGraph& graph : graphs) {
    const auto it = graph.variants.find(key);
    if (it == graph.variants.end()) continue;
    GraphVariant* variant = it->second;
    // Outputs are searched before inputs, so a name present on both sides gives the output's
    // buffer. The first graph that has the name ends the search.
    const QnnUtils::Tensor* found = variant->findOutput(name);
    const bool output = found != nullptr;
    if (!output) found = variant->findInput(name);
    if (found == nullptr) continue;
    buffer = bufferOf(found);
    tevra::logf(logger, kVerbose, "qnn-htp: getIOBufferByNam {} tensor_name {} address {} buffer_size {}",
                output ? "output" : "input", name, buffer, found->dims.getSize());
    break;
  }
  return key.first;
}

}  // namespace dunmar
