// A mixed text for tokenizer tests and benchmarks, made at run time: prose, code, Cyrillic,
// Arabic and CJK words, emoji, numbers and runs of whitespace, in an order drawn from a seed.
// The same seed and size give the same bytes on every machine (a generator of its own, no
// library distribution); the text is valid UTF-8 and cut at a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tevra::test {

// Appends runs of one to eight picks until the text has at least `bytes` bytes, then trims the
// excess. One kind is drawn per run, so neighbouring words share a script. Every draw advances the
// same generator state, so adding, dropping or reordering a draw, or changing a list's length,
// changes the text a seed gives.
inline std::string mixedCorpus(size_t bytes, uint64_t seed = 78) {
  static const char* const kProse[] = {
      "the",      "quick", "brown",   "fox",    "jumps",   "over",    "lazy",         "dog",
      "and",      "then",  "it",      "rests",  "under",   "a",       "tree",         "while",
      "people",   "walk",  "by",      "in",     "morning", "light",   "we",           "don't",
      "know",     "what",  "they're", "doing",  "It's",    "fine,",   "really.",      "Why?",
      "Because!", "model", "tokens",  "stream", "decoder", "running", "unbelievable", "counterexample",
      "naïve",    "café"};
  static const char* const kCode[] = {"int main(int argc, char** argv) {",
                                      "return 0;",
                                      "}",
                                      "for (size_t i = 0; i < n; ++i)",
                                      "if (x == nullptr) throw std::runtime_error(\"bad\");",
                                      "def encode(self, text):",
                                      "    return [self.vocab[t] for t in text.split()]",
                                      "const auto it = map.find(key);",
                                      "#include <vector>",
                                      "x += y * 2 - (z >> 3);",
                                      "{\"id\": 42, \"name\": \"value\"}",
                                      "// TODO: fix"};
  static const char* const kCyrillic[] = {"привет", "мир",    "как",    "дела",   "сегодня",
                                          "хорошо", "погода", "Москва", "быстро", "слово"};
  static const char* const kArabic[] = {"مرحبا", "بالعالم", "كيف", "حالك", "اليوم", "كتاب", "مدرسة", "شكرا"};
  static const char* const kCjk[] = {"你好",   "世界", "今天", "天气",   "很好",       "我们", "东京",
                                     "日本語", "の",   "です", "한국어", "안녕하세요", "漢字", "学习"};
  // Some entries are several code points shown as one symbol, such as the woman and laptop held
  // together by a zero-width joiner.
  static const char* const kEmoji[] = {"😀", "🚀", "👍", "🎉", "❤️", "🤖", "🌍", "👩‍💻", "✨", "🔥"};
  static const char* const kSpace[] = {" ", "  ", "    ", "\t", "\n", "\n\n", " \n", "\t\t", "\r\n", "        "};
  // Seed 0 gives state 1: a state of 0 would stay 0 through the shifts and xors below, and every
  // draw would be 0.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  // Returns 0 to n - 1; n must not be 0.
  auto next = [&state](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  auto pick = [&](const char* const* list, size_t count) { return list[next(count)]; };
// Takes the arrays themselves, since sizeof on a pointer would give a wrong count.
#define TEVRA_MIXED_PICK(list) pick(list, sizeof(list) / sizeof(list[0]))
  std::string out;
  out.reserve(bytes + 64);
  // The size is tested only between runs, so the last one usually overshoots.
  while (out.size() < bytes) {
    const uint64_t kind = next(100);
    const size_t words = 1 + next(8);
    for (size_t w = 0; w < words; ++w) {
      if (kind < 40) {
        out += TEVRA_MIXED_PICK(kProse);
      } else if (kind < 55) {
        out += TEVRA_MIXED_PICK(kCode);
        out += '\n';
        // A line of code already ends in its newline and takes no separator.
        continue;
      } else if (kind < 63) {
        out += TEVRA_MIXED_PICK(kCyrillic);
      } else if (kind < 70) {
        out += TEVRA_MIXED_PICK(kArabic);
      } else if (kind < 80) {
        out += TEVRA_MIXED_PICK(kCjk);
        continue;  // no spaces between CJK words
      } else if (kind < 86) {
        out += TEVRA_MIXED_PICK(kEmoji);
      } else if (kind < 94) {
        out += std::to_string(next(1000000));
        // About one number in three gets a fraction, without zero padding: 1234 and 5 give
        // "1234.5".
        if (next(3) == 0) out += "." + std::to_string(next(100));
      } else {
        out += TEVRA_MIXED_PICK(kSpace);
        continue;
      }
      out += next(6) == 0 ? TEVRA_MIXED_PICK(kSpace) : " ";
    }
    if (next(4) == 0) out += next(2) == 0 ? ".\n" : "\n";
  }
#undef TEVRA_MIXED_PICK
  // Steps back while the first byte to be dropped is a continuation byte. With `bytes` 10 and "é"
  // at offsets 9 and 10, n becomes 9 and the whole character goes, so the result can be up to
  // three bytes short. If the size is exactly `bytes`, out[n] is the terminating null and nothing
  // is cut.
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

}  // namespace tevra::test
