// Test helper: whether this program was built with a sanitizer whose shadow
// memory reserves terabytes of address space. Such a program cannot start
// under an address-space limit (RLIMIT_AS, `ulimit -v`) of a few GiB, so a
// test of behaviour under such a limit skips there.
#ifndef QCM_UTIL_TESTUTIL_SANITIZERS_H_
#define QCM_UTIL_TESTUTIL_SANITIZERS_H_

namespace qcm::util::testutil {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerReservesAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerReservesAddressSpace = true;
#else
inline constexpr bool kSanitizerReservesAddressSpace = false;
#endif
#else
inline constexpr bool kSanitizerReservesAddressSpace = false;
#endif

}  // namespace qcm::util::testutil

#endif  // QCM_UTIL_TESTUTIL_SANITIZERS_H_
