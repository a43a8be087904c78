// ThreadSanitizer in clang 14 does not intercept `pthread_mutex_clocklock`, through which the
// standard timed mutex's `try_lock_for` locks (the shared cells' observer turn waits so). The
// tool then reports each unlock of such a lock as an unlock of an unlocked mutex and misses
// the order the lock gives. In the ThreadSanitizer tree this definition stands in for the C
// library's and tells the tool about the lock; other builds compile nothing here.
#if defined(TUVO_TSAN)
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>

#include <ctime>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* until) {
  using Lock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
  static const Lock library = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int e = library(mutex, clock, until);
  __tsan_mutex_post_lock(
      mutex, e == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
      0);
  return e;
}
#endif
