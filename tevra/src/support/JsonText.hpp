// Streaming writer of pretty-printed JSON text, byte for byte as the JSON library serialises
// a document with an indentation of 2 spaces, non-ASCII text as it is and strict UTF-8
// checking. Members must be written in ascending key order by the caller. Used for reports,
// whose documents would otherwise cost a tree of allocations per record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::json_text {

class Writer {
 public:
  explicit Writer(std::string& out) : m_out(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The member key of the next value inside an object.
  void key(std::string_view name);

  void value(uint64_t number);
  void value(int64_t number);
  void value(double number);
  // Throws the JSON library's type error for text that is not valid UTF-8.
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void null();

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before an array element or an object member.
  void element();
  void beforeValue();
  void indent(size_t level);
  void string(std::string_view text);

  std::string& m_out;
  std::vector<bool> m_empty;  // per open container: nothing written into it yet
  bool m_afterKey = false;
};

}  // namespace tevra::json_text
