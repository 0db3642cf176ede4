# The tests' own code (every source of a test program, any source in a
# tests/ folder: fakes, drivers, killees) and the stand-ins of simulators/
# (run by the tests and the demo desk, shipped with nothing) are compiled
# with the debugging optimisation level and line tables only: most of their
# compile time goes to optimising and describing code (the expanded
# assertions above all) whose speed and stepping no run depends on (-Og
# compiles it in about 0.5-0.7 of the time of -O1 or -O2 and keeps the flow
# analysis behind GCC's warnings). The libraries and plug-ins the tests run keep the
# build type's flags. Empty TILLPOST_TEST_COMPILE_OPTIONS compiles the tests
# like everything else (full debug information for stepping through a test).
set(TILLPOST_TEST_COMPILE_OPTIONS "-Og;-g1" CACHE STRING
    "Options added to the tests' own sources in RelWithDebInfo builds")

set(TILLPOST_TEST_OPTIONS_GENEX "$<$<CONFIG:RelWithDebInfo>:${TILLPOST_TEST_COMPILE_OPTIONS}>")

# The linker used for the test programs: lld where present (half the CPU of
# the default one on these large static links); the shipped programs keep the
# default.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TILLPOST_HAVE_LLD)

# tillpost_test_target_flags(<target>): the test program <target> is the
# tests' own code throughout.
function(tillpost_test_target_flags target)
  if(TILLPOST_TEST_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE "${TILLPOST_TEST_OPTIONS_GENEX}")
    set_property(TARGET ${target} PROPERTY TILLPOST_TEST_PROGRAM ON)
  endif()
  if(TILLPOST_HAVE_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
endfunction()

# tillpost_tests_folder_flags(<dir>): sources below a tests/ folder or the
# simulators/ folder of the checkout, in every target of <dir> and its
# subfolders.
function(tillpost_tests_folder_flags dir)
  if(NOT TILLPOST_TEST_COMPILE_OPTIONS)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(whole ${t} TILLPOST_TEST_PROGRAM)
    if(whole)
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(tdir ${t} SOURCE_DIR)
    foreach(src ${srcs})
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(c|cc|cpp|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${tdir} NORMALIZE OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(NOT rel MATCHES "(^|/)tests/|^simulators/" OR rel MATCHES "^\\.\\./")
        continue()
      endif()
      get_property(opts SOURCE ${abs} DIRECTORY ${tdir} PROPERTY COMPILE_OPTIONS)
      string(FIND "${opts}" "${TILLPOST_TEST_OPTIONS_GENEX}" at)
      if(at EQUAL -1)
        set_property(SOURCE ${abs} DIRECTORY ${tdir} APPEND PROPERTY COMPILE_OPTIONS
                     "${TILLPOST_TEST_OPTIONS_GENEX}")
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    tillpost_tests_folder_flags(${d})
  endforeach()
endfunction()
