/*
 * Sets up a dialog that needs an engine keyed "primary": the constructor and completeInit() both
 * run the base step and then checkPrimary(), while the process() overloads end in one that returns
 * false.
 */
#include "dunmar/BasicDialog.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/Engine.hpp"

namespace dunmar {

BasicDialog::BasicDialog(const std::shared_ptr<Env>& env, const std::string& name,
                         const nlohmann::json& config)
    : Dialog(env, name, config) {
  if (!m_primaryReady) {
    Dialog::completeInit();
    checkPrimary();
  }
}

BasicDialog::~BasicDialog() = default;

void BasicDialog::completeInit() {
  if (m_primaryReady) return;
  Dialog::completeInit();
  checkPrimary();
}

void BasicDialog::checkPrimary() {
  // With no engines nothing is reported and m_primaryReady stays as it was, so a later
  // completeInit() can run the check again.
  if (m_engines.empty()) return;
  if (m_engines.count("primary") != 0) {
    m_primaryReady = true;
  } else {
    error("\"primary\" engine not present in config!");
  }
}

bool BasicDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  ResponseCallback response = ResponseCallback::text(std::move(callback));
  return process(tokens, response);
}

bool BasicDialog::process(std::vector<int32_t>& /*tokens*/, ResponseCallback& /*callback*/) {
  return false;
}

}  // namespace dunmar
