// The compiler's own IEEE half-precision type, the reference of the half conversions in the
// tests: _Float16, or __fp16 where the compiler has no _Float16 for the target (clang before
// 15 on x86). Both convert from float rounding to nearest even, and back to float exactly.
#pragma once

namespace tevra::test {

#if defined(__clang__) && __clang_major__ < 15 && defined(__x86_64__)
using CompilerHalf = __fp16;
#else
using CompilerHalf = _Float16;
#endif

}  // namespace tevra::test
