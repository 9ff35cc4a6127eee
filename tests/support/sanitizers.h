#pragma once

// Which sanitizer this test binary is built with, for the tests that adapt to one:
// QUARROW_TSAN under ThreadSanitizer, QUARROW_SANITIZED under it or AddressSanitizer
// (whose allocators do not report the heap to mallinfo).
//
// Under ThreadSanitizer, including this header also makes every OpenCV call run on the
// calling thread: OpenCV's worker pool (TBB) hands work to its threads through
// synchronisation that is not instrumented, so TSan would report OpenCV's own hand-offs
// as races. The threads under test are ours.

#if defined(__SANITIZE_THREAD__)
#define QUARROW_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARROW_TSAN 1
#endif
#endif

#if defined(QUARROW_TSAN) || defined(__SANITIZE_ADDRESS__)
#define QUARROW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARROW_SANITIZED 1
#endif
#endif

#ifdef QUARROW_TSAN
#include <opencv2/core.hpp>

namespace quarrow::test {
inline const bool kSerialOpenCvUnderTsan = [] {
    cv::setNumThreads(1);
    return true;
}();
}  // namespace quarrow::test
#endif
