#pragma once
// Whether this test program was built with the sanitizers, which run everything several
// times slower and hold file descriptors of their own: tests choose smaller figures by it.

namespace qarn::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace qarn::test
