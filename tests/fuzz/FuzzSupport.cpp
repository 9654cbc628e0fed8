#include "FuzzSupport.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tevra::fuzz {

void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void checkStatus(Tevra_Status_t status, std::initializer_list<Tevra_Status_t> allowed,
                 std::string_view call) {
  for (Tevra_Status_t s : allowed) {
    if (s == status) return;
  }
  check(false, std::string(call) + " returned status " + std::to_string(status) +
                   ", outside its documented set");
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  // Unbuffered: a file stream would allocate its buffer per file, and targets write files per
  // input.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

RemovedAfterInput::~RemovedAfterInput() {
  std::error_code ec;
  for (const std::filesystem::path* path : m_paths) std::filesystem::remove_all(*path, ec);
}

void silenceStdout() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY);
  check(null >= 0 && ::dup2(null, 1) == 1, "cannot send standard output to /dev/null");
  ::close(null);
}

void* openStandIn(const char* name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  check(!ec, "cannot find the program's own directory");
  const std::string path = (self.parent_path() / name).string();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) check(false, "cannot open the stand-in " + path + ": " + ::dlerror());
  return library;
}

void* standInSymbol(void* library, const char* symbol) {
  void* entry = ::dlsym(library, symbol);
  check(entry != nullptr, std::string("a stand-in lacks ") + symbol);
  return entry;
}

void keepOneCallRecord(void* library, const char* prefix) {
  const std::string symbol = std::string(prefix) + "_setLogLimit";
  reinterpret_cast<void (*)(size_t)>(standInSymbol(library, symbol.c_str()))(1);
}

namespace {

constexpr const char* kPrefix = "tevra-fuzz-";

// The run's files live in memory where the machine has a tmpfs: targets write several files per
// input, and on a disk mounted with online discard every rewrite of a file waits for the device.
// An explicit TMPDIR still wins.
std::filesystem::path runDirectoryBase() {
  std::error_code ec;
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

std::filesystem::path makeRunDirectory() {
  const std::filesystem::path base = runDirectoryBase();
  std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  check(::mkdtemp(buffer.data()) != nullptr, "cannot make the run's temporary directory");
  return std::filesystem::path(buffer.data());
}

// Never destroyed: the exit handler that removes the directory runs after static destructors.
const std::filesystem::path* g_runDirectory = nullptr;

void removeRunDirectory() {
  // Only the directory this process made (its name is checked once more).
  if (g_runDirectory == nullptr || g_runDirectory->filename().string().rfind(kPrefix, 0) != 0) return;
  std::error_code ec;
  std::filesystem::remove_all(*g_runDirectory, ec);
}

}  // namespace

const std::filesystem::path& runDirectory() {
  if (g_runDirectory == nullptr) {
    g_runDirectory = new std::filesystem::path(makeRunDirectory());
    std::atexit(&removeRunDirectory);
  }
  return *g_runDirectory;
}

}  // namespace tevra::fuzz
