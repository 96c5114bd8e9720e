# The C library that a cross build linked: the link maps of both programs
# take libc.a and the start files (crt1.o, or rcrt1.o for a static PIE)
# from Debian's multiarch libc6-dev of the target (/usr/lib/TRIPLET), none
# from the cross package (/usr/TRIPLET/lib).
#   cmake -DBUILD_DIR=... -DMULTIARCH=arm-linux-gnueabihf -P check_libc.cmake
foreach(program healthcheck service)
  file(READ ${BUILD_DIR}/cmd/${program}/${program}.map map)
  foreach(input libc\\.a r?crt1\\.o crti\\.o)
    if(NOT map MATCHES "/usr/lib/${MULTIARCH}/${input}")
      message(FATAL_ERROR "${program}.map names no /usr/lib/${MULTIARCH}/${input}")
    endif()
  endforeach()
  string(FIND "${map}" "/usr/${MULTIARCH}/lib/" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${map}" ${at} 120 what)
    message(FATAL_ERROR "${program}.map takes from the cross package's C library: ${what}")
  endif()
endforeach()
message(STATUS "healthcheck and service link the C library of /usr/lib/${MULTIARCH}")
