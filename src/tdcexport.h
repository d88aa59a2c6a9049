// Symbol export of the library. The library builds with hidden visibility; the classes and
// functions of its public interface carry TDC_API and are the only symbols a program linking
// libtdc.so sees. The static build exports nothing and the macro changes nothing there.
#pragma once

#if defined(_WIN32)
#if defined(TDC_BUILDING_LIBRARY)
#define TDC_API __declspec(dllexport)
#else
#define TDC_API
#endif
#else
// Marks a class or function of the public interface: exported from the shared library.
#define TDC_API __attribute__((visibility("default")))
#endif
