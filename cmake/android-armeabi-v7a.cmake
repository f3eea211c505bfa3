# The phone build, on CMake's own Android support: armeabi-v7a (Thumb-2, softfp), API 26, the
# NDK's clang and libc++. Builds the module and the sample calibration library only, linked
# against the phone's libkiv.so and libhardware.so (KIV_DEVICE_LIB_DIR).
#   ANDROID_NDK_HOME=/path/to/ndk cmake -S . -B build-android \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/android-armeabi-v7a.cmake -DKIV_DEVICE_LIB_DIR=device-lib
set(CMAKE_SYSTEM_NAME Android)
set(CMAKE_SYSTEM_VERSION 26)
set(CMAKE_ANDROID_ARCH_ABI armeabi-v7a)
set(CMAKE_ANDROID_ARM_MODE OFF)  # Thumb-2, as the platform builds

# The parameter map crosses into the module as a C++ type, so the module must use the host's
# C++ runtime (docs/device.md). A host built with the NDK: that NDK's c++_shared (std::__ndk1),
# the default here. A host in the vendor image uses the platform's libc++ (std::__1), which no
# NDK ships: that host's module is built in the vendor tree, from module/sensor/Android.bp.
set(CMAKE_ANDROID_STL_TYPE c++_shared CACHE STRING
  "C++ runtime of the module: the host's (c++_shared of the host's NDK)")
set(KIV_HOST_RUNTIME ndk CACHE STRING
  "C++ runtime of the host: ndk (built with the NDK) or platform (built in the vendor image)")
if(KIV_HOST_RUNTIME STREQUAL "platform")
  message(FATAL_ERROR "A host in the vendor image uses the platform's libc++ (std::__1), which the "
    "NDK does not have: build the module in the vendor tree (module/sensor/Android.bp) instead")
elseif(NOT KIV_HOST_RUNTIME STREQUAL "ndk")
  message(FATAL_ERROR "KIV_HOST_RUNTIME is '${KIV_HOST_RUNTIME}', not ndk or platform")
endif()
if(NOT CMAKE_ANDROID_STL_TYPE STREQUAL "c++_shared")
  message(FATAL_ERROR "CMAKE_ANDROID_STL_TYPE is '${CMAKE_ANDROID_STL_TYPE}': the module shares "
    "the host's parameter map and so its runtime; a host built with the NDK has c++_shared (a "
    "static runtime would be a second copy, and the others are not libc++)")
endif()
if(NOT DEFINED ENV{ANDROID_NDK_HOME} OR NOT IS_DIRECTORY "$ENV{ANDROID_NDK_HOME}")
  message(FATAL_ERROR "ANDROID_NDK_HOME must name the Android NDK's folder")
endif()
set(CMAKE_ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")

set(KIV_BUILD_TESTS OFF CACHE BOOL "Tests run off the phone" FORCE)
set(KIV_BUILD_HOST_PROGRAM OFF CACHE BOOL "The phone has the factory host" FORCE)
set(KIV_BUILD_BENCH OFF CACHE BOOL "Benchmarks run off the phone" FORCE)
set(KIV_MODULE_COMPILE_OPTIONS "-fno-exceptions;-fno-rtti" CACHE STRING
  "The module is platform code: no exceptions, no RTTI")
