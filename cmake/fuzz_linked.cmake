# tillpost_fuzz_linked(<name> SOURCES <...> LIBS <targets...> [SYSLIBS <flags...>]
#                      [INCLUDES <dirs...>] [DEFINES <...>] CORPUS <dir> SECONDS <n>)
# A libFuzzer target whose SOURCES (the harness and the parser's own sources)
# are built by clang with coverage and the sanitizers and linked against the
# program's static libraries LIBS (given in link order, dependencies last;
# their include folders are used too) and SYSLIBS. Like
# tillpost_fuzz_target, ctest runs it for SECONDS over the seed corpus.
function(tillpost_fuzz_linked name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS;SYSLIBS;DEFINES;INCLUDES" ${ARGN})
  if(NOT TILLPOST_CLANGXX OR TILLPOST_SANITIZE)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}-fuzzer)
  set(incs "")
  foreach(dir ${F_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  set(files "")
  foreach(lib ${F_LIBS})
    set(dirs "$<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>")
    list(APPEND incs "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},$<SEMICOLON>-I>>")
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND files $<TARGET_FILE:${lib}>)
    endif()
  endforeach()
  set(defs "")
  foreach(d ${F_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  set(flags -std=c++20 -gline-tables-only -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Wall -Wextra)
  tillpost_clang_objects(objs ${name} FLAGS ${flags} ${defs} ${incs} SOURCES ${F_SOURCES})
  add_custom_command(OUTPUT ${out}
    COMMAND ${TILLPOST_CLANGXX} ${flags} ${objs}
            -Wl,--start-group ${files} -Wl,--end-group ${F_SYSLIBS} -ldl -lpthread -o ${out}
    DEPENDS ${objs} ${F_LIBS}
    COMMENT "Building fuzz target ${name} with clang"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${out} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}-work
            -DCORPUS=${F_CORPUS} -DSECONDS=${F_SECONDS} -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.cmake)
  math(EXPR limit "${F_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz FIXTURES_REQUIRED tp_suite_tmp)
endfunction()
