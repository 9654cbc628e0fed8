// The dialog kind "basic": one engine and one sampler in role "primary".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/Dialog.hpp"

namespace dunmar {

class BasicDialog : public Dialog {
 public:
  // After the base construction, a dialog with engines but none in role "primary" is left
  // failed with "\"primary\" engine not present in config!".
  BasicDialog(const std::shared_ptr<Env>& env, const std::string& name,
              const nlohmann::json& config);
  ~BasicDialog() override;

  const char* getTraceName() const override { return "Dialog::Basic"; }
  bool supportsPauseResume() override { return true; }
  bool supportsGrammar() override { return true; }
  // Does nothing once the primary engine was found; otherwise the base step and the check
  // again (engines may have been bound since).
  void completeInit() override;

  using Dialog::process;
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  bool supportsLongContext() override { return true; }

 private:
  void checkPrimary();
};

}  // namespace dunmar
