#include "dunmar/Encoder.hpp"

#include <stdexcept>

#include "dunmar/ConfigUtils.hpp"

namespace dunmar {

std::unique_ptr<Encoder> Encoder::create(const std::shared_ptr<Env>& /*env*/,
                                         const std::string& /*name*/,
                                         const nlohmann::json& config) {
  const std::string type = optionalConfig<std::string>(config, "type", "");
  throw std::runtime_error(type + ": encoder not found");
}

}  // namespace dunmar
