/*
 * Normalizes the configuration, takes the next process-wide name and creates the engine-level
 * context from the "context" member, or from a null JSON value when there is none.
 */
#include "Context.hpp"

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "config/Validation.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"

namespace tevra {

namespace {
std::atomic<uint32_t> g_contextCounter{0};
}  // namespace

Context::Context(const nlohmann::json& config, std::shared_ptr<dunmar::Env> env) : m_env(std::move(env)) {
  nlohmann::json normalized;
  config::normalizeContext(config, normalized);
  // Relaxed order is enough, as only the number's uniqueness matters. A throw from
  // normalizeContext uses up no number.
  m_name = "context" + std::to_string(g_contextCounter.fetch_add(1, std::memory_order_relaxed));
  const auto member = normalized.find("context");
  nlohmann::json contextConfig = member == normalized.end() ? nlohmann::json() : std::move(*member);
  m_context = dunmar::Context::create(m_env, m_name, contextConfig);
}

Context::~Context() = default;

}  // namespace tevra
