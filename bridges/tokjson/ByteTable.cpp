#include "tokjson/ByteTable.hpp"

#include <algorithm>

#include "tokjson/Unicode.hpp"

namespace tokjson {

bool ByteTable::joinHeld(const int32_t* held, size_t count, int32_t id, size_t maxHeld, std::string& text,
                         size_t& emit) const {
  const size_t batch = count + 1;
  constexpr size_t kMaxBatch = 16;
  if (count > maxHeld || batch > kMaxBatch) return false;
  text.clear();
  size_t ends[kMaxBatch];  // the joined bytes' length after each id of the batch
  for (size_t k = 0; k < batch; ++k) {
    if (!append(static_cast<uint32_t>(k < count ? held[k] : id), text)) return false;
    ends[k] = text.size();
  }
  uni::Utf8Fault fault{text.size(), 0};
  if (uni::firstUtf8Fault(text, fault) && fault.length != 0) return false;
  // text[0, fault.index) is whole characters; a cut character follows when it is shorter.
  emit = batch;
  if (fault.index == text.size() && !uni::endsWithReplacement(text)) return true;
  for (size_t hold = 1; hold <= std::min(maxHeld, batch); ++hold) {
    const size_t end = hold == batch ? 0 : ends[batch - hold - 1];
    const bool whole =
        end == fault.index || (end < fault.index && (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80);
    if (whole && !uni::endsWithReplacement(std::string_view(text.data(), end))) {
      emit = batch - hold;
      text.resize(emit == 0 ? 0 : ends[emit - 1]);
      return true;
    }
  }
  return false;  // the text would end in U+FFFD: the general path writes it
}

}  // namespace tokjson
