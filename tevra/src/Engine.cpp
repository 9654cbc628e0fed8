#include "Engine.hpp"

#include <utility>

#include "Registry.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Engine.hpp"
#include "dunmar/Env.hpp"

namespace tevra {

Engine::Engine(std::shared_ptr<dunmar::Engine> engine, const std::string& name)
    : m_name(name), m_engine(std::move(engine)) {}

Engine::~Engine() = default;

uint64_t Engine::add(std::shared_ptr<Engine> engine) { return HandleRegistry<Engine>::instance().add(std::move(engine)); }

std::shared_ptr<Engine> Engine::get(uint64_t handle) { return HandleRegistry<Engine>::instance().get(handle); }

void Engine::remove(uint64_t handle) { HandleRegistry<Engine>::instance().remove(handle); }

}  // namespace tevra
