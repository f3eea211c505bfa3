# Native build with the phone's compiler and C++ runtime: clang and libc++ (with libc++abi), as
# the NDK builds. GoogleTest is compiled here too, since the one Debian ships uses libstdc++.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-stdlib=libc++")
set(KIV_GTEST_FROM_SOURCE ON CACHE BOOL "GoogleTest must share libc++ with the tests" FORCE)
set(KIV_MODULE_COMPILE_OPTIONS "-fno-exceptions;-fno-rtti" CACHE STRING
  "The module is platform code: no exceptions, no RTTI")
# Debian's libc++ brings LLVM's libunwind, while glibc's pthread_exit unwinds with libgcc's: a
# kill that unwound would run libc++abi's personality under the other unwinder and crash. Kills
# end the thread without unwinding, as bionic's pthread_exit does on the phone.
set(KIV_STUB_KILL_UNWINDS OFF CACHE BOOL "A kill through libkiv.so unwinds the killed thread's stack")
