# tw_module(NAME [EXCLUDE file...] [LINKS module...]): a subsystem library from
# the .cpp files of the calling folder, over the modules of the layers below
# it that it calls (LINKS). The folder's header is its public face; the include
# root is the source tree, so code writes #include "link/link.h".
set(TW_MODULES "" CACHE INTERNAL "")
function(tw_module name)
  cmake_parse_arguments(TM "" "" "EXCLUDE;LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS TM_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${TM_LINKS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${TM_LINKS})
  endif()
  set(TW_MODULES ${TW_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# tw_collect_programs(): sets TW_PROGRAMS to Tidewarden and every executable
# that a folder under tools/ makes, so that a new tool joins the emulator
# wrappers, the tests' dependencies and the installation by its folder alone.
function(tw_collect_programs)
  set(programs Tidewarden)
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS dirs)
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/tools/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs ${t})
      endif()
    endforeach()
  endforeach()
  set(TW_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

# tw_test(FOLDER [LIBS library...] [COST n]): one GoogleTest executable from
# tests/FOLDER/*_test.cpp, linked with the folder's module (whose own links
# bring the modules below it) and nothing above it.
function(tw_test folder)
  cmake_parse_arguments(TT "" "COST" "LIBS" ${ARGN})
  if(NOT TT_COST)
    set(TT_COST 0)
  endif()
  string(REPLACE "/" "_" tname ${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${tname}_test ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
  target_include_directories(${tname}_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${tname}_test PRIVATE ${TT_LIBS} syslogsim_core Threads::Threads GTest::gtest GTest::gtest_main)
  target_compile_definitions(${tname}_test PRIVATE
    TW_BINARY_DIR="${PROJECT_BINARY_DIR}" TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # The programs run under the emulator: a few tests cannot see them as on
    # the controller (their process name is the emulator's; no re-execution).
    target_compile_definitions(${tname}_test PRIVATE TW_UNDER_EMULATOR=1)
  endif()
  # Tests run the built programs (our regbank server, the simulator, the daemon).
  add_dependencies(${tname}_test ${TW_PROGRAMS})
  gtest_discover_tests(${tname}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TW_BINARY_DIR=${PROJECT_BINARY_DIR}" COST ${TT_COST})
endfunction()
