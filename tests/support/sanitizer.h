// Whether this test build runs under AddressSanitizer, for the tests that
// limit a child's address space (the sanitizer reserves terabytes for its
// shadow memory) or sample their sweeps (it makes every run several times
// slower).
#pragma once

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

}  // namespace testing_support
