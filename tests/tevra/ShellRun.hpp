// A command line run through the shell as a user runs it, with no input: its exit status and
// what it wrote, kept in files of a test's directory.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tevra::test {

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `s` as one shell word.
inline std::string shellWord(const std::string& s) {
  std::string word = "'";
  for (const char c : s) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

struct ShellRun {
  int exitStatus = -1;
  std::string out, err;
};

// Runs `command`; standard output and error go through dir/out and dir/err.
inline ShellRun runShell(const std::filesystem::path& dir, std::string command) {
  command += " >" + shellWord((dir / "out").string()) + " 2>" + shellWord((dir / "err").string()) + " </dev/null";
  ShellRun run;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.out = readText(dir / "out");
  run.err = readText(dir / "err");
  return run;
}

}  // namespace tevra::test
