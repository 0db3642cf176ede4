# tillpost_build_stamp(<target> <header>)
# A target that writes <header> (from build_info.h.in) with the time of the
# newest source under the project's folders. The script names every file and
# folder it looked at in a depfile: a build with nothing changed only compares
# their times and runs nothing; the header is rewritten only when the time
# changes, so its includers rebuild only then.
set(TILLPOST_BUILD_STAMP_DIR ${CMAKE_CURRENT_LIST_DIR})
function(tillpost_build_stamp target header)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${header} -DDEPFILE=${header}.d
            -P ${TILLPOST_BUILD_STAMP_DIR}/build_stamp.cmake
    DEPENDS ${TILLPOST_BUILD_STAMP_DIR}/build_stamp.cmake ${TILLPOST_BUILD_STAMP_DIR}/build_info.h.in
    DEPFILE ${header}.d
    COMMENT "Build stamp")
  add_custom_target(${target} DEPENDS ${header})
endfunction()
