# cmake -DFUZZER=... -DWORK=... -DSEEDS=... -DSECONDS=... -P run_fuzzer.cmake
# Runs one fuzz target for SECONDS on a fresh copy of its seeds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
                        ${WORK}/corpus ${SEEDS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (status ${rc}); the input is in ${WORK}/artifacts")
endif()
