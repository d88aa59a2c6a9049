# TDC_SANITIZER=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# TDC_SANITIZER=thread with ThreadSanitizer. Applied globally so that every object agrees.
if(TDC_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis reports false "maybe uninitialized" warnings in instrumented code
  # (std::regex, std::function); the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(TDC_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that ThreadSanitizer does not model standalone fences (readerwriterqueue uses
  # them); modules/spscqueue.h adds the queue's happens-before annotations instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT TDC_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TDC_SANITIZER must be empty, 'address' or 'thread'")
endif()

# Fuzz builds instrument every object for libFuzzer's coverage feedback (clang only).
if(TDC_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TDC_BUILD_FUZZERS needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
