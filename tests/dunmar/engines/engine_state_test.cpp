/*
 * Exercises how an engine state holds an IO buffer, a lora config and an environment, and what one
 * state takes from another. The first test moves a single state from no buffer to a plain one and
 * then to an initialised one; the other two call update, once with the state itself and once with
 * a different state. The checks on held objects compare shared pointers, so an equal copy would
 * fail them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "support/TestIOBuffer.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LoraConfig.hpp"

namespace {
namespace engine_state_test {

using nlohmann::json;

TEST(EngineState, IOEventNeedsAnInitialisedBufferManager) {
  auto env = tevra::test::makeTestEnv();
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  EXPECT_FALSE(state->hasIOTensor());
  EXPECT_EQ(state->getIOTensor(), nullptr);
  EXPECT_EQ(state->getLoraConfig(), nullptr);
  EXPECT_EQ(state->getEnv(), env);
  // With a null buffer there is nothing to carry the event, so the call reports false.
  EXPECT_FALSE(state->setIOEvent(dunmar::IO_REGISTER_EVENT));

  // Having a buffer is not enough: this one is held and reported, yet the event is refused and the
  // value it was built with stays.
  auto plain = std::make_shared<dunmar::IOBuffer>();
  EXPECT_EQ(plain->getEvent(), dunmar::IO_ALLOCATE_REGISTER_EVENT);
  state->setIOTensor(plain);
  EXPECT_TRUE(state->hasIOTensor());
  EXPECT_FALSE(state->setIOEvent(dunmar::IO_NO_EVENT));
  EXPECT_EQ(plain->getEvent(), dunmar::IO_ALLOCATE_REGISTER_EVENT);

  auto ready = std::make_shared<tevra::test::InitialisedIOBuffer>();
  state->setIOTensor(ready);
  EXPECT_EQ(state->getIOTensor(), ready);
  EXPECT_TRUE(state->setIOEvent(dunmar::IO_REGISTER_EVENT));
  // The literal also pins the number behind IO_REGISTER_EVENT, which was the event just set.
  EXPECT_EQ(ready->getEvent(), 2);
}

TEST(EngineState, UpdateFromItselfChangesNothing) {
  auto env = tevra::test::makeTestEnv();
  auto lora = std::make_shared<dunmar::LoraConfig>(json::object(), "dialog-loraConfig", env);
  auto state = std::make_shared<dunmar::EngineState>(env, lora);
  auto io = std::make_shared<tevra::test::InitialisedIOBuffer>();
  state->setIOTensor(io);
  // The name is copied as a string before the update, so the last check compares with the earlier
  // value.
  const std::string name = env->getName();
  // Releasing the old members before reading the other state's would lose them here, because both
  // are the same object.
  EXPECT_TRUE(state->update(state));
  EXPECT_EQ(state->getIOTensor(), io);
  EXPECT_TRUE(state->hasIOTensor());
  EXPECT_EQ(state->getLoraConfig(), lora);
  EXPECT_EQ(env->getName(), name);
}

TEST(EngineState, UpdateTakesTheOtherStateOver) {
  auto mine = tevra::test::makeTestEnv();
  auto theirs = tevra::test::makeTestEnv(json::parse(R"({"path": {"models": "/m", "cache": "/c"}})"));
  // Only the other environment gets this logger, so finding it on mine afterwards proves that
  // update carried it across.
  tevra::test::CapturingLogger capture(1);
  theirs->addLogger(capture.logger());
  auto theirLora = std::make_shared<dunmar::LoraConfig>(json::object(), "loraConfig", theirs);
  auto other = std::make_shared<dunmar::EngineState>(theirs, theirLora);
  auto io = std::make_shared<tevra::test::InitialisedIOBuffer>();
  other->setIOTensor(io);

  auto state = std::make_shared<dunmar::EngineState>(mine, nullptr);
  EXPECT_TRUE(state->update(other));
  EXPECT_EQ(state->getIOTensor(), io);
  EXPECT_TRUE(state->hasIOTensor());
  EXPECT_EQ(state->getLoraConfig(), theirLora);
  // The state's environment object itself follows the other's name, loggers and paths.
  EXPECT_EQ(state->getEnv(), mine);
  EXPECT_EQ(mine->getName(), theirs->getName());
  EXPECT_EQ(mine->getLogger(), capture.logger());
  EXPECT_EQ(mine->getModelsPath(), "/m");
  EXPECT_EQ(mine->getCachePath(), "/c");
  EXPECT_TRUE(capture.lines().empty());

  // An empty other state empties this one's buffers.
  auto bare = std::make_shared<dunmar::EngineState>(theirs, nullptr);
  // Null members are copied like set ones: update replaces and does not merge, so the buffer and
  // lora config taken from the previous state go away.
  EXPECT_TRUE(state->update(bare));
  EXPECT_FALSE(state->hasIOTensor());
  EXPECT_EQ(state->getIOTensor(), nullptr);
  EXPECT_EQ(state->getLoraConfig(), nullptr);
}

}  // namespace engine_state_test
}  // namespace
