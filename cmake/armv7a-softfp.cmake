# Cross build for the phone's own ABI, armeabi-v7a: ARMv7-A, Thumb-2, VFPv3-D16, floats passed
# in core registers (softfp). Debian's arm-linux-gnueabi glibc stands in for bionic; tests run
# under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(kiv_arm_flags "-march=armv7-a -mfloat-abi=softfp -mfpu=vfpv3-d16 -mthumb")
set(CMAKE_C_FLAGS_INIT "${kiv_arm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${kiv_arm_flags}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabi)
