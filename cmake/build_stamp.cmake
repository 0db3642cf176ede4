# Writes build_info.h with the time of the newest source file, and a depfile
# naming every source file and folder it looked at: the build runs this again
# only when one of them changed (a folder changes when a file is added or
# removed), and the header itself changes (and its includers rebuild) only
# when the time does.
#   cmake -DSRC=<source dir> -DOUT=<header> -DDEPFILE=<depfile> -P build_stamp.cmake
set(newest 0)
# The folders' own files and folders only: a build folder inside the source
# folder is never looked at.
set(sources ${SRC}/CMakeLists.txt)
foreach(d cmake platform foundation fiscal cashier card enroller simulators tools)
  if(IS_DIRECTORY ${SRC}/${d})
    file(GLOB_RECURSE found LIST_DIRECTORIES true ${SRC}/${d}/*)
    list(APPEND sources ${SRC}/${d} ${found})
  endif()
endforeach()
set(deps "")
foreach(f IN LISTS sources)
  if(NOT IS_DIRECTORY "${f}")
    file(TIMESTAMP "${f}" t "%s")
    if(t GREATER newest)
      set(newest ${t})
    endif()
  endif()
  # Blanks, '#' and '$' are escaped as the depfile's reader expects.
  string(REPLACE " " "\\ " f "${f}")
  string(REPLACE "#" "\\#" f "${f}")
  string(REPLACE "$" "$$" f "${f}")
  string(APPEND deps " \\\n  ${f}")
endforeach()
set(ENV{SOURCE_DATE_EPOCH} ${newest})
string(TIMESTAMP TILLPOST_BUILD_TIME "%d.%m.%Y %H:%M:%S")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${OUT} @ONLY)
file(WRITE ${DEPFILE} "${OUT}:${deps}\n")
