# Runs a libFuzzer target for a bounded time: a fresh work folder first (new
# inputs and crash files go there), the repository's seed corpus second.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
# The second copy of a target's logs goes to its work folder, not the
# user's: another checkout's suite may run the same target at once.
set(ENV{XDG_DATA_HOME} ${WORK}/xdg)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${WORK}/ ${WORK}/corpus ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz target failed (${rc}); the input is in ${WORK}")
endif()
