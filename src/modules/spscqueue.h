// The single-producer single-consumer queues of readerwriterqueue
// (moodycamel::ReaderWriterQueue, moodycamel::BlockingReaderWriterQueue), made visible to
// ThreadSanitizer: the queue orders its slots with standalone fences, which ThreadSanitizer
// does not model, so its own happens-before annotations are switched on here (GCC lacks the
// __has_feature test the queue looks for). Include this header instead of the queue's.
#pragma once

#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char* file, int line, const volatile void* address);
extern "C" void AnnotateHappensAfter(const char* file, int line, const volatile void* address);
namespace moodycamel {
inline int ae_tsan_global;
}
#define AE_TSAN_ANNOTATE_RELEASE() \
  AnnotateHappensBefore(__FILE__, __LINE__, &::moodycamel::ae_tsan_global)
#define AE_TSAN_ANNOTATE_ACQUIRE() \
  AnnotateHappensAfter(__FILE__, __LINE__, &::moodycamel::ae_tsan_global)
#endif

#include <readerwriterqueue/readerwriterqueue.h>
