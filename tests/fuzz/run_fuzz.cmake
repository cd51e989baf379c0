# Runs one fuzz target for a bounded time from a copy of its seeds.
#   cmake -DFUZZER=<program> -DSEEDS=<files/dirs;...> -DWORK_DIR=<dir> -DSECONDS=<n> -P run_fuzz.cmake
# Inputs that crash are kept in WORK_DIR as crash-*, leak-*, timeout-* or oom-*.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
foreach(seed IN LISTS SEEDS)
  if(IS_DIRECTORY ${seed})
    file(GLOB files LIST_DIRECTORIES false ${seed}/*)
  else()
    set(files ${seed})
  endif()
  foreach(f IN LISTS files)
    if(EXISTS ${f})
      file(COPY ${f} DESTINATION ${WORK_DIR}/corpus)
    endif()
  endforeach()
endforeach()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -timeout=20
          -print_final_stats=1 -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB artifacts ${WORK_DIR}/crash-* ${WORK_DIR}/leak-* ${WORK_DIR}/timeout-*
       ${WORK_DIR}/oom-*)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); inputs kept: ${artifacts}")
endif()
