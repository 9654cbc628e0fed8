// The sampler object a dialog registers for its samplers.
#include <utility>

#include "Registry.hpp"
#include "Sampler.hpp"
#include "dunmar/Sampler.hpp"

namespace tevra {

Sampler::Sampler(std::string name, Samplers samplers) : m_name(std::move(name)), m_samplers(std::move(samplers)) {}

uint64_t Sampler::add(std::shared_ptr<Sampler> sampler) {
  return HandleRegistry<Sampler>::instance().add(std::move(sampler));
}

std::shared_ptr<Sampler> Sampler::get(uint64_t handle) { return HandleRegistry<Sampler>::instance().get(handle); }

void Sampler::remove(uint64_t handle) { HandleRegistry<Sampler>::instance().remove(handle); }

}  // namespace tevra
