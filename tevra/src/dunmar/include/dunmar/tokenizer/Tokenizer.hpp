// The engine's tokenizer: text to ids, ids back to text while a response streams, the
// vocabulary and the definition. One implementation over the tokenizer bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/common/State.hpp"
#include "dunmar/tokenizer/TableDecodeStep.hpp"
#include "support/Trace.hpp"
#include "tokjson/ByteTable.hpp"

struct TokenizerHandle;

namespace tevra {
class ResourceManager;
}

namespace dunmar {

class Context;

class Tokenizer : public State {
 public:
  using State::State;
  ~Tokenizer() override = default;

  // Builds a tokenizer from definition text; never empty. Throws std::runtime_error when the
  // vocabulary cannot be read, or when the tokenizer library refuses the definition (its
  // reason in the message).
  static std::unique_ptr<Tokenizer> createFromJson(Context& ctx, const std::string& json);
  // Builds a tokenizer from a definition at a path (a file or a "record://" name), refused as
  // createFromJson refuses, the message naming the path; never empty. The definition is read
  // once per source for the life of the process: a file by its canonical path and identity
  // (device, inode, size, modification time), a record by its container's and its name; a
  // changed source is read anew.
  static std::shared_ptr<Tokenizer> create(Context& ctx, const std::string& path,
                                           const std::shared_ptr<tevra::ResourceManager>& resources);

  const char* getTraceName() const override { return "Tokenizer"; }
  virtual void resetDecoder() = 0;
  virtual bool clearDecoder() = 0;
  virtual std::vector<int32_t> encode(const std::string& text) = 0;
  virtual size_t encode(const std::string& text, std::vector<int32_t>& out) = 0;
  virtual size_t encode(const std::string& text, std::vector<int32_t>& out, bool addBos) = 0;
  // Appends the ids of `text` as encode(text, out) does, but may stop once more than `limit`
  // were appended (the whole text then has more than `limit` ids too); the count appended.
  virtual size_t encodeBounded(const std::string& text, std::vector<int32_t>& out, size_t limit) {
    (void)limit;
    return encode(text, out);
  }
  // The text of the newly generated ids that may be shown now, in place of `text`'s content
  // (its storage is reused). `ids` may be null when `count` is 0. A streamed id that the
  // table step decides is decoded here, in the caller.
  [[gnu::always_inline]] void decode(const int32_t* ids, size_t count, std::string& text) {
    if (count == 1 && m_tableStep.take(ids[0], text)) return;
    decodeIds(ids, count, text);
  }
  std::string decode(const int32_t* ids, size_t count) {
    std::string text;
    decode(ids, count, text);
    return text;
  }
  std::string decode(const std::vector<int32_t>& ids) { return decode(ids.data(), ids.size()); }
  virtual std::vector<std::string> getVocab() = 0;
  virtual std::string getConfigJson() = 0;
  // A tokenizer of the same definition (not parsed again) with its own encoding caches and
  // a fresh decoder: its decodes neither take nor leave anything in this one's stream.
  virtual std::unique_ptr<Tokenizer> sibling() const = 0;

 protected:
  // decode's work beyond the table step; the ids that step took come first in the stream.
  virtual void decodeIds(const int32_t* ids, size_t count, std::string& text) = 0;

  TableDecodeStep m_tableStep;  // armed by the tokenizer, which folds its ids in
};

struct TokenizerDefinition;
}  // namespace dunmar

namespace tokjson {
class Tokenizer;
}

namespace dunmar {

class HFTokenizer : public Tokenizer {
 public:
  HFTokenizer(std::shared_ptr<tevra::profiling::TraceLogger> trace,
              std::shared_ptr<const TokenizerDefinition> definition, int32_t bosToken);
  ~HFTokenizer() override;
  HFTokenizer(const HFTokenizer&) = delete;
  HFTokenizer& operator=(const HFTokenizer&) = delete;

  void resetDecoder() override;
  bool clearDecoder() override;
  std::vector<int32_t> encode(const std::string& text) override;
  size_t encode(const std::string& text, std::vector<int32_t>& out) override;
  size_t encode(const std::string& text, std::vector<int32_t>& out, bool addBos) override;
  size_t encodeBounded(const std::string& text, std::vector<int32_t>& out, size_t limit) override;
  using Tokenizer::decode;
  void setTraceLogger(const std::shared_ptr<tevra::profiling::TraceLogger>& traceLogger) override;
  std::vector<std::string> getVocab() override;
  std::string getConfigJson() override;
  std::unique_ptr<Tokenizer> sibling() const override;

  // Ids held back by the last decode (their text ends inside a character).
  std::vector<int32_t> pendingIds() const;

 private:
  void decodeIds(const int32_t* ids, size_t count, std::string& text) override;
  void foldTableStep();
  void armTableStep() noexcept;
  void bridgeEncode(const std::string& text, const uint32_t*& ids, size_t& count);
  void bridgeDecode(const int32_t* ids, size_t count, std::string& text);
  // Whether the ids that follow the current context decode to the text they add after it
  // on their own (by the definition's stream form), so that the context need not be decoded.
  bool contextSeparates();
  void decodeSeparately(const int32_t* ids, size_t count, std::string& text);
  void decodeTraced(const int32_t* ids, size_t count, std::string& text);
  void decodeStep(const int32_t* ids, size_t count, std::string& text);
  bool tableSeparates() const noexcept;
  size_t keptSpan() const noexcept;
  bool decodeWhole(int32_t id, std::string& text);
  bool decodeOneFromTable(int32_t id, std::string& text);
  bool decodeHeldByteLevel(int32_t id, std::string& text);
  void acceptWhole(int32_t id);
  void continuationText(const int32_t* ids, size_t count, std::string& text);
  void trimContext();
  size_t trimmedStart(size_t end) const;

  std::shared_ptr<const TokenizerDefinition> m_definition;
  ::TokenizerHandle* m_handle = nullptr;  // own caches over the shared tokenizer
  int32_t m_bosToken = -1;
  std::vector<int32_t> m_pendingIds;
  std::vector<int32_t> m_context;  // last emitted ids, the left context of the next decode
  std::string m_contextText;  // decode of m_context when m_contextTextValid
  bool m_contextTextValid = false;
  std::vector<int32_t> m_work;
  std::string m_all, m_head, m_headAll;  // decode's working texts, reused
  std::vector<uint32_t> m_boundedIds;
  const tokjson::Tokenizer* m_library = nullptr;  // the tokenizer behind m_handle
  int m_streamForm = 0;                           // tokjson::Tokenizer::StreamForm
  bool m_bytesClean = true;  // byte-level decoders: the context's bytes end a character
  tokjson::ByteTable m_byteTable;  // byte-level decoders: each id's bytes
};

// Owner of the "create" trace scope while no tokenizer exists yet.
class TokenizerCreatorTraceable : public tevra::profiling::Traceable {
 public:
  using Traceable::Traceable;
  const char* getTraceName() const override { return "Tokenizer"; }
};

}  // namespace dunmar
