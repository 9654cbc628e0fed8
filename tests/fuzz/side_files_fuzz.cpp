// Side files of the dialogs: the draft-to-target token map. The input's first two bytes give
// the target vocabulary (1 to 65536), the rest is the map file. The map is refused with the
// JSON library's errors or the runtime error naming an entry outside the vocabulary; an
// accepted map has one entry per element of the document, each a target id.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "dunmar/EagletDialog.hpp"

namespace {

using tevra::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t vocab = 1 + (uint64_t{data[0]} | uint64_t{data[1]} << 8);
  const std::string text = tevra::fuzz::text(data + 2, size - 2);
  std::vector<int32_t> map;
  try {
    map = dunmar::parseTokenMap(text.data(), text.size(), vocab);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()).find("outside the vocabulary of " + std::to_string(vocab)) != std::string::npos ||
              std::string(e.what()) == "JSON text nested deeper than 512 levels",
          std::string("the token map was refused with ") + e.what());
    return 0;
  }
  for (const int32_t id : map) check(id >= 0 && static_cast<uint64_t>(id) < vocab, "a token map entry outside the vocabulary");
  const auto document = nlohmann::ordered_json::parse(text);
  const size_t elements = document.is_array() || document.is_object() ? document.size() : 1;
  check(map.size() == elements, "a token map of another length than its document");
  return 0;
}
