# Unity builds: the C++ sources of a target are compiled in batches, each
# batch one file that includes its sources, so the headers every source
# shares (GoogleTest, Qt, nlohmann/json, the standard library) are parsed,
# and their templates instantiated and optimised, once a batch instead of
# once a source. TILLPOST_UNITY=OFF compiles every source on its own.
#
# CMake's own UNITY_BUILD includes each source by its absolute path, which
# would put the checkout's folder into every batch and so miss the compiler
# cache in a clone in another folder; these batches include their sources by
# a path relative to the batch file (the build folder in the same place of
# each clone, as scripts/test.sh makes it).
option(TILLPOST_UNITY "Compile the sources of each library and program in batches" ON)
set(TILLPOST_UNITY_BATCH_SIZE 32 CACHE STRING "Sources in one batch of a unity build")
# The tests' own sources (test_flags.cmake) have a size of their own, so
# either can be tuned alone; at 32 each, most targets are one batch.
set(TILLPOST_UNITY_TEST_BATCH_SIZE 32 CACHE STRING "Sources in one batch of the tests' own code")

# Sources with the same flags of their own (the tests' sources, see
# test_flags.cmake) are batched together, the batch given those flags; a
# generated source or one that says SKIP_UNITY_BUILD_INCLUSION keeps its own
# compile.
function(tillpost_unity_target t)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(tdir ${t} SOURCE_DIR)
  get_target_property(bdir ${t} BINARY_DIR)
  get_target_property(srcs ${t} SOURCES)
  get_property(fuzzed GLOBAL PROPERTY TILLPOST_FUZZ_SOURCES)
  set(flag_props COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
  set(ngroups 0)  # groups of sources with the same own flags
  set(rest "")
  foreach(src ${srcs})
    set(keep TRUE)
    if(NOT src MATCHES "^\\$<" AND src MATCHES "\\.(cc|cpp|cxx)$")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${tdir} NORMALIZE OUTPUT_VARIABLE abs)
      set(alone "")
      foreach(p SKIP_UNITY_BUILD_INCLUSION GENERATED)
        get_property(v SOURCE ${abs} DIRECTORY ${tdir} PROPERTY ${p})
        string(APPEND alone "${v}")
      endforeach()
      set(own "")
      if(abs IN_LIST fuzzed)
        # Compiled by clang too (tillpost_clang_objects): batched only with
        # sources that the same clang targets compile, so that a fuzz target
        # linking this library never needs a batch that also defines names
        # of its own objects.
        string(SHA1 key "${abs}")
        get_property(users GLOBAL PROPERTY TILLPOST_FUZZ_TARGETS_${key})
        list(SORT users)
        set(own "clang=${users};")
      endif()
      if(alone STREQUAL "" OR alone STREQUAL "OFF" OR alone STREQUAL "0")
        foreach(p ${flag_props})
          get_property(v SOURCE ${abs} DIRECTORY ${tdir} PROPERTY ${p})
          string(APPEND own "${p}=${v};")
        endforeach()
        string(SHA1 key "${own}")
        if(DEFINED group_of_${key})
          set(g ${group_of_${key}})
        else()
          set(g ${ngroups})
          set(group_of_${key} ${g})
          set(group_${g} "")
          set(group_src_${g} ${abs})  # a source whose flags the group's batches take
          math(EXPR ngroups "${ngroups} + 1")
        endif()
        list(APPEND group_${g} ${abs})
        set(keep FALSE)
      endif()
    endif()
    if(keep)
      list(APPEND rest ${src})
    endif()
  endforeach()
  set(out_dir ${bdir}/CMakeFiles/${t}.dir/unity)
  set(batches "")
  set(nbatches 0)
  set(g 0)
  while(g LESS ngroups)
    list(LENGTH group_${g} n)
    if(n LESS 2)
      list(APPEND rest ${group_${g}})
    else()
      tillpost_unity_batches(${t} ${tdir} ${out_dir} ${nbatches} ${group_src_${g}} "${flag_props}" ${group_${g}})
      list(APPEND batches ${made_batches})
      list(LENGTH made_batches m)
      math(EXPR nbatches "${nbatches} + ${m}")
    endif()
    math(EXPR g "${g} + 1")
  endwhile()
  if(batches)
    set_property(TARGET ${t} PROPERTY SOURCES ${rest} ${batches})
  endif()
endfunction()

# Batches of the sources given, numbered from <first>, each given the own
# flags of <model>; sets made_batches in the caller.
function(tillpost_unity_batches t tdir out_dir first model flag_props)
  set(batchable ${ARGN})
  set(size ${TILLPOST_UNITY_BATCH_SIZE})
  get_target_property(test_program ${t} TILLPOST_TEST_PROGRAM)
  get_property(model_opts SOURCE ${model} DIRECTORY ${tdir} PROPERTY COMPILE_OPTIONS)
  string(FIND "${model_opts}" "${TILLPOST_TEST_OPTIONS_GENEX}" at)
  if(TILLPOST_TEST_COMPILE_OPTIONS AND (test_program OR NOT at EQUAL -1))
    set(size ${TILLPOST_UNITY_TEST_BATCH_SIZE})
  endif()
  # Each source goes to the first batch with room that holds none of the
  # sources it must be kept apart from (TILLPOST_UNITY_APART).
  set(nbatches 0)
  foreach(abs ${batchable})
    get_property(apart SOURCE ${abs} DIRECTORY ${tdir} PROPERTY TILLPOST_UNITY_APART)
    set(chosen -1)
    set(i 0)
    while(i LESS nbatches AND chosen EQUAL -1)
      list(LENGTH batch_${i} len)
      if(len LESS size)
        set(clash FALSE)
        foreach(other ${apart})
          if(other IN_LIST batch_${i})
            set(clash TRUE)
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${i})
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${nbatches})
      set(batch_${chosen} "")
      math(EXPR nbatches "${nbatches} + 1")
    endif()
    list(APPEND batch_${chosen} ${abs})
  endforeach()
  set(batches "")
  set(i 0)
  while(i LESS nbatches)
    set(text "// Sources of ${t} compiled as one (cmake/unity.cmake).\n")
    foreach(abs ${batch_${i}})
      file(RELATIVE_PATH rel ${out_dir} ${abs})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    math(EXPR n "${first} + ${i}")
    set(file ${out_dir}/unity_${n}.cpp)
    # Written only when it changes, so a new configure recompiles nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}")
    foreach(p ${flag_props})
      get_property(v SOURCE ${model} DIRECTORY ${tdir} PROPERTY ${p})
      if(NOT v STREQUAL "")
        set_property(SOURCE ${file} DIRECTORY ${tdir} PROPERTY ${p} "${v}")
      endif()
    endforeach()
    list(APPEND batches ${file})
    math(EXPR i "${i} + 1")
  endwhile()
  set(made_batches ${batches} PARENT_SCOPE)
endfunction()

# tillpost_unity(<dir>): every target of <dir> and its subfolders.
function(tillpost_unity dir)
  if(NOT TILLPOST_UNITY)
    return()
  endif()
  if(dir STREQUAL CMAKE_SOURCE_DIR)
    include(${CMAKE_SOURCE_DIR}/cmake/unity_apart.cmake)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    tillpost_unity_target(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    tillpost_unity(${d})
  endforeach()
endfunction()

# tillpost_unity_apart(<dir> <source> <source>...): no two of the sources
# named (relative to <dir>, the folder whose CMakeLists.txt makes their
# target) share a batch. For sources that define the same file-local name;
# the lists are in unity_apart.cmake.
function(tillpost_unity_apart dir)
  set(all "")
  foreach(src ${ARGN})
    list(APPEND all ${CMAKE_SOURCE_DIR}/${dir}/${src})
  endforeach()
  foreach(src ${all})
    set(others ${all})
    list(REMOVE_ITEM others ${src})
    set_property(SOURCE ${src} DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} APPEND PROPERTY TILLPOST_UNITY_APART ${others})
  endforeach()
endfunction()

# tillpost_unity_alone(<dir> <source>...): sources compiled on their own, as
# without unity builds: a class of a source whose member has a type of the
# source's anonymous namespace is fine in its own compile and warned of
# (-Wsubobject-linkage) once the source is included by a batch.
function(tillpost_unity_alone dir)
  foreach(src ${ARGN})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${dir}/${src} DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}
                 PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
