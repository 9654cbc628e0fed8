// Makes dunmar::Engine::create build the real CPU engine for type "qnn-cpu" (the shipped
// factory refuses it), over the CPU backend and model-library stand-ins of the build's output
// directory.
#pragma once

namespace tevra::test {

// With `on` false the row is removed again.
void registerCpuEngine(bool on = true);

}  // namespace tevra::test
