// Timing statistics of dialogs, engines and encoders, in microseconds of the steady clock.
// Support code: the engine keeps them and the profile records (ProfileStat) read them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace dunmar {

struct Kpi {
  uint64_t count = 0;
  uint64_t last = 0;
  uint64_t total = 0;
  uint64_t min = std::numeric_limits<uint64_t>::max();
  uint64_t max = 0;

  void add(uint64_t us) noexcept {
    ++count;
    last = us;
    total += us;
    if (us > max) max = us;
    if (us < min) min = us;
  }
  void update(uint64_t us) noexcept { add(us); }
  void reset() noexcept { *this = Kpi{}; }

  // "last:… total:… min:… max:… avg:… (msec) count:…" with the separator between fields.
  std::string toString(std::string_view separator) const;
};

struct DialogKpis {
  Kpi init;
  Kpi prompt;
  Kpi generate;
  Kpi save;
  Kpi restore;
  Kpi loraSwitch;
  Kpi getEngine;
  Kpi bindEngine;
  Kpi applyEngineState;
  uint64_t promptTokens = 0;
  uint64_t generatedTokens = 0;
  float promptRate = 0.0f;
  float generateRate = 0.0f;
  float acceptanceRate = 0.0f;

  // Clears the per-conversation statistics; initialisation, engine and LoRA entries, token
  // counts and the acceptance rate stay.
  void reset() noexcept {
    prompt.reset();
    generate.reset();
    save.reset();
    restore.reset();
    promptRate = 0.0f;
    generateRate = 0.0f;
  }
};

struct EngineKpis {
  Kpi load;
  Kpi process;
  Kpi updateKv;
  Kpi unload;

  void reset() noexcept {
    load.reset();
    process.reset();
    updateKv.reset();
    unload.reset();
  }
  // "load:[…]{}process:[…]{}update-kv:[…]{}unload:[…]"
  std::string toString(std::string_view separator) const;
};

struct EncoderKpis {
  Kpi init;
  Kpi prompt;
  Kpi lora{0, 0, 0, 0, 0};
  uint64_t promptTokens = 0;
  float promptRate = 0.0f;
};

}  // namespace dunmar
