#ifndef TESTING_SANITIZERS_H
#define TESTING_SANITIZERS_H

// Which sanitizer a test is built with, as GCC (__SANITIZE_ADDRESS__,
// __SANITIZE_THREAD__) and clang (__has_feature) each tell it:
// QV_ADDRESS_SANITIZER and QV_THREAD_SANITIZER are defined accordingly.

#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QV_ADDRESS_SANITIZER)
#define QV_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QV_THREAD_SANITIZER)
#define QV_THREAD_SANITIZER 1
#endif
#endif

#endif
