// The container's failure lines: standard output, flushed at once so that they stay in order
// with the caller's own output.
#pragma once

namespace tanzo::model {

// `text` and a line break.
void reportLine(const char* text) noexcept;

// A printf-formatted text as it is.
__attribute__((format(printf, 1, 2))) void reportFormat(const char* format, ...) noexcept;

}  // namespace tanzo::model

namespace tanzo::model {

// 0 <= index < count; otherwise the index-check line of `owner` ("[ModelDecoder]",
// "[ModelHeaderManager]") and false.
bool checkModelIndex(const char* owner, int count, int index) noexcept;

}  // namespace tanzo::model
