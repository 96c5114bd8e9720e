# The suites' bounds in seconds (tests/lib/bounds.sh, each line
# "bound_NAME=SECONDS" with its reason), as CMake variables of the same
# names: the CTest timeouts are derived from them, so that a suite's own
# bounds and CTest's stay in step. A change of the file configures again.
set(hc_bounds_file ${CMAKE_CURRENT_LIST_DIR}/../tests/lib/bounds.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hc_bounds_file})
file(STRINGS ${hc_bounds_file} hc_bounds REGEX "^bound_[a-z0-9_]+=[0-9]+$")
foreach(line IN LISTS hc_bounds)
  string(REGEX MATCH "^(bound_[a-z0-9_]+)=([0-9]+)$" _ "${line}")
  set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
# Each case's bound within what holds it: an engine suite's and the
# fleet's CTest timeouts, the emulated systems' boot, the ARM fleet's cases.
foreach(pair "bound_case;bound_suite_engines" "bound_case_fleet;bound_suite_fleet"
             "bound_case_emulated;bound_boot_engines" "bound_case_fleet_emulated;bound_fleet_cases")
  list(GET pair 0 case_bound)
  list(GET pair 1 suite_bound)
  if(${${case_bound}} GREATER ${${suite_bound}})
    message(FATAL_ERROR "tests/lib/bounds.sh: ${case_bound} (${${case_bound}} s) past ${suite_bound} (${${suite_bound}} s), which holds such a case")
  endif()
endforeach()
# Derived: the kernel runs' CTest timeouts, their boot's bound and their
# set-up's.
math(EXPR bound_ctest_test_binaries "${bound_boot_test_binaries} + ${bound_kernel_setup}")
math(EXPR bound_ctest_engine_runs "${bound_boot_engines} + ${bound_kernel_setup_engines}")
# The ARM fleet's: its devices' boots, their own cases and the fleet's.
math(EXPR bound_ctest_fleet "${bound_boot_engines} + ${bound_fleet_cases} + ${bound_kernel_setup_engines}")
