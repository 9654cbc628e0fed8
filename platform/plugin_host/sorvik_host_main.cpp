// sorvik-host LIBRARY CONFIG [PROMPT]: loads the plug-in LIBRARY, initialises one backend from
// the JSON file CONFIG, creates its generator, answers PROMPT (default "Once upon a time")
// and prints each event as "<type>\t<text>" on standard output. Exit status 0 on success.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SorvikHost.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIBRARY CONFIG [PROMPT]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  sorvik_host::CreateInfo info;
  info.config_json.assign(std::istreambuf_iterator<char>(in), {});
  sorvik_host::Library library(argv[1]);
  if (library.record() == nullptr) {
    std::fprintf(stderr, "%s\n", library.error().c_str());
    return 1;
  }
  sorvik_host::Session session(*library.record(), info);
  int32_t status = session.created();
  if (status == 0) status = session.init();
  if (status == 0) status = session.createGenerator();
  std::vector<sorvik_host::Event> events;
  if (status == 0) status = session.run(argc > 3 ? argv[3] : "Once upon a time", events);
  for (const auto& e : events) std::printf("%u\t%s\n", static_cast<unsigned>(e.type), e.text.c_str());
  if (status != 0) std::fprintf(stderr, "status %d\n", static_cast<int>(status));
  return status == 0 ? 0 : 1;
}
