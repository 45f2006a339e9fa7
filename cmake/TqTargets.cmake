# Helpers shared by every library and program of the tree.
#
# tq_library(NAME DIRS dir... [LINK lib...] [DEFINE def...])
#   Builds the shared library lib<NAME>.so from every *.cpp / *.c under the given folders
#   except *_test.cpp. The sources first go into the object library <NAME>_obj so that the
#   unit tests can link the internals directly (the shared library hides them).
#   When tests are on, every *_test.cpp under the folders goes into the test program
#   <NAME>_tests, registered with CTest one test case at a time.
#   With PROGRAM, the deliverable is the executable <NAME> instead of a shared library (the
#   object library and the test program are made the same way; the source holding main() is
#   given as MAIN and left out of the object library so the tests can link the rest).
#   With OBJECTS, only the object library and its test program are made (a part of a program
#   that later programs link). With STATIC, the deliverable is the static library <NAME> (PIC,
#   like every object here), which carries what it links to whoever links it, so that each
#   binary pulls only the objects it uses.
#   EXCLUDE names sources under the folders that another target builds (a static library of
#   their own that this one links).
function(tq_library NAME)
  cmake_parse_arguments(A "PROGRAM;OBJECTS;STATIC" "MAIN" "DIRS;LINK;DEFINE;TEST_LINK;EXCLUDE" ${ARGN})
  set(srcs)
  set(tests)
  foreach(dir ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    foreach(f ${s})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()

  if(A_MAIN)
    get_filename_component(main_abs ${A_MAIN} ABSOLUTE)
    list(REMOVE_ITEM srcs ${main_abs})
  endif()
  foreach(f ${A_EXCLUDE})
    get_filename_component(f_abs ${f} ABSOLUTE)
    list(REMOVE_ITEM srcs ${f_abs})
  endforeach()

  add_library(${NAME}_obj OBJECT ${srcs})
  if(NOT A_STATIC)  # a static library's objects are pulled one by one: each stays apart
    tq_unity(${NAME}_obj ${srcs})
  endif()
  target_compile_definitions(${NAME}_obj PRIVATE ${A_DEFINE})
  target_include_directories(${NAME}_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(${NAME}_obj PUBLIC ${A_LINK})

  if(A_OBJECTS)
    # Nothing beyond the object library.
  elseif(A_STATIC)
    add_library(${NAME} STATIC $<TARGET_OBJECTS:${NAME}_obj>)
    target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC ${A_LINK})
  elseif(A_PROGRAM)
    add_executable(${NAME} ${main_abs} $<TARGET_OBJECTS:${NAME}_obj>)
    target_compile_definitions(${NAME} PRIVATE ${A_DEFINE})
    target_include_directories(${NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} PRIVATE ${A_LINK})
  else()
    add_library(${NAME} SHARED $<TARGET_OBJECTS:${NAME}_obj>)
    target_include_directories(${NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${NAME} PRIVATE ${A_LINK})
    # clang leaves the sanitizer runtimes out of shared libraries (the fuzz programs bring
    # them), so only the other builds refuse unresolved symbols at link time.
    if(NOT TQ_FUZZ)
      target_link_options(${NAME} PRIVATE -Wl,--no-undefined)
    endif()
  endif()

  if(TQ_BUILD_TESTS AND tests)
    add_executable(${NAME}_tests ${tests})
    tq_unity(${NAME}_tests ${tests})
    target_link_libraries(${NAME}_tests PRIVATE ${NAME}_obj ${A_TEST_LINK})
    tq_test_setup(${NAME}_tests)
    target_compile_definitions(${NAME}_tests PRIVATE TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               TQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${NAME}_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# tq_unity(TARGET source...)
#   With TQ_UNITY (the trees scripts/test builds), the target's sources are compiled in groups
#   of up to TQ_UNITY_GROUP_SIZE files, each group one translation unit, so the headers they
#   share are read and their inline code generated once a group instead of once a file.
#   cmake/unity_groups.py forms the groups so that no two files of a group declare the same
#   name at namespace scope; a file that fits no group is compiled by itself. Inside a group a
#   file's classes are no longer in the main file, so GCC's warning about a class that uses a
#   type of an anonymous namespace no longer tells a header from a source and is turned off
#   there (the release tree, built file by file, keeps it).
function(tq_unity TARGET)
  list(LENGTH ARGN count)
  if(NOT TQ_UNITY OR count LESS 2)
    return()
  endif()
  # A source another target of the folder already grouped keeps its group (a part of a group
  # is still a group whose files declare nothing in common).
  set(fresh)
  foreach(src ${ARGN})
    get_source_file_property(group ${src} UNITY_GROUP)
    if(NOT group)
      list(APPEND fresh ${src})
    endif()
  endforeach()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py
                          ${TQ_UNITY_GROUP_SIZE} ${fresh}
                  OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed for ${TARGET}")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line ${lines})
    if(line MATCHES "^([0-9]+)=(.+)$")
      set_source_files_properties(${CMAKE_MATCH_2} PROPERTIES UNITY_GROUP ${TARGET}_${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${TARGET} PRIVATE -Wno-subobject-linkage)
endfunction()

# tq_program(NAME SOURCES src... [LINK lib...])
function(tq_program NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LINK})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# tq_test_setup(TARGET)
#   What every test program gets: the shared helpers of testing/, GoogleTest and GoogleMock
#   with their main(), and the test framework's header precompiled once for the whole tree.
#   The header's owner is tq_test_pch, a program that builds nothing else (so the tests'
#   compiles wait for it alone), compiled and linked as a test program is: every test program
#   compiles with the same options, and -Winvalid-pch, an error here, says so if one differs.
#   The tests' own code gets TQ_TEST_CODE_OPTIONS after the tree's options.
#   The program is also listed in <build>/test_programs.txt ("<program>|<working dir>" a line),
#   which scripts/test uses to run every program once more in one process, shuffled.
function(tq_test_setup TARGET)
  target_link_libraries(${TARGET} PRIVATE tq_testing GTest::gmock GTest::gtest_main)
  target_compile_options(${TARGET} PRIVATE ${TQ_TEST_CODE_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY TQ_TEST_PROGRAMS
               "$<TARGET_FILE:${TARGET}>|${CMAKE_CURRENT_BINARY_DIR}")
  if(TQ_TEST_PCH)
    if(NOT TARGET tq_test_pch)
      file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tq_test_pch.cpp CONTENT "")
      add_executable(tq_test_pch ${CMAKE_BINARY_DIR}/tq_test_pch.cpp)
      target_link_libraries(tq_test_pch PRIVATE GTest::gmock GTest::gtest_main)
      target_compile_options(tq_test_pch PRIVATE ${TQ_TEST_CODE_OPTIONS})
      target_precompile_headers(tq_test_pch PRIVATE <gtest/gtest.h>)
    endif()
    target_precompile_headers(${TARGET} REUSE_FROM tq_test_pch)
  endif()
endfunction()
