# cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DTOOLCHAIN=... -DSTRIP=... -DNAME=...
#       -DGENERATOR=... -P check_reproducible.cmake
# Builds the programs a second time, from a copy of the sources in another
# folder with the first build's generator, and compares the stripped
# programs and the CPack tarballs of both builds; also checks that neither
# folder's path is inside them.
set(work ${BUILD_DIR}/reproducible-check)
set(other ${work}/a-folder-of-another-length)
file(REMOVE_RECURSE ${work})
file(COPY ${SOURCE_DIR}/ DESTINATION ${other}/src
     PATTERN .git EXCLUDE PATTERN build EXCLUDE PATTERN dist EXCLUDE PATTERN node_modules EXCLUDE)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${rc}\n${out}")
  endif()
endfunction()

set(toolchain)
if(TOOLCHAIN)
  get_filename_component(name ${TOOLCHAIN} NAME)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${other}/src/cmake/${name})
endif()
run(${CMAKE_COMMAND} -S ${other}/src -B ${other}/out -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DHC_TESTS=OFF
    ${toolchain})
run(${CMAKE_COMMAND} --build ${other}/out --target healthcheck service third_party -j 2)

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
foreach(side first second)
  if(side STREQUAL first)
    set(dir ${BUILD_DIR})
  else()
    set(dir ${other}/out)
  endif()
  foreach(program healthcheck service)
    run(${STRIP} -o ${work}/${side}-${program} ${dir}/cmd/${program}/${program})
  endforeach()
  run(cpack -G TGZ -B ${work}/${side}-package WORKING_DIRECTORY ${dir})
endforeach()

foreach(file healthcheck service package/${NAME}.tar.gz)
  set(first ${work}/first-${file})
  set(second ${work}/second-${file})
  file(SHA256 ${first} a)
  file(SHA256 ${second} b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "not reproducible: ${first} and ${second} differ")
  endif()
endforeach()
foreach(program healthcheck service)
  foreach(path ${SOURCE_DIR} ${BUILD_DIR} ${other})
    file(STRINGS ${work}/first-${program} found REGEX "${path}")
    if(found)
      message(FATAL_ERROR "${program} holds the path ${path}: ${found}")
    endif()
  endforeach()
endforeach()
execute_process(COMMAND tar --numeric-owner --full-time -tvzf ${work}/first-package/${NAME}.tar.gz
                OUTPUT_VARIABLE listing)
message(STATUS "reproducible: the stripped programs and ${NAME}.tar.gz\n${listing}")
