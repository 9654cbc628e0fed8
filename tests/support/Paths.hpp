#pragma once
// The checkout and the build's output directory, as the test programs see them. Only
// Paths.cpp carries the paths, so every other test object compiles the same in any
// checkout and its compiler cache entry serves every clone.

namespace tevra::test {

// The source tree's root (no trailing slash).
const char* sourceDir();
// The build's output directory: the library, the stand-ins and the fixture tools.
const char* outputDir();

}  // namespace tevra::test
