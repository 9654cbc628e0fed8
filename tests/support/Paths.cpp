/*
 * Returns two directory paths fixed at compile time through macros.
 */
#include "support/Paths.hpp"

namespace tevra::test {

const char* sourceDir() { return TEVRA_SOURCE_DIR; }
const char* outputDir() { return TEVRA_TEST_OUTPUT_DIR; }

}  // namespace tevra::test
