/*
 * Appends indented JSON straight to the caller's string, with no document tree in between. Values
 * and brackets pass through beforeValue() and keys through element(), which place commas, line
 * breaks and indentation from a stack of one flag per open container. Calls must nest: an object
 * member needs key() before its value, and a close needs its open.
 */
#include "JsonText.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace tevra::json_text {

void Writer::indent(size_t level) { m_out.append(2 * level, ' '); }

void Writer::element() {
  // The root value has no container around it, so it gets no separator or line break.
  if (m_empty.empty()) return;
  m_out += m_empty.back() ? "\n" : ",\n";
  m_empty.back() = false;
  indent(m_empty.size());
}

void Writer::beforeValue() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  element();
}

void Writer::key(std::string_view name) {
  element();
  string(name);
  m_out += ": ";
  m_afterKey = true;
}

void Writer::open(char bracket) {
  beforeValue();
  m_out += bracket;
  m_empty.push_back(true);
}

void Writer::close(char bracket) {
  // An empty container closes on its own line as {} or []. Otherwise the bracket goes on a new
  // line at the parent's depth, as the pop comes first.
  const bool empty = m_empty.back();
  m_empty.pop_back();
  if (!empty) {
    m_out += '\n';
    indent(m_empty.size());
  }
  m_out += bracket;
}

void Writer::value(uint64_t number) {
  beforeValue();
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
  m_out.append(buffer, result.ptr);
}

void Writer::value(int64_t number) {
  beforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number);
  m_out.append(buffer, result.ptr);
}

void Writer::value(double number) {
  beforeValue();
  // The library's own shortest round-trip form (100.0, 12.5, 1e+300, null for NaN).
  m_out += nlohmann::json(number).dump();
}

void Writer::value(std::string_view text) {
  beforeValue();
  string(text);
}

void Writer::null() {
  beforeValue();
  m_out += "null";
}

void Writer::string(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    m_out += '"';
    m_out += text;
    m_out += '"';
    return;
  }
  // Escapes and UTF-8 checking exactly as the library does them.
  m_out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::strict);
}

}  // namespace tevra::json_text
