// Dialogs of kind "eaglet" over two "scripted-eaglet" engines (support/EagletEngine.hpp): a
// target and a draft that predicts as the target does except where its "differ" keys say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/EagletEngine.hpp"

namespace tevra::test {

// Used both for the "row-bytes" of the two engines and for the prompt rows that query builds; the
// sizes have to agree.
constexpr size_t kEagletRowBytes = 8;

// The encoder of a prompt: only the last token it embedded.
class LastTokenEncoder : public dunmar::Encoder {
 public:
  // The token is fixed here and does not follow the prompt later given to query; a test that
  // depends on it passes it to make.
  explicit LastTokenEncoder(int32_t token) : m_token(token) {}
  int32_t getLastToken() override { return m_token; }

 private:
  int32_t m_token;
};

struct EagletAnswer {
  // Every callback in order, including those whose code is not CONTINUE, which text() leaves out.
  std::vector<std::pair<std::string, dunmar::Sentence::Code>> pieces;
  bool result = false;
  // The CONTINUE texts joined.
  std::string text() const {
    std::string joined;
    for (const auto& [piece, code] : pieces) {
      if (code == dunmar::Sentence::CONTINUE) joined += piece;
    }
    return joined;
  }
};

class EagletFixture {
 public:
  // Registers the "scripted-eaglet" engine type before a config naming it can reach make.
  EagletFixture() { registerEagletEngine(); }

  // An "eaglet" configuration: dialog keys `keys`, engine keys merged into the defaults.
  nlohmann::json config(const nlohmann::json& keys = nlohmann::json::object(),
                        const nlohmann::json& target = nlohmann::json::object(),
                        const nlohmann::json& draft = nlohmann::json::object(), uint64_t nCtx = 512) const {
    nlohmann::json c = dialogs.config();
    c["type"] = "eaglet";
    c["context"]["size"] = nCtx;
    c["context"]["n-embd"] = 2;
    // Target and draft share the seed 7, which is what makes their predictions agree by default.
    nlohmann::json t = {{"type", "scripted-eaglet"}, {"role", "primary"}, {"row-bytes", kEagletRowBytes},
                        {"input-type", 2},           {"ar-width", 4},     {"sequence", {{"seed", 7}}}};
    nlohmann::json d = {{"type", "scripted-eaglet"}, {"role", "secondary"}, {"row-bytes", kEagletRowBytes},
                        {"draft", true},             {"ar-width", 4},       {"sequence", {{"seed", 7}}}};
    // The true merges nested objects: a test that adds a key under "sequence" keeps the seed.
    t.update(target, true);
    d.update(draft, true);
    c["engine"] = nlohmann::json::array({t, d});
    // Here nested objects are replaced whole, unlike above. Keys of {"context": {"size": 64}}
    // would drop the "n-embd" set earlier, and an "engine" key would replace both engines.
    c.update(keys);
    return c;
  }

  std::unique_ptr<dunmar::EagletDialog> make(const nlohmann::json& c, int32_t lastPromptToken = 60) const {
    std::unique_ptr<dunmar::Dialog> d = dunmar::Dialog::create(dialogs.env(), "eaglet", c);
    auto* eaglet = dynamic_cast<dunmar::EagletDialog*>(d.get());
    // The base pointer still owns the dialog at this point, so a wrong kind is freed when this
    // throws. Ownership moves over only after the cast has succeeded.
    if (!eaglet) throw std::runtime_error("not an eaglet dialog");
    d.release();
    std::unique_ptr<dunmar::EagletDialog> dialog(eaglet);
    // Replaces the encoder after creation, so it must happen before the first query.
    dunmar::DialogTestAccess::encoder(*dialog) = std::make_unique<LastTokenEncoder>(lastPromptToken);
    return dialog;
  }

  static EagletEngine& engine(dunmar::Dialog& dialog, const char* role) {
    // The cast to a reference throws std::bad_cast for another engine class. The engine stays
    // owned by the dialog.
    return dynamic_cast<EagletEngine&>(*dunmar::DialogTestAccess::engines(dialog).at(role));
  }

  static dunmar::T2ECallback t2e() {
    return [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) { embeddingRow(token, row, bytes); };
  }

  // One embedding query over `prompt`; `acceptPieces` CONTINUE pieces are accepted (all when
  // negative).
  static EagletAnswer query(dunmar::Dialog& dialog, const std::vector<int32_t>& prompt, int acceptPieces = -1) {
    EagletAnswer a;
    std::vector<uint8_t> rows = embeddingRows(prompt, kEagletRowBytes);
    std::vector<uint8_t> none;
    int left = acceptPieces;
    a.result = dialog.query(rows, none, dunmar::Sentence::COMPLETE, t2e(), dunmar::T2ECallback(),
                            [&](const std::string& text, dunmar::Sentence::Code code) {
                              // Recorded before the answer is decided, so the piece that stops the
                              // query is in the list too.
                              a.pieces.emplace_back(text, code);
                              if (code != dunmar::Sentence::CONTINUE) return true;
                              // With acceptPieces 2 the first CONTINUE leaves 1 and returns true,
                              // the second leaves 0 and returns false. A negative value is never
                              // counted down.
                              return left < 0 || --left > 0;
                            });
    return a;
  }

  DialogFixture dialogs;
};

}  // namespace tevra::test
