// The encoder-decoder configuration and the diffusion scheduler's settings file: the input is
// both the configuration text and the settings file. Each is accepted or refused with the
// exceptions its documentation names (tevra::Exception of the configuration's statuses, the
// JSON library's errors, and for the settings a file that does not open or a negative count);
// anything else is a finding. An accepted schedule holds one cumulative alpha per timestep.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "EncoderDecoder.hpp"
#include "FuzzSupport.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"
#include "support/Exception.hpp"
#include "support/ResourceManager.hpp"

namespace {

using tevra::fuzz::check;
using tevra::fuzz::checkStatus;

void configuration(const std::string& text) {
  try {
    tevra::EncoderDecoder::Config config(text.c_str());
  } catch (const tevra::Exception& e) {
    checkStatus(e.status(),
                {TEVRA_STATUS_ERROR_INVALID_ARGUMENT, TEVRA_STATUS_ERROR_JSON_FORMAT, TEVRA_STATUS_ERROR_JSON_SCHEMA,
                 TEVRA_STATUS_ERROR_JSON_VALUE},
                "tevra::EncoderDecoder::Config");
  } catch (const nlohmann::json::exception&) {
  }
}

void schedulerSettings(const std::string& text) {
  static const std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  static const std::string path = (tevra::fuzz::runDirectory() / "scheduler.json").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  try {
    dunmar::DDPMScheduler scheduler(env, path);
    check(scheduler.cumulative_alphas().empty() ||
              scheduler.cumulative_alphas().size() == static_cast<size_t>(scheduler.num_train_timesteps()),
          "a schedule of another length than its timesteps");
  } catch (const tevra::Exception& e) {
    checkStatus(e.status(), {TEVRA_STATUS_ERROR_JSON_FORMAT}, "tevra::DDPMScheduler");
  } catch (const nlohmann::json::exception&) {
  } catch (const std::length_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tevra::fuzz::text(data, size);
  configuration(text);
  schedulerSettings(text);
  return 0;
}
