// The kv-share conversion the kv_dump target drives: a kv-share dialog without engines (only
// its file route is called) and a stand-in secondary engine whose 8-bit cache and key
// interleaving the input chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Paths.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::fuzz::kvdump {

// Pairs a dialog with a secondary engine that runs no inference and answers two questions from
// plain flags. Share builds both over one Env and the same context settings but does not connect
// them. A caller sets the flags through secondary() and drives the conversion through dialog().
class ShareSecondary : public dunmar::Engine {
 public:
  explicit ShareSecondary(dunmar::Context& ctx) : dunmar::Engine(ctx, "fuzz-secondary", nlohmann::json::object()) {}
  bool isKVQuantized() override { return quantized; }
  bool getRopePermute() override { return permute; }
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 0; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 0; }
  // Both flags keep their last value, so a caller reusing one Share for several inputs must set
  // both each time.
  bool quantized = false;
  bool permute = false;
};

class Share {
 public:
  Share() {
    // The two special tokens are the last ids of the vocabulary: 258 entries run from 0 to 257.
    const nlohmann::json context = {{"version", 1}, {"size", 64}, {"n-vocab", 258}, {"bos-token", 256},
                                    {"eos-token", 257}};
    // Located through the source tree, not the run directory, so that tree must be present when
    // the target runs.
    const std::string tokenizer =
        (std::filesystem::path(tevra::test::sourceDir()) / "apps" / "tevra-run" / "tokenizer.json").string();
    m_dialog = std::make_unique<dunmar::KvShareDialog>(
        m_env, "fuzz",
        nlohmann::json{{"context", context}, {"tokenizer", tokenizer}, {"sampler", {{"version", 1}, {"seed", 1}}}});
    m_ctx = dunmar::Context::create(m_env, "secondary", context);
    m_secondary = std::make_unique<ShareSecondary>(*m_ctx);
  }
  dunmar::KvShareDialog& dialog() { return *m_dialog; }
  ShareSecondary& secondary() { return *m_secondary; }

 private:
  std::shared_ptr<dunmar::Env> m_env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<dunmar::KvShareDialog> m_dialog;
  // Declared before the engine, which is built on a reference to it: members are destroyed in
  // reverse order, so the engine goes first.
  std::shared_ptr<dunmar::Context> m_ctx;
  std::unique_ptr<ShareSecondary> m_secondary;
};

}  // namespace tevra::fuzz::kvdump
