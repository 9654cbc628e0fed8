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

uint16_t ByteTable::cutOf(std::string_view bytes) {
  size_t lead = 0;
  while (lead < bytes.size() && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) ++lead;
  if (lead > 3) return 0;
  const std::string_view rest = bytes.substr(lead);
  uint16_t open = 0, next = 0;
  uni::Utf8Fault fault{rest.size(), 0};
  if (uni::firstUtf8Fault(rest, fault)) {
    if (fault.length != 0) return 0;
    // A cut character: its lead byte fixes its length and, with nothing after it, the range
    // of its next byte.
    const uint16_t lone = leadCut(static_cast<unsigned char>(rest[fault.index]));
    const size_t present = rest.size() - fault.index;
    open = static_cast<uint16_t>((lone & kCutOpen) + 1 - present);
    next = present == 1 ? static_cast<uint16_t>((lone & kCutNext) >> 8) : 0xF;
  }
  if (lead == 0 && open == 0) return 0;
  uint16_t cut = static_cast<uint16_t>(open | lead << 2 | next << 8);
  if (lead > 0) cut |= static_cast<uint16_t>((1u << ((static_cast<unsigned char>(bytes[0]) >> 4) & 3)) << 4);
  if (lead > 0 && rest.empty()) cut |= kCutOnly;
  return cut;
}

}  // namespace tokjson
