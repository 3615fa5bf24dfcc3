/* KESTRUN_API marks what the native shared library (libkestrun.so) exports:
 * the kestrun_ C functions and the C++ interface of namespace kestrun. The
 * library is built with hidden visibility, so everything else in it stays
 * inside it. In the static library the mark changes nothing a program sees.
 *
 * On Windows it is empty: KESTRUN.DLL exports its nine functions through its
 * module-definition file, and only those. */
#ifndef KESTRUN_EXPORT_H_
#define KESTRUN_EXPORT_H_

#if !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define KESTRUN_API __attribute__((visibility("default")))
#else
#define KESTRUN_API
#endif

#endif /* KESTRUN_EXPORT_H_ */
