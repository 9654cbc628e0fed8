// Token ids of the encoding: the ranks of the base vocabulary come first, then the format's
// marker tokens and reserved ids up to the end of the id space.
#pragma once

#include <cstdint>
#include <string_view>

namespace chatfmt::ids {

inline constexpr uint32_t kRankCount = 199998;  // ranks 0 .. 199997
inline constexpr uint32_t kCount = 201088;      // every valid id is below this

inline constexpr uint32_t kStartOfText = 199998;
inline constexpr uint32_t kEndOfText = 199999;
inline constexpr uint32_t kReturn = 200002;
inline constexpr uint32_t kConstrain = 200003;
inline constexpr uint32_t kChannel = 200005;
inline constexpr uint32_t kStart = 200006;
inline constexpr uint32_t kEnd = 200007;
inline constexpr uint32_t kMessage = 200008;
inline constexpr uint32_t kCall = 200012;
inline constexpr uint32_t kEndOfPrompt = 200018;

// The markers that complete a message.
constexpr bool isStop(uint32_t id) { return id == kEnd || id == kReturn || id == kCall; }

// The text of a named marker; empty for the other ids (reserved ones and ranks).
constexpr std::string_view markerText(uint32_t id) {
  switch (id) {
    case kStartOfText: return "<|startoftext|>";
    case kEndOfText: return "<|endoftext|>";
    case kReturn: return "<|return|>";
    case kConstrain: return "<|constrain|>";
    case kChannel: return "<|channel|>";
    case kStart: return "<|start|>";
    case kEnd: return "<|end|>";
    case kMessage: return "<|message|>";
    case kCall: return "<|call|>";
    case kEndOfPrompt: return "<|endofprompt|>";
    default: return {};
  }
}

}  // namespace chatfmt::ids
