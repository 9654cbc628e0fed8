/*
 * Swaps a file descriptor for a temporary file and back, and ties temporary paths and the working
 * directory to object lifetimes.
 */
#include "support/Capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tevra::test {

FdCapture::FdCapture(int fd) : m_fd(fd) {
  char name[] = "/tmp/tevra-capture-XXXXXX";
  m_file = mkstemp(name);
  if (m_file < 0) throw std::runtime_error("mkstemp failed");
  m_path = name;
  // Text still buffered belongs to the time before the capture, so it has to leave before the
  // descriptor changes.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  m_saved = dup(m_fd);
  dup2(m_file, m_fd);
  m_active = true;
}

FdCapture::~FdCapture() {
  if (m_active) take();
  if (m_file >= 0) close(m_file);
  if (!m_path.empty()) unlink(m_path.c_str());
}

// A second call returns an empty string, as the stream is already restored.
std::string FdCapture::take() {
  if (!m_active) return {};
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  dup2(m_saved, m_fd);
  close(m_saved);
  m_active = false;
  std::ifstream in(m_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  char name[] = "/tmp/tevra-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = name;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

WorkingDirectory::WorkingDirectory(const std::filesystem::path& path) : m_previous(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ec;
  std::filesystem::current_path(m_previous, ec);
}

}  // namespace tevra::test
