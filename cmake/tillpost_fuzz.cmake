# tillpost_fuzz_target(<name> SOURCES <...> INCLUDES <dirs> CORPUS <dir> SECONDS <n>)
# A libFuzzer target built by clang (with AddressSanitizer and
# UndefinedBehaviorSanitizer) from sources that need only the standard
# library, and a test that runs it for SECONDS over the seed corpus in the
# repository; new inputs go to a folder of the build tree.
if(COMMAND tillpost_fuzz_target)
  return()
endif()
find_program(TILLPOST_CLANGXX NAMES clang++ clang++-14)
set(TILLPOST_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_fuzz_target.cmake)
function(tillpost_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;INCLUDES" ${ARGN})
  if(NOT TILLPOST_CLANGXX)
    message(WARNING "clang++ not found: fuzz target ${name} not built")
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-fuzzer)
  set(flags -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra)
  set(incs "")
  set(headers "")
  foreach(dir ${F_INCLUDES})
    list(APPEND incs -I${dir})
    file(GLOB_RECURSE h CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${h})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${TILLPOST_CLANGXX} ${flags} ${incs} ${F_SOURCES} -o ${out}
    DEPENDS ${F_SOURCES} ${headers}
    COMMENT "Building fuzz target ${name} with clang"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-work)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${out} -DWORK=${work} -DCORPUS=${F_CORPUS} -DSECONDS=${F_SECONDS}
            -P ${TILLPOST_FUZZ_RUNNER})
  math(EXPR limit "${F_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit})
endfunction()
