// The maker's logging call, as the library uses it. On a device libnektrow.so is the
// maker's library; in this tree the simulated one (platform/nektrow) serves under the same
// name and call.
#pragma once

namespace Morvek::Nektrow {

// One log record: tag (may be empty), level (0 information, 1 warning, 2 error), source
// file and line, printf format and its arguments.
__attribute__((visibility("default"), format(printf, 5, 6))) void clog_log(
    const char* tag, int level, const char* file, int line, const char* format, ...);

}  // namespace Morvek::Nektrow
