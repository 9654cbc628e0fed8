/*
 * Formats each line a logger hands over and keeps it in a store shared with the test. The logger's
 * handle field carries the store's address, which is how the sink, a plain function, finds where
 * to write. Sink and queries take the same mutex, and the queries return copies.
 */
#include "CapturingLogger.hpp"

#include <cstdarg>
#include <cstdio>

namespace tevra::test {

namespace {

// The logger carries the address of its line store in its handle field.
__attribute__((format(printf, 2, 0))) void captureSink(TevraLog_Handle_t handle, const char* fmt, TevraLog_Level_t level,
                 uint64_t /*timestamp*/, va_list args) {
  va_list copy;
  // The first vsnprintf only measures but uses up its argument list, so it works on a copy and
  // `args` stays fresh for the second.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is for the terminator, which a string keeps room for after its last character.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
  auto* store = reinterpret_cast<CapturingLogger::Store*>(handle);
  std::lock_guard<std::mutex> lock(store->mutex);
  ++store->formatted;
  store->lines.push_back({level, std::move(text)});
}

// The logger together with the store it writes to.
struct Holder {
  std::shared_ptr<CapturingLogger::Store> store;
  log::Logger logger;
};

}  // namespace

CapturingLogger::CapturingLogger(int32_t level) : m_store(std::make_shared<Store>()) {
  auto holder = std::make_shared<Holder>();
  holder->store = m_store;
  holder->logger.callback = captureSink;
  holder->logger.level.store(level);
  holder->logger.handle = reinterpret_cast<uint64_t>(m_store.get());
  // Points to the logger but owns the whole holder. Whoever keeps the logger thus keeps the store,
  // and the raw address in the handle stays valid.
  m_logger = std::shared_ptr<log::Logger>(holder, &holder->logger);
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  return m_store->lines;
}

std::vector<std::string> CapturingLogger::texts() const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  std::vector<std::string> out;
  for (const Line& line : m_store->lines) out.push_back(line.text);
  return out;
}

bool CapturingLogger::logged(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  for (const Line& line : m_store->lines)
    if (line.text == text) return true;
  return false;
}

bool CapturingLogger::loggedPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  for (const Line& line : m_store->lines)
    if (line.text.starts_with(prefix)) return true;
  return false;
}

size_t CapturingLogger::formatted() const {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  return m_store->formatted;
}

void CapturingLogger::clear() {
  std::lock_guard<std::mutex> lock(m_store->mutex);
  m_store->lines.clear();
}

}  // namespace tevra::test
