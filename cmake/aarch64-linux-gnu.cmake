# Cross build for 64-bit ARM (arm64) Linux with Debian's
# g++-aarch64-linux-gnu, run through qemu-aarch64.
set(HC_MULTIARCH aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
