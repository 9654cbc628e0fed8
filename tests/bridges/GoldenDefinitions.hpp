// The definitions of tests/bridges/golden by name (each golden file names its definition in
// tests/bridges/fixtures), for the tests and benchmarks that run over all of them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::test {

inline std::string readBridgeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct GoldenDefinition {
  std::string name;        // the golden file's stem
  std::string definition;  // the definition's text
};
inline void PrintTo(const GoldenDefinition& d, std::ostream* os) { *os << d.name; }

// Sorted by name; `sourceDir` is the checkout's root.
inline std::vector<GoldenDefinition> goldenDefinitions(const std::filesystem::path& sourceDir) {
  const std::filesystem::path bridges = sourceDir / "tests" / "bridges";
  std::vector<GoldenDefinition> out;
  for (const auto& e : std::filesystem::directory_iterator(bridges / "golden")) {
    if (e.path().extension() != ".json") continue;
    const auto golden = nlohmann::json::parse(readBridgeFile(e.path()));
    out.push_back(
        {e.path().stem().string(), readBridgeFile(bridges / "fixtures" / golden.at("definition").get<std::string>())});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace tevra::test
