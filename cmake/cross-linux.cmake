# The part of a cross build that every ARM target shares; its toolchain file
# sets HC_MULTIARCH (the Debian triplet), CMAKE_SYSTEM_PROCESSOR and
# CMAKE_CROSSCOMPILING_EMULATOR, then includes this. Debian's cross g++ for
# the triplet builds; everything links statically; programs and tests run
# on this machine through the emulator.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${HC_MULTIARCH}-gcc)
set(CMAKE_CXX_COMPILER ${HC_MULTIARCH}-g++)
set(CMAKE_STRIP ${HC_MULTIARCH}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${HC_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
