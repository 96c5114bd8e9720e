# Cross build for 32-bit ARMv7 Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf, run through qemu-arm.
set(HC_MULTIARCH arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
