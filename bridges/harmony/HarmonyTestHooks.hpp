// Test-only hook of the chat-format bridge: an encoding handle over a small rank text,
// without the pinned size and digest check, for fast parser tests. Not exported.
#pragma once

#include <string>
#include <string_view>

#include "harmony/harmony_c.h"

// nullptr with `err` when the rank text is malformed.
HarmonyEncodingHandle* harmonyTestEncodingFromRankText(std::string_view rankText, std::string& err);
