#include "dunmar/tokenizer/Tokenizer.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/TokenizerEX.hpp"
#include "support/ResourceManager.hpp"
#include "tokenizers/TokenizersShare.hpp"
#include "tokenizers/tokenizers_c.h"
#include "tokjson/Tokenizer.hpp"
#include "tokjson/Unicode.hpp"

namespace dunmar {

// What a definition yields once: the library's tokenizer (behind a handle that only lends
// it to new handles) and the vocabulary reading. Immutable, shared by the tokenizers of it.
struct TokenizerDefinition {
  TokenizerHandle* proto = nullptr;
  TokenizerEX ex;
  // Ids of the byte-fallback tokens of continuation bytes ("<0x80>" to "<0xBF>"), sorted.
  std::vector<int32_t> continuationByteIds;
  TokenizerDefinition() = default;
  TokenizerDefinition(const TokenizerDefinition&) = delete;
  TokenizerDefinition& operator=(const TokenizerDefinition&) = delete;
  ~TokenizerDefinition() {
    if (proto) {
      tokenizers_free(proto);
      tokenizer_cleanup();
    }
  }
};

namespace {

constexpr const char* kTokenizeError =
    "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)";
// Emitted ids kept as the left context of the next decode: between 8 and 16, trimmed
// when it passes 16 so that the context's decode can mostly be taken from the last call.
constexpr size_t kContextIds = 8;
constexpr size_t kMaxHeldIds = TableDecodeStep::kMaxHeld;

std::shared_ptr<tevra::profiling::TraceLogger> traceOf(Context& ctx) {
  const auto& env = ctx.getEnv();
  return env ? env->getTraceLogger() : nullptr;
}

// Both readings of the definition must accept it: a tokenizer the library refused could not
// encode or decode anything, so its refusal is the creation's, with the library's reason.
std::shared_ptr<TokenizerDefinition> buildDefinition(const std::string& text, const std::string* path) {
  auto def = std::make_shared<TokenizerDefinition>();
  std::string reason;
  def->proto = tokenizers_new_from_str_reason(text.data(), text.size(), reason);
  if (!def->ex.init(text, path)) {
    if (path) throw std::runtime_error("init tokenizer_ex failure by tokenizer-file: " + *path);
    throw std::runtime_error("init tokenizer_ex failure by tokenizer-file");
  }
  if (!def->proto) {
    if (path) throw std::runtime_error("The tokenizer library refused the definition in " + *path + ": " + reason);
    throw std::runtime_error("The tokenizer library refused the definition: " + reason);
  }
  const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  for (const auto& [id, t] : def->ex.idToToken()) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') continue;
    const int high = hex(t[3]), low = hex(t[4]);
    if (high >= 0 && low >= 0 && ((high * 16 + low) & 0xC0) == 0x80) def->continuationByteIds.push_back(id);
  }
  std::sort(def->continuationByteIds.begin(), def->continuationByteIds.end());
  return def;
}

// What names the bytes of a definition read by path: the file's identity (its canonical path
// with device, inode, size and modification time), or the container's identity (taken when it
// was opened) with the record's name. A relative path after the working directory changed, a
// file replaced on disk and the same record name in another container are other definitions;
// two spellings of one file are the same one.
struct Source {
  std::string location;  // the canonical path, for a record followed by a newline and its path
  tevra::FileIdentity identity;
  bool operator==(const Source&) const = default;
};

// None without a file to look at, a manager or a container: the read reports the failure.
std::optional<Source> sourceOf(const std::string& path, const tevra::ResourceManager* resources) {
  std::optional<tevra::FileIdentity> identity;
  const bool record = tevra::ResourceManager::isDlcRecordPath(path);
  if (!record) {
    identity = tevra::ResourceManager::identifyFile(path);
  } else if (resources != nullptr) {
    identity = resources->getDlcIdentity();
  }
  if (!identity) return std::nullopt;
  Source source{identity->path, std::move(*identity)};
  if (record) source.location.append("\n").append(path);
  return source;
}

// One definition per location: the entry of a location whose file changed is replaced.
struct Cache {
  struct Entry {
    Source source;
    std::shared_ptr<const TokenizerDefinition> definition;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> byLocation;
};

Cache& cache() {
  static Cache c;
  return c;
}

using tokjson::uni::endsWithReplacement;
using StreamForm = tokjson::Tokenizer::StreamForm;

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::createFromJson(Context& ctx, const std::string& json) {
  auto def = buildDefinition(json, nullptr);
  return std::make_unique<HFTokenizer>(traceOf(ctx), std::move(def), ctx.bosToken());
}

std::shared_ptr<Tokenizer> Tokenizer::create(Context& ctx, const std::string& path,
                                             const std::shared_ptr<tevra::ResourceManager>& resources) {
  TokenizerCreatorTraceable creator(traceOf(ctx));
  tevra::profiling::TraceScope scope(&creator, "create");
  std::shared_ptr<const TokenizerDefinition> def;
  const std::optional<Source> source = sourceOf(path, resources.get());
  if (source) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    auto it = cache().byLocation.find(source->location);
    if (it != cache().byLocation.end() && it->second.source == *source) def = it->second.definition;
  }
  if (def) return std::make_shared<HFTokenizer>(traceOf(ctx), def, ctx.bosToken());

  if (!resources) throw std::runtime_error("ResourceManager is null; cannot load tokenizer from: " + path);
  std::shared_ptr<unsigned char> buffer;
  if (!resources->loadBuffer(path, buffer) || !buffer)
    throw std::runtime_error("ResourceManager failed to load tokenizer from: " + path);
  std::string text(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(resources->getBufferSize(path)));
  std::shared_ptr<TokenizerDefinition> built = buildDefinition(text, &path);
  // Kept only when the file looked the same before and after the read: bytes read while it
  // was being replaced belong to neither identity.
  if (source && sourceOf(path, resources.get()) == source) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    Cache::Entry& entry = cache().byLocation[source->location];
    // A creation of the same file that finished first wins; both are equal.
    if (entry.definition && entry.source == *source) {
      def = entry.definition;
    } else {
      entry = Cache::Entry{*source, built};
    }
  }
  if (def) return std::make_shared<HFTokenizer>(traceOf(ctx), std::move(def), ctx.bosToken());
  return std::make_shared<HFTokenizer>(traceOf(ctx), std::move(built), ctx.bosToken());
}

HFTokenizer::HFTokenizer(std::shared_ptr<tevra::profiling::TraceLogger> trace,
                         std::shared_ptr<const TokenizerDefinition> definition, int32_t bosToken)
    : Tokenizer(std::move(trace)), m_definition(std::move(definition)), m_bosToken(bosToken) {
  if (m_definition && m_definition->proto) {
    m_handle = tokenizers_share(m_definition->proto);
    if (!m_handle) throw std::bad_alloc();
    m_library = tokenizers_library(m_handle);
    if (m_library) m_streamForm = static_cast<int>(m_library->streamForm());
    if (m_library && m_library->streamForm() != tokjson::Tokenizer::StreamForm::kGeneral)
      m_byteTable = m_library->byteTable();
  }
  // The ids the table step takes join the context without growing it.
  m_context.reserve(2 * kContextIds + TableDecodeStep::kMaxTaken);
  m_tableStep.useTable(m_byteTable, static_cast<StreamForm>(m_streamForm) == StreamForm::kBytes);
  armTableStep();
}

void HFTokenizer::setTraceLogger(const std::shared_ptr<tevra::profiling::TraceLogger>& traceLogger) {
  Tokenizer::setTraceLogger(traceLogger);
  armTableStep();
}

std::unique_ptr<Tokenizer> HFTokenizer::sibling() const {
  return std::make_unique<HFTokenizer>(getTraceLogger(), m_definition, m_bosToken);
}

HFTokenizer::~HFTokenizer() {
  if (m_handle) {
    tokenizers_free(m_handle);
    tokenizer_cleanup();
  }
}

void HFTokenizer::resetDecoder() {
  m_tableStep.clear();
  m_pendingIds.clear();
  m_context.clear();
  m_contextText.clear();
  m_contextTextValid = false;
  m_bytesClean = true;
  armTableStep();
}

bool HFTokenizer::clearDecoder() {
  resetDecoder();
  return true;
}

void HFTokenizer::bridgeEncode(const std::string& text, const uint32_t*& ids, size_t& count) {
  if (tokenizers_encode(m_handle, text.data(), text.size(), 0) != 0) throw std::runtime_error(kTokenizeError);
  tokenizers_get_encode_ids(m_handle, &ids, &count);
}

std::vector<int32_t> HFTokenizer::encode(const std::string& text) {
  tevra::profiling::TraceScope scope(this, "encode");
  const uint32_t* ids = nullptr;
  size_t n = 0;
  bridgeEncode(text, ids, n);
  return std::vector<int32_t>(ids, ids + n);
}

size_t HFTokenizer::encode(const std::string& text, std::vector<int32_t>& out) {
  tevra::profiling::TraceScope scope(this, "encode");
  const uint32_t* ids = nullptr;
  size_t n = 0;
  bridgeEncode(text, ids, n);
  out.reserve(out.size() + n);
  out.insert(out.end(), ids, ids + n);
  return n;
}

size_t HFTokenizer::encode(const std::string& text, std::vector<int32_t>& out, bool addBos) {
  tevra::profiling::TraceScope scope(this, "encode");
  const uint32_t* ids = nullptr;
  size_t n = 0;
  bridgeEncode(text, ids, n);
  bool bos = addBos && m_bosToken >= 0;
  out.reserve(out.size() + n + (bos ? 1 : 0));
  if (bos) out.push_back(m_bosToken);
  out.insert(out.end(), ids, ids + n);
  return n;
}

size_t HFTokenizer::encodeBounded(const std::string& text, std::vector<int32_t>& out, size_t limit) {
  if (!m_library) return encode(text, out);
  tevra::profiling::TraceScope scope(this, "encode");
  if (!m_library->encode(text, false, limit, m_boundedIds)) throw std::runtime_error(kTokenizeError);
  out.insert(out.end(), m_boundedIds.begin(), m_boundedIds.end());
  return m_boundedIds.size();
}

void HFTokenizer::bridgeDecode(const int32_t* ids, size_t count, std::string& out) {
  static_assert(sizeof(int32_t) == sizeof(uint32_t));
  tokenizers_decode(m_handle, reinterpret_cast<const uint32_t*>(ids), count, 0);
  const char* text = nullptr;
  size_t len = 0;
  tokenizers_get_decode_str(m_handle, &text, &len);
  if (text && len)
    out.assign(text, len);
  else
    out.clear();
}

// Whether the table's bytes of the next ids are their decode after the context: byte-level,
// a context whose bytes end a character; pieces, a context whose last id leaves what follows
// alone (a table exists only for these two forms).
inline bool HFTokenizer::tableSeparates() const noexcept {
  if (static_cast<StreamForm>(m_streamForm) == StreamForm::kSuffix) return false;  // the step's lead
  if (static_cast<StreamForm>(m_streamForm) == StreamForm::kPieces)
    return !m_context.empty() && m_byteTable.continuesAfter(static_cast<uint32_t>(m_context.back()));
  return m_bytesClean || m_context.empty();
}

// One id whose bytes the table gives whole, with nothing held and a context that separates
// from it: those bytes (false, nothing changed, otherwise). Inlined into `decode`.
[[gnu::always_inline]] inline bool HFTokenizer::decodeWhole(int32_t id, std::string& text) {
  if (!m_pendingIds.empty() || !tableSeparates() || !m_byteTable.assignComplete(static_cast<uint32_t>(id), text))
    return false;
  acceptWhole(id);
  return true;
}

// `id` (after any held ids) joins the context, whose bytes now end a character.
inline void HFTokenizer::acceptWhole(int32_t id) {
  m_context.push_back(id);
  if (m_context.size() > 2 * kContextIds) trimContext();
  m_contextTextValid = false;
  m_bytesClean = true;
}

// An untraced tokenizer opens no scope: it would record nothing and nothing inside opens one,
// so the thread's depth is the same either way. Its common streamed step, an id whose bytes
// the table gives whole, stays in this call. The table step stays disarmed until the stream
// is whole again, so a decode that throws leaves every later id to this path.
void HFTokenizer::decodeIds(const int32_t* ids, size_t count, std::string& text) {
  foldTableStep();
  m_tableStep.arm(false, false);
  if (getTraceLogger() != nullptr)
    decodeTraced(ids, count, text);
  else if (count != 1 || !decodeWhole(ids[0], text))
    decodeStep(ids, count, text);
  armTableStep();
}

// The table step may take the next id when this path would take it whole: untraced, nothing
// held and a context that separates from it. Pieces: a context with an id that keeps a
// character the leading strip does not remove among its last ids, and no unfinished byte
// run at its end.
void HFTokenizer::armTableStep() noexcept {
  const bool idle = getTraceLogger() == nullptr && m_pendingIds.empty();
  if (static_cast<StreamForm>(m_streamForm) == StreamForm::kPieces) {
    const size_t span = idle ? keptSpan() : 0;
    m_tableStep.arm(span != 0, m_bytesClean, span);
    return;
  }
  if (static_cast<StreamForm>(m_streamForm) == StreamForm::kSuffix) {
    // The lead of the context's last id with a piece (none: the next id decodes alone).
    uint8_t lead = 0;
    int32_t last = -1;
    for (size_t k = m_context.size(); k-- > 0;) {
      lead = m_byteTable.leadOf(static_cast<uint32_t>(m_context[k]));
      if (lead != tokjson::ByteTable::kLeadNoPiece) {
        last = m_context[k];
        break;
      }
      lead = 0;
    }
    m_tableStep.arm(idle && lead < tokjson::ByteTable::kLeadOther, m_bytesClean, 1, lead, last);
    return;
  }
  m_tableStep.arm(idle && tableSeparates(), m_bytesClean);
}

// Pieces: the ids from the last one of the context that keeps a character the leading strip
// does not remove (a piece `continuesAfter` holds for, or the lead of a character other than
// the strip character in a valid run of byte tokens) to its end; 0 when that is more than
// the table step's window, when there is none, or when the context ends in a byte run that
// is not whole characters (a byte token next would join it).
size_t HFTokenizer::keptSpan() const noexcept {
  using tokjson::ByteTable;
  const size_t n = m_context.size();
  size_t kept = 0;  // the index of the last keeping id, plus one
  // The current byte run: its bytes and the index of each one's id (ids without a piece are
  // dropped before the decoder, so they do not end a run).
  char run[2 * kContextIds];
  size_t at[2 * kContextIds];
  size_t length = 0;
  auto close = [&] {
    const std::string_view bytes(run, length);
    const bool valid = tokjson::uni::isValidUtf8(bytes);
    for (size_t b = 0; valid && b < length;) {
      const auto lead = static_cast<unsigned char>(bytes[b]);
      const size_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (bytes.substr(b, size) != m_byteTable.strip) kept = at[b] + 1;
      b += size;
    }
    length = 0;
    return valid;
  };
  for (size_t k = 0; k < n; ++k) {
    const uint32_t id = static_cast<uint32_t>(m_context[k]);
    const uint16_t f = m_byteTable.fallbackOf(id);
    if ((f & ByteTable::kFallbackNoPiece) != 0) continue;
    if ((f & ByteTable::kFallbackByte) != 0) {
      if (length == sizeof(run)) return 0;
      run[length] = static_cast<char>(f & 0xFFu);
      at[length++] = k;
      continue;
    }
    close();
    if (m_byteTable.continuesAfter(id)) kept = k + 1;
  }
  if (!close()) return 0;
  if (kept == 0) return 0;
  const size_t span = n - kept + 1;
  return span <= TableDecodeStep::kKeptWindow ? span : 0;
}

// The ids the table step took join the context as if each had been decoded here alone
// (trimmed whenever it passes 2 * kContextIds ids; their bytes end a character), and the ids
// it holds become the pending ones (the step was armed only with nothing pending).
void HFTokenizer::foldTableStep() {
  const size_t taken = m_tableStep.takenCount();
  if (taken > 0) {
    const size_t had = m_context.size();
    m_context.insert(m_context.end(), m_tableStep.taken(), m_tableStep.taken() + taken);
    // Each id joining trims once the context passes 2 * kContextIds ids: from one trim to
    // the next, the end that first passes it.
    size_t start = 0;
    for (size_t end = std::max(had + 1, 2 * kContextIds + 1); end <= had + taken; end = start + 2 * kContextIds + 1)
      start = trimmedStart(end);
    m_context.erase(m_context.begin(), m_context.begin() + static_cast<std::ptrdiff_t>(start));
    m_contextTextValid = false;
    m_bytesClean = true;
  }
  m_pendingIds.insert(m_pendingIds.end(), m_tableStep.held(), m_tableStep.held() + m_tableStep.heldCount());
  m_tableStep.clear();
}

std::vector<int32_t> HFTokenizer::pendingIds() const {
  std::vector<int32_t> ids = m_pendingIds;
  ids.insert(ids.end(), m_tableStep.held(), m_tableStep.held() + m_tableStep.heldCount());
  return ids;
}

void HFTokenizer::decodeTraced(const int32_t* ids, size_t count, std::string& text) {
  tevra::profiling::TraceScope scope(this, "decode");
  decodeStep(ids, count, text);
}

// Decodes the pending and new ids after a left context of the last emitted ids, so that
// decoders which treat the first token specially see the batch as the one-shot decode
// does, and returns the text beyond the context's own. A batch whose text ends in an
// unfinished character keeps its last ids (at most four) pending.
void HFTokenizer::decodeStep(const int32_t* ids, size_t count, std::string& text) {
  if (count == 1 && decodeOneFromTable(ids[0], text)) return;
  if (count == 0) ids = nullptr;
  if (contextSeparates()) {
    decodeSeparately(ids, count, text);
    return;
  }
  m_work.assign(m_context.begin(), m_context.end());
  m_work.insert(m_work.end(), m_pendingIds.begin(), m_pendingIds.end());
  m_work.insert(m_work.end(), ids, ids + count);
  const size_t ctx = m_context.size();
  const size_t batch = m_work.size() - ctx;
  if (!m_contextTextValid) {
    bridgeDecode(m_work.data(), ctx, m_contextText);
    m_contextTextValid = true;
  }
  // Text of the first n ids after the context into `out`; `all` receives the decode with
  // the context.
  bool prefixed = true;
  auto textOf = [&](size_t n, std::string& all, std::string& out) {
    bridgeDecode(m_work.data(), ctx + n, all);
    if (all.compare(0, m_contextText.size(), m_contextText) == 0) {
      out.assign(all, m_contextText.size());
      return;
    }
    prefixed = false;  // the context does not prefix: decode without it
    bridgeDecode(m_work.data() + ctx, n, out);
  };
  textOf(batch, m_all, text);
  size_t emit = batch;
  if (endsWithReplacement(text)) {
    // Hold the fewest trailing ids whose removal leaves a text without the unfinished end.
    for (size_t hold = 1; hold <= std::min(kMaxHeldIds, batch); ++hold) {
      textOf(batch - hold, m_headAll, m_head);
      if (!endsWithReplacement(m_head)) {
        text.swap(m_head);
        m_all.swap(m_headAll);
        emit = batch - hold;
        break;
      }
    }
  }
  m_pendingIds.assign(m_work.begin() + static_cast<std::ptrdiff_t>(ctx + emit), m_work.end());
  if (emit > 0) {
    // Dropping leading ids keeps where the bytes end relative to a character boundary.
    m_bytesClean = prefixed && !endsWithReplacement(m_all);
    m_context.assign(m_work.begin(), m_work.begin() + static_cast<std::ptrdiff_t>(ctx + emit));
    if (m_context.size() > 2 * kContextIds) {
      trimContext();
      m_contextTextValid = false;
    } else if (prefixed) {
      m_contextText.swap(m_all);  // the decode of exactly the new context
    } else {
      m_contextTextValid = false;
    }
  }
}

// One id decoded from the byte table when the context separates from it (false, the stream
// unchanged, otherwise or when the table does not decide; the general path then writes
// `text`). Pieces: only an id whose decode after the context is complete; held ids take the
// general path, which decodes byte runs whole. Byte-level: also an id whose decode alone
// ends unfinished (held), and held ids.
bool HFTokenizer::decodeOneFromTable(int32_t id, std::string& text) {
  if (decodeWhole(id, text)) return true;
  if (static_cast<StreamForm>(m_streamForm) != StreamForm::kBytes || m_byteTable.ids == 0 || !tableSeparates())
    return false;
  if (m_pendingIds.empty() && m_byteTable.endsUnfinished(static_cast<uint32_t>(id))) {
    text.clear();
    m_pendingIds.push_back(id);
    return true;
  }
  return decodeHeldByteLevel(id, text);
}

// The held ids and `id` of a byte-level stream whose context separates: decodeSeparately's
// texts, held ids and context, taken from the table when it decides them (false, the stream
// unchanged, otherwise).
bool HFTokenizer::decodeHeldByteLevel(int32_t id, std::string& text) {
  const size_t held = m_pendingIds.size();
  size_t emit = 0;
  if (!m_byteTable.joinHeld(m_pendingIds.data(), held, id, kMaxHeldIds, text, emit)) return false;
  for (size_t k = 0; k < emit; ++k) m_context.push_back(k < held ? m_pendingIds[k] : id);
  if (emit == held + 1) {
    m_pendingIds.clear();
  } else {
    m_pendingIds.erase(m_pendingIds.begin(), m_pendingIds.begin() + static_cast<std::ptrdiff_t>(emit));
    m_pendingIds.push_back(id);
  }
  if (emit == 0) return true;
  if (m_context.size() > 2 * kContextIds) trimContext();
  m_contextTextValid = false;
  if (!text.empty()) m_bytesClean = true;
  return true;
}

// Keeps the last kContextIds ids of the context, moved on past byte-fallback tokens of
// continuation bytes: a byte run that begins inside a character decodes as replacement
// characters as a whole, the characters that the next ids complete included.
void HFTokenizer::trimContext() {
  const size_t start = trimmedStart(m_context.size());
  m_context.erase(m_context.begin(), m_context.begin() + static_cast<std::ptrdiff_t>(start));
}

// Where the kept ids of the context's first `end` ids begin (end > kContextIds).
size_t HFTokenizer::trimmedStart(size_t end) const {
  const std::vector<int32_t>& continuation = m_definition->continuationByteIds;
  const int32_t* last = m_context.data() + end - kContextIds;
  size_t skip = 0;
  if (!continuation.empty()) {
    while (skip < kContextIds && std::binary_search(continuation.begin(), continuation.end(), last[skip])) ++skip;
  }
  return end - kContextIds + skip;
}

// Byte-level decoders: the decode after a context whose bytes end a character (its decode
// is empty or ends in a character other than U+FFFD) is the context's decode followed by
// the decode of the new ids alone. Pieces decoders: the same when the context's last id is
// no byte token and keeps a character that the leading strip does not remove.
bool HFTokenizer::contextSeparates() {
  switch (static_cast<StreamForm>(m_streamForm)) {
    case StreamForm::kBytes:
      if (m_context.empty()) return true;
      if (!m_bytesClean) {
        // The context form decodes the context anyway: take its ending from there.
        if (!m_contextTextValid) {
          bridgeDecode(m_context.data(), m_context.size(), m_contextText);
          m_contextTextValid = true;
        }
        m_bytesClean = !endsWithReplacement(m_contextText);
      }
      return m_bytesClean;
    case StreamForm::kPieces:
      return !m_context.empty() && m_library->continuesAfter(static_cast<uint32_t>(m_context.back()));
    default:
      return false;
  }
}

void HFTokenizer::continuationText(const int32_t* ids, size_t count, std::string& text) {
  static_assert(sizeof(int32_t) == sizeof(uint32_t));
  if (!m_library->decodeContinuation(reinterpret_cast<const uint32_t*>(ids), count, text)) text.clear();
}

// The context form of `decode` without decoding the context: the same texts, held ids and
// context. With nothing pending the new ids are decoded where they are.
void HFTokenizer::decodeSeparately(const int32_t* ids, size_t count, std::string& text) {
  const int32_t* batchIds = ids;
  if (!m_pendingIds.empty()) {
    m_work.assign(m_pendingIds.begin(), m_pendingIds.end());
    m_work.insert(m_work.end(), ids, ids + count);
    batchIds = m_work.data();
  }
  const size_t batch = m_pendingIds.size() + count;
  continuationText(batchIds, batch, text);
  size_t emit = batch;
  if (endsWithReplacement(text)) {
    for (size_t hold = 1; hold <= std::min(kMaxHeldIds, batch); ++hold) {
      continuationText(batchIds, batch - hold, m_head);
      if (!endsWithReplacement(m_head)) {
        text.swap(m_head);
        emit = batch - hold;
        break;
      }
    }
  }
  if (emit == batch)
    m_pendingIds.clear();
  else
    m_pendingIds.assign(batchIds + emit, batchIds + batch);
  if (emit == 1) {
    m_context.push_back(batchIds[0]);
  } else if (emit > 1) {
    m_context.insert(m_context.end(), batchIds, batchIds + emit);
  }
  if (emit > 0) {
    if (m_context.size() > 2 * kContextIds) trimContext();
    m_contextTextValid = false;
    if (!text.empty()) m_bytesClean = !endsWithReplacement(text);
  }
}

std::vector<std::string> HFTokenizer::getVocab() {
  tevra::profiling::TraceScope scope(this, "getVocab");
  const char* bytes = nullptr;
  size_t nbytes = 0, noffsets = 0;
  const size_t* offsets = nullptr;
  tokenizers_get_vocab(m_handle, &bytes, &nbytes, &offsets, &noffsets);
  std::vector<std::string> out;
  if (noffsets < 2 || !offsets) return out;
  out.reserve(noffsets - 1);
  for (size_t i = 0; i + 1 < noffsets; ++i) out.emplace_back(bytes + offsets[i], offsets[i + 1] - offsets[i]);
  return out;
}

std::string HFTokenizer::getConfigJson() {
  tevra::profiling::TraceScope scope(this, "getConfigJson");
  const char* text = nullptr;
  size_t len = 0;
  tokenizers_get_config_json(m_handle, &text, &len);
  return (text && len) ? std::string(text, len) : std::string();
}

}  // namespace dunmar
