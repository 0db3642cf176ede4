# Writes build_info.h with the time of the newest source file, run on every
# build: the header changes (and its includers rebuild) only when a source
# changed, never merely because CMake ran again.
#   cmake -DSRC=<source dir> -DOUT=<header> -P build_stamp.cmake
set(newest 0)
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${SRC}/CMakeLists.txt ${SRC}/cmake/*
  ${SRC}/platform/* ${SRC}/foundation/* ${SRC}/fiscal/* ${SRC}/cashier/*
  ${SRC}/card/* ${SRC}/enroller/* ${SRC}/simulators/* ${SRC}/tools/*)
foreach(f IN LISTS sources)
  file(TIMESTAMP "${f}" t "%s")
  if(t GREATER newest)
    set(newest ${t})
  endif()
endforeach()
set(ENV{SOURCE_DATE_EPOCH} ${newest})
string(TIMESTAMP TILLPOST_BUILD_TIME "%d.%m.%Y %H:%M:%S")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${OUT} @ONLY)
