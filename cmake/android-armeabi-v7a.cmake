# The phone build, on CMake's own Android support: armeabi-v7a (Thumb-2, softfp), API 26, the
# NDK's clang and libc++ (shared, as the host's). Builds the module and the sample calibration
# library only, linked against the phone's libkiv.so and libhardware.so (KIV_DEVICE_LIB_DIR).
#   ANDROID_NDK_HOME=/path/to/ndk cmake -S . -B build-android \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/android-armeabi-v7a.cmake -DKIV_DEVICE_LIB_DIR=device-lib
set(CMAKE_SYSTEM_NAME Android)
set(CMAKE_SYSTEM_VERSION 26)
set(CMAKE_ANDROID_ARCH_ABI armeabi-v7a)
set(CMAKE_ANDROID_ARM_MODE OFF)  # Thumb-2, as the platform builds
set(CMAKE_ANDROID_STL_TYPE c++_shared)
if(NOT DEFINED ENV{ANDROID_NDK_HOME} OR NOT IS_DIRECTORY "$ENV{ANDROID_NDK_HOME}")
  message(FATAL_ERROR "ANDROID_NDK_HOME must name the Android NDK's folder")
endif()
set(CMAKE_ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")

set(KIV_BUILD_TESTS OFF CACHE BOOL "Tests run off the phone" FORCE)
set(KIV_BUILD_HOST_PROGRAM OFF CACHE BOOL "The phone has the factory host" FORCE)
set(KIV_BUILD_BENCH OFF CACHE BOOL "Benchmarks run off the phone" FORCE)
set(KIV_MODULE_COMPILE_OPTIONS "-fno-exceptions;-fno-rtti" CACHE STRING
  "The module is platform code: no exceptions, no RTTI")
