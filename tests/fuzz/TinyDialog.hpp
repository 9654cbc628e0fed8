// tevra-run's tiny model cut down for the targets that run a dialog, written below a directory
// of the run: two layers in two splits, one KV head of 16, `context` positions, a 4-token prompt
// graph and the last row's logits (the model's execution is most of an input's time), or every
// row's for an evaluation that scores each position. The stand-ins keep one call record each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "SimFixtures.hpp"
#include "support/Paths.hpp"

namespace tevra::fuzz {

// Writes the context binary and the tokenizer into `dir` and returns the dialog configuration
// document over them, answering at most `maxTokens` tokens.
inline nlohmann::json writeTinyDialog(const std::filesystem::path& dir, uint32_t context, uint32_t maxTokens,
                                      bool everyRowLogits = false) {
  const std::pair<const char*, const char*> standIns[] = {{"libQnnSystem.so", "TvSimSystem"},
                                                          {"libQnnHtp.so", "TvSimHtp"},
                                                          {"libcdsprpc.so", "TvSimRpc"},
                                                          {"libQnnHtpNetRunExtensions.so", "TvSimExt"}};
  for (const auto& [name, prefix] : standIns) keepOneCallRecord(openStandIn(name), prefix);
  std::filesystem::create_directories(dir);
  const std::filesystem::path apps = std::filesystem::path(tevra::test::sourceDir()) / "apps" / "tevra-run";
  nlohmann::json set = nlohmann::json::parse(readFile(apps / "tiny-model.json"));
  nlohmann::json& decoder = set["files"]["tiny.bin"]["context"]["models"][0];
  decoder["hidden"] = 16;
  decoder["heads"] = 1;
  decoder["kv_heads"] = 1;
  decoder["ffn"] = 16;
  decoder["ar"] = {1, 4};
  decoder["cl"] = {context};
  if (!everyRowLogits) decoder["logits"]["rows"] = "last";
  tevra::sim::fixtures::writeBytes(dir / "tiny.bin",
                                   tevra::sim::fixtures::makeContextBinary(set["files"]["tiny.bin"]["context"]));
  writeFile(dir / "tokenizer.json", readFile(apps / "tokenizer.json"));
  nlohmann::json config = nlohmann::json::parse(readFile(apps / "tiny-dialog.json"));
  nlohmann::json& d = config["dialog"];
  d["max-num-tokens"] = maxTokens;
  d["context"]["size"] = context;
  // No KV-update workers: on the one core a fuzz run gets, their spinning is most of a query.
  d["engine"]["n-threads"] = 0;
  d["tokenizer"]["path"] = (dir / "tokenizer.json").string();
  d["engine"]["model"]["binary"]["ctx-bins"] = {(dir / "tiny.bin").string()};
  return config;
}

}  // namespace tevra::fuzz
