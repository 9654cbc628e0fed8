/*
 * Ignores SIGXFSZ before lowering the limit and restores the two in reverse order, so the old
 * signal action is not in force under the lower limit.
 */
#include "support/FileSizeLimit.hpp"

#include <gtest/gtest.h>

namespace tevra::test {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &m_savedAction), 0);
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_saved), 0);
  // The hard limit stays, so raising the soft one back needs no privilege.
  rlimit limited = m_saved;
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &m_saved);
  ::sigaction(SIGXFSZ, &m_savedAction, nullptr);
}

}  // namespace tevra::test
