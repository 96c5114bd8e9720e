# cmake -DBUILD_DIR=... -DNAME=... -DSTATIC=ON|OFF -P check_install.cmake
set(work ${BUILD_DIR}/install-test)
file(REMOVE_RECURSE ${work})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
# Static programs carry others' code: their notices ship with them.
set(notices)
if(STATIC)
  set(notices share/doc/codesys-healthcheck/THIRD-PARTY-NOTICES)
endif()
foreach(f bin/healthcheck bin/service share/doc/codesys-healthcheck/README.md
          share/doc/codesys-healthcheck/LICENSE share/doc/codesys-healthcheck/docs/deploying.md
          share/doc/codesys-healthcheck/deploy/Dockerfile ${notices})
  if(NOT EXISTS ${work}/prefix/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

execute_process(COMMAND cpack -B ${work}/package WORKING_DIRECTORY ${BUILD_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
set(tarball ${work}/package/${NAME}.tar.gz)
if(NOT rc EQUAL 0 OR NOT EXISTS ${tarball})
  message(FATAL_ERROR "cpack did not make ${tarball}: ${rc}")
endif()
execute_process(COMMAND tar -tzf ${tarball} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
foreach(f bin/healthcheck bin/service README.md LICENSE docs/deploying.md deploy/Dockerfile ${notices})
  if(NOT listing MATCHES "${NAME}/[^\n]*${f}\n")
    message(FATAL_ERROR "${tarball} lacks ${f}:\n${listing}")
  endif()
endforeach()
message(STATUS "installed and packaged: ${tarball}")
