// The generator operations: the inner dialog driven step by step (prompt, end-token test,
// decode step), its text streamed to the host as events 1, 2, 3 (5 for a failed step), with
// the state byte, the abort flag and the timing record.
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

#include "Dialog.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "plugin_side/sorvik/impl_zad248.hpp"
#include "plugin_side/sorvik/impl_zad248_log.hpp"

using namespace tanzo::sorvik;

namespace {

// Runs text generation on a dialog object and reports progress to the host. run_generator clears
// the abort flag and the record, lets process_prompt feed the prompt, then repeats decode_step
// with the ids of the previous step until an end token, a full context, an abort or a failed step.
// Ids collect in m_history, which gives both the token count and the unstreamed text.
// create_generator must come first, because each operation looks the dialog up from m_dialog.
// m_state and m_abort are atomics, so signal and get_generator_state can work beside a running
// generation.
constexpr uint8_t kStarted = 1, kGenerating = 2, kFinished = 3, kAborted = 4;

uint64_t systemNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A model step; an engine failure raised as an exception is a failed step, its reason logged.
template <class Step>
bool guardedStep(Step&& step) {
  // Callers see one false for both a refused step and a raised one. Only exceptions derived from
  // std::exception are caught; others pass through.
  try {
    return step();
  } catch (const std::exception& e) {
    ZAD_LOG(kError, "Step raised: %s", e.what());
    return false;
  }
}

}  // namespace

bool tanzo::sorvik::gather_embedding_rows(const uint8_t* table, uint64_t tableBytes, const int32_t* ids, size_t count,
                                          uint64_t rowBytes, uint8_t* out, int32_t& bad) noexcept {
  // All ids are checked before the first copy, so a bad id leaves out unwritten and is reported in
  // bad.
  for (size_t i = 0; i < count; ++i) {
    const int32_t t = ids[i];
    // Dividing the table size avoids an overflowing multiplication and ignores a partial last row:
    // 100 bytes with rows of 16 give 6 rows, so id 5 passes and id 6 fails. The tests for a
    // negative id and a zero row size must come before the cast and the division.
    if (t < 0 || rowBytes == 0 || (static_cast<uint64_t>(t) + 1) > tableBytes / rowBytes) {
      bad = t;
      return false;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(out + i * rowBytes, table + static_cast<uint64_t>(ids[i]) * rowBytes, rowBytes);
  }
  return true;
}

// There is one start time and one running flag for all measurements, so spans cannot nest: a
// second start replaces the first.
void SorvikBackendZad248::start_timing() {
  m_perf_start = systemNanoseconds();
  // The profiler setting is sampled here, and end_timing obeys this flag, not the setting.
  m_perf_running = m_enable_profiler;
}

// Adds whole microseconds to target, dropping the remainder (1999 ns count as 1), so callers zero
// the field before a new measurement. Without a running start it does nothing.
void SorvikBackendZad248::end_timing(uint64_t& target) {
  if (!m_perf_running) return;
  m_perf_running = false;
  const int64_t elapsed = static_cast<int64_t>(systemNanoseconds() - m_perf_start);
  target += static_cast<uint64_t>(elapsed / 1000);
}

// Returns shared ownership, so the dialog object lives at least as long as the caller keeps the
// result. Null means the reason has been logged and the caller only has to return its own failure
// value.
std::shared_ptr<tevra::Dialog> SorvikBackendZad248::generator(const char* operation) const {
  auto dialog = m_dialog != nullptr ? tevra::Dialog::get(reinterpret_cast<uint64_t>(m_dialog)) : nullptr;
  if (!dialog) ZAD_LOG(kError, "%s: no generator exists; create_generator comes first.", operation);
  return dialog;
}

int32_t SorvikBackendZad248::create_generator() {
  m_generator_perf.create_time_us = 0;
  start_timing();
  if (TevraDialog_create(m_dialog_config, &m_dialog) != TEVRA_STATUS_SUCCESS || m_dialog == nullptr) {
    ZAD_LOG(kError, "Failed to create the dialog");
    return -20;
  }
  const void* table = nullptr;
  uint64_t size = 0;
  // The table's address and size are kept for process_prompt, which takes a non-zero size as the
  // sign that prompts go in as embeddings. The rows themselves are not copied here.
  tevra::Dialog::get(reinterpret_cast<uint64_t>(m_dialog))->inner().getEmbeddingLut(table, size);
  m_lut_data = table;
  m_lut_size = size;
  end_timing(m_generator_perf.create_time_us);
  return 0;
}

int32_t SorvikBackendZad248::process_prompt(const char* prompt, const std::vector<int32_t>& tokens,
                                            const void* embeddings, uint64_t size, std::vector<int32_t>& next) {
  const auto dialog = generator("process_prompt");
  if (!dialog) return -20;
  dunmar::Dialog& inner = dialog->inner();
  // Cleared up front so that, after success, next holds only ids produced by this prompt.
  next.clear();
  const bool haveText = prompt != nullptr && prompt[0] != '\0';
  // The text's ids, else the given ones; false when there are neither.
  const auto promptIds = [&](std::vector<int32_t>& ids) {
    if (haveText) {
      inner.tokenizer()->encode(prompt, ids);
    } else {
      ids = tokens;
    }
    // A non-empty text counts as input even if it encodes to no ids at all.
    return !ids.empty() || haveText;
  };
  std::vector<int32_t> scratch;
  bool stepped = false;
  if (m_lut_size != 0) {
    // With an m_embedding_size of 2048 a row takes 8192 bytes, so 10 ids gather into 81920 bytes.
    const uint64_t rowBytes = 4 * m_embedding_size;
    // Declared outside the branch because embeddings points into this block until the step below
    // has run.
    std::unique_ptr<uint8_t[]> gathered;
    // Embeddings supplied by the host win over text and tokens; the table is consulted only when
    // they are missing or empty.
    if (embeddings == nullptr || size == 0) {
      std::vector<int32_t> ids;
      if (!promptIds(ids)) {
        ZAD_LOG(kError, "Validation failed: Expected valid embedding tensor, but got null or zero size.");
        return -20;
      }
      gathered.reset(new uint8_t[ids.size() * rowBytes]);
      int32_t bad = 0;
      if (!gather_embedding_rows(static_cast<const uint8_t*>(m_lut_data), m_lut_size, ids.data(), ids.size(), rowBytes,
                                 gathered.get(), bad)) {
        ZAD_LOG(kError, "Token id %d has no row in the embedding table (%llu bytes).", bad,
                static_cast<unsigned long long>(m_lut_size));
        return -20;
      }
      embeddings = gathered.get();
      size = ids.size() * rowBytes;
      if (m_enable_profiler) m_generator_perf.prompt_tokens = ids.size();
    } else if (m_enable_profiler) {
      // Recovers the row count from the byte size: 81920 / 2048 / 4 gives 10.
      m_generator_perf.prompt_tokens = m_embedding_size == 0 ? 0 : (size / m_embedding_size) / 4;
    }
    // The clock starts after encoding and row gathering, so prefill time covers the engine step
    // alone.
    start_timing();
    stepped = guardedStep([&] { return inner.processEmbeddingsStep(embeddings, static_cast<size_t>(size), scratch, next); });
  } else {
    std::vector<int32_t> ids;
    // Without a table, embeddings are never used, so a call that brings nothing else is refused
    // here.
    if (!promptIds(ids)) {
      ZAD_LOG(kError,
              "Input mismatch: Received embedding, but this text-only model expects prompt. Embedding input is only "
              "supported for VL models.");
      return -20;
    }
    if (m_enable_profiler) m_generator_perf.prompt_tokens = ids.size();
    start_timing();
    stepped = guardedStep([&] { return inner.processTokensStep(ids, scratch, next); });
  }
  if (!stepped) {
    ZAD_LOG(kError, "process prompt failure");
    return -20;
  }
  end_timing(m_generator_perf.prefill_time_us);
  return 0;
}

// Does not clear next and takes no time itself; run_generator empties the vector before each call
// and times the whole loop.
int32_t SorvikBackendZad248::decode_step(const std::vector<int32_t>& input, std::vector<int32_t>& next) {
  const auto dialog = generator("decode_step");
  if (!dialog) return -20;
  std::vector<int32_t> scratch;
  dunmar::Dialog& inner = dialog->inner();
  if (!guardedStep([&] { return inner.processNextStep(input, scratch, next); })) {
    ZAD_LOG(kError, "decode failure.");
    return -20;
  }
  return 0;
}

int32_t SorvikBackendZad248::run_generator(const char* prompt, const void* embeddings, uint64_t size,
                                           GenCallback callback, void* userData) {
  // The flag is cleared at the start, so an abort signalled before this call has no effect on this
  // run.
  m_abort.store(0, std::memory_order_release);
  m_state.store(kStarted, std::memory_order_release);
  const auto dialog = generator("run_generator");
  if (!dialog) return -20;
  dunmar::Dialog& inner = dialog->inner();
  if (m_enable_profiler) {
    m_generator_perf.prompt_tokens = 0;
    m_generator_perf.prefill_time_us = 0;
    m_generator_perf.prefill_speed = 0;
    m_generator_perf.generated_tokens = 0;
    m_generator_perf.decode_time_us = 0;
    m_generator_perf.decode_speed = 0;
  }
  std::vector<int32_t> next;
  // Tokens are passed empty, so a run starts from text or embeddings only.
  if (process_prompt(prompt, {}, embeddings, size, next) < 0) return -20;

  dunmar::Tokenizer& tokenizer = *inner.tokenizer();
  tokenizer.resetDecoder();
  m_history.clear();
  GenEvent event;
  const auto send = [&](uint8_t type) {
    event.type = type;
    if (callback) callback(event, userData);
  };
  // Decodes one token into the event's text (its storage reused).
  const auto piece = [&](int32_t token) { tokenizer.decode(&token, 1, event.text); };

  bool ended = false;  // an end token was met
  // The prompt step can already yield ids. They are recorded and streamed here, and an end token
  // among them skips the decode loop.
  for (size_t i = 0; i < next.size() && !ended; ++i) {
    m_history.push_back(next[i]);
    ended = inner.isEos(next[i]);
    if (m_stream) {
      piece(next[i]);
      // The end event takes precedence, so a run whose first id is an end token sends no begin
      // event.
      send(ended ? kEventEnd : (i == 0 ? kEventBegin : kEventContinue));
    }
  }
  // Remembers how many ids came from the prompt step, to leave them out of the decode count: 21 in
  // the history with 1 from the prompt gives 20.
  const size_t promptTokens = m_history.size();

  bool contextFull = false;
  if (!ended) {
    start_timing();
    std::vector<int32_t> input;
    while (true) {
      // Stops one position short of the limit: with a context size of 4096, a past of 4094 still
      // decodes and 4095 does not.
      if (m_context_size <= static_cast<uint32_t>(inner.getNPast() + 1)) {
        contextFull = true;
        break;
      }
      // The flag is read once per round, so an abort takes effect between steps and never
      // interrupts one.
      if (m_abort.load(std::memory_order_acquire) != 0) {
        m_state.store(kAborted, std::memory_order_release);
        ZAD_LOG(kWarning, "Generation abort!");
        break;
      }
      m_state.store(kGenerating, std::memory_order_release);
      // The last ids become the input and the two vectors trade storage. next must then be
      // emptied, as it holds the old input.
      input.swap(next);
      next.clear();
      if (decode_step(input, next) < 0) {
        ZAD_LOG(kError, "decode failure.");
        event.text.clear();
        send(kEventFailure);
        break;
      }
      for (const int32_t token : next) {
        m_history.push_back(token);
        ended = inner.isEos(token);
        if (m_stream) {
          piece(token);
          send(ended ? kEventEnd : kEventContinue);
        }
        // Ids after an end token in the same batch are dropped. This break leaves only the inner
        // loop, hence the second test below.
        if (ended) break;
      }
      if (ended) break;
    }
  }
  // Does nothing when the loop was skipped, since process_prompt has already stopped the clock.
  end_timing(m_generator_perf.decode_time_us);
  m_generator_perf.generated_tokens = m_history.size() - promptTokens;
  m_state.store(kFinished, std::memory_order_release);
  if (contextFull) {
    // The event still holds the last streamed piece, which would otherwise be sent again.
    event.text.clear();
    send(kEventEnd);
    ZAD_LOG(kWarning, "Generation stopped: The context window limit (%ld) has been reached.",
            static_cast<long>(m_context_size));
  }
  if (!m_stream) {
    // The whole history is decoded in one go, so the decoder is reset first.
    tokenizer.resetDecoder();
    tokenizer.decode(m_history.data(), m_history.size(), event.text);
    send(kEventEnd);
  }
  return 0;
}

int32_t SorvikBackendZad248::get_generator_perf(GeneratorPerf& out) {
  GeneratorPerf& p = m_generator_perf;
  // Prompt length is counted in blocks of m_kv_dim: with 128, a prompt of 300 gives 2, then (2 +
  // 1) * 128 = 384 tokens, and 192000 us make that 2000 per second. A zero m_kv_dim gives a speed
  // of 0.
  const uint64_t rounded = m_kv_dim == 0 ? 0 : p.prompt_tokens / m_kv_dim;
  p.prefill_speed = p.prefill_time_us == 0
                        ? 0.0f
                        : static_cast<float>((static_cast<double>(rounded) + 1) * static_cast<double>(m_kv_dim) *
                                             1000000.0 / static_cast<double>(p.prefill_time_us));
  p.decode_speed = p.decode_time_us == 0 ? 0.0f
                                         : static_cast<float>(static_cast<double>(p.generated_tokens) * 1000000.0 /
                                                              static_cast<double>(p.decode_time_us));
  std::memcpy(static_cast<void*>(&out), &p, kGeneratorPerfBytes);
  return 0;
}

int32_t SorvikBackendZad248::get_generator_state(uint8_t* state) {
  if (state != nullptr) *state = m_state.load(std::memory_order_acquire);
  return 0;
}

bool SorvikBackendZad248::is_eos(int32_t token) {
  const auto dialog = generator("is_eos");
  // With no dialog the answer is true, so a host loop waiting for an end token stops.
  return !dialog || dialog->inner().isEos(token);
}

int32_t SorvikBackendZad248::get_n_past() {
  const auto dialog = generator("get_n_past");
  if (!dialog) return -20;
  return static_cast<int32_t>(dialog->inner().getNPast());
}

// Asks the dialog afresh instead of using the values kept at creation. Either output pointer may
// be null.
int32_t SorvikBackendZad248::get_embedding_lut(const void** data, uint64_t* size) {
  const auto dialog = generator("get_embedding_lut");
  if (!dialog) return -20;
  const void* table = nullptr;
  uint64_t bytes = 0;
  dialog->inner().getEmbeddingLut(table, bytes);
  if (data != nullptr) *data = table;
  if (size != nullptr) *size = bytes;
  return 0;
}

int32_t SorvikBackendZad248::signal(const char* name) {
  // A null or unknown name is ignored and still returns 0.
  if (name == nullptr) return 0;
  if (std::strcmp(name, "generator_abort") == 0) {
    const uint8_t state = m_state.load(std::memory_order_acquire);
    if (state == 3 || state == 4 || state == 5) {
      ZAD_LOG(kWarning, "Abort skipped, current state is already terminal (State: %d).", state);
      return 0;
    }
    uint8_t expected = 0;
    // Only the caller that turns 0 into 1 reports the abort as triggered; later ones find it set.
    // The flag stays 1 until the next run_generator clears it. The release order pairs with the
    // acquire load in the decode loop.
    if (m_abort.compare_exchange_strong(expected, 1, std::memory_order_release, std::memory_order_relaxed)) {
      ZAD_LOG(kInfo, "Abort signal triggered.");
    } else {
      ZAD_LOG(kWarning, "Abort already in progress.");
    }
  } else if (std::strcmp(name, "generator_reset") == 0) {
    if (const auto dialog = generator("generator_reset")) dialog->inner().reset();
  }
  return 0;
}

int32_t SorvikBackendZad248::free_generator() {
  if (m_dialog != nullptr) {
    TevraDialog_free(m_dialog);
    // Nulling the handle makes a repeated free harmless and makes generator() report the missing
    // dialog.
    m_dialog = nullptr;
  }
  return 0;
}
