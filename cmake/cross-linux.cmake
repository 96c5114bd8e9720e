# The part of a cross build that every ARM target shares; its toolchain file
# sets HC_MULTIARCH (the Debian triplet), CMAKE_SYSTEM_PROCESSOR and
# CMAKE_CROSSCOMPILING_EMULATOR, then includes this. Debian's cross g++ for
# the triplet builds; everything links statically (CMakeLists.txt: a static
# PIE where the C library can make one); programs and tests run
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

# The C library is Debian's multiarch one of the target (libc6-dev:armhf,
# libc6-dev:arm64): the same version as the native C library, updated with
# every point release, where the cross package (libc6-dev-armhf-cross, ...)
# stays at Debian 12.0's. Its headers (/usr/include/TRIPLET, then
# /usr/include), start files and libc.a come ahead of the cross package's:
# the compiler's own list of header folders, less the cross package's
# (-nostdinc, then that list), and the multiarch folder first for start files
# and libraries. The cross compiler keeps its own libstdc++ and libgcc.
# CMakeLists.txt gives every target these options (HC_TARGET_C_OPTIONS,
# HC_TARGET_CXX_OPTIONS, HC_TARGET_LINK_OPTIONS), so that no preset's flags
# can take them away.
set(hc_libc /usr/lib/${HC_MULTIARCH})
if(NOT EXISTS ${hc_libc}/libc.a OR NOT EXISTS /usr/include/${HC_MULTIARCH}/bits/libc-header-start.h)
  message(FATAL_ERROR "no C library for ${HC_MULTIARCH}: install Debian's multiarch libc6-dev of the "
                      "target (scripts/install-deps does)")
endif()
function(hc_header_folders compiler language out)
  execute_process(COMMAND ${compiler} -x ${language} -E -v - INPUT_FILE /dev/null OUTPUT_QUIET
                  ERROR_VARIABLE said COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1" said "${said}")
  string(REGEX REPLACE "\n" ";" folders "${said}")
  set(options -nostdinc)
  foreach(folder ${folders})
    string(STRIP "${folder}" folder)
    get_filename_component(folder "${folder}" REALPATH)
    if(NOT folder STREQUAL "/usr/${HC_MULTIARCH}/include")
      list(APPEND options -isystem${folder})  # one word: options are de-duplicated
    endif()
  endforeach()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()
hc_header_folders(${CMAKE_C_COMPILER} c HC_TARGET_C_OPTIONS)
hc_header_folders(${CMAKE_CXX_COMPILER} c++ HC_TARGET_CXX_OPTIONS)
set(HC_TARGET_LINK_OPTIONS -B${hc_libc}/ -L${hc_libc})
