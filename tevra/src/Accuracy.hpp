// The accuracy evaluator behind TevraAccuracy_* and its configuration: the perplexity of a
// dialog's language model on a text file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"

namespace dunmar {
class Dialog;
}

namespace tevra {

class Dialog;

class Accuracy : public LoggerBindings {
 public:
  // A parsed and validated accuracy configuration: one object with "dataset", "type"
  // ("perplexity") and an optional "engine" object ("convert-to-basic" true, "role").
  class Config : public LoggerBindings {
   public:
    // Parses and validates a NUL-terminated text. Throws the JSON library's parse error, or
    // tevra::Exception -8 (a missing key, a wrong type, an unknown key) or -9 (another type
    // than "perplexity", "convert-to-basic" false); the first failure in ascending key order.
    explicit Config(const char* text);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const nlohmann::json& getJson() const noexcept { return *m_json; }

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

   private:
    std::unique_ptr<nlohmann::json> m_json;
  };

  // The largest number of positions one engine call is given.
  static constexpr uint32_t kMaxChunk = 4096;

  // Copies the dataset path, the role (default "primary") and the convert-to-basic flag.
  explicit Accuracy(const std::shared_ptr<Config>& config);
  ~Accuracy();
  Accuracy(const Accuracy&) = delete;
  Accuracy& operator=(const Accuracy&) = delete;

  // Keeps a share of the dialog. A dialog whose inner dialog is not of the basic kind is
  // refused without the convert-to-basic flag: tevra::Exception -9, the kept share unchanged.
  void setDialog(std::shared_ptr<Dialog> dialog);
  void releaseDialog() noexcept { m_dialog.reset(); }
  const std::shared_ptr<Dialog>& getDialog() const noexcept { return m_dialog; }

  // Reads the dataset, tokenises it with the dialog's tokenizer and scores it window by
  // window on the engine of the role. 0 (perplexity stored), 1 when the file does not open,
  // -1 when the evaluation fails (the stored perplexity then stays). An unknown role throws
  // tevra::Exception -8; the conversion's errors pass on. Requires a dialog.
  int32_t compute();
  float getPerplexity() const noexcept { return m_perplexity; }
  // Replaces the stored perplexity, as a successful compute does.
  void setPerplexity(float perplexity) noexcept { m_perplexity = perplexity; }

  // Writes the result text ({"perplexity": value} with an indentation of 2) and returns its
  // length plus one.
  size_t serializeResult();
  const std::string& getResultText() const noexcept { return m_resultText; }

  // The evaluation paths over an inner dialog and the dataset's ids: windows of n-ctx ids,
  // each scored on its first n-ctx - 1 positions. 0 with `perplexity` written, or -1 (no
  // engine for the role, n-ctx 0, fewer ids or rows than one window, an id outside the
  // vocabulary, a count or size the engine or the table gets wrong).
  static int32_t computeFromTokens(dunmar::Dialog& dialog, const std::string& role,
                                   const std::vector<int32_t>& tokens, float& perplexity);
  static int32_t computeFromEmbeddings(dunmar::Dialog& dialog, const std::string& role,
                                       const std::vector<int32_t>& tokens, float& perplexity);

  // The shift of a row's log-probabilities: log p_i = (x_i - max) - logSum. `count` > 0.
  struct Shift {
    float max;
    float logSum;
  };
  static Shift logSoftmaxShift(const float* row, size_t count) noexcept;
  // Writes the `count` log-probabilities of `row` into `out` (which may be `row`).
  static void logSoftmax(const float* row, size_t count, float* out) noexcept;

  // The evaluator handle registry.
  static uint64_t add(std::shared_ptr<Accuracy> accuracy);
  static std::shared_ptr<Accuracy> get(uint64_t handle);
  static void remove(uint64_t handle);

 private:
  std::shared_ptr<Dialog> m_dialog;
  std::unique_ptr<nlohmann::ordered_json> m_result;
  std::string m_resultText;
  std::string m_dataset;
  std::string m_role = "primary";
  bool m_convertToBasic = false;
  float m_perplexity = 0.0f;
};

}  // namespace tevra
