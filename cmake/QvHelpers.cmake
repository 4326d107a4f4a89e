# Compiler settings shared by every target of the project, and the helpers
# that add libraries' sources and test executables.

find_program(QV_CCACHE ccache)
if(QV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_CCACHE})
endif()

add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra)
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()
if(QV_SANITIZE)
  target_compile_options(qv_options INTERFACE -fsanitize=${QV_SANITIZE} -fno-omit-frame-pointer
                                              -fno-sanitize-recover=all)
  target_link_options(qv_options INTERFACE -fsanitize=${QV_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT QV_SANITIZE STREQUAL "thread")
    # clang, like GCC, then loads AddressSanitizer's run-time as a shared
    # library instead of copying it into every executable: an executable
    # defines only its own names (the program's symbol check reads them),
    # and finds the library through its run path. (ThreadSanitizer's shared
    # run-time does not start on Linux: it stays static.)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE qv_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_link_options(qv_options INTERFACE -shared-libsan -Wl,-rpath,${qv_sanitizer_runtime_dir})
    set(QV_SANITIZER_RUNTIME_DIR ${qv_sanitizer_runtime_dir})
  endif()
endif()
# Executables link through lld where the compiler can use it: it links the
# large sanitizer-instrumented test executables in less than half the time
# of the default linker. -DQV_LLD=OFF keeps the default linker.
option(QV_LLD "Link with lld when the compiler can use it" ON)
if(QV_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QV_HAVE_LLD)
  if(QV_HAVE_LLD)
    target_link_options(qv_options INTERFACE -fuse-ld=lld)
  endif()
endif()
# Frame pointers keep the low-level log's stack traces meaningful in every build.
target_compile_options(qv_options INTERFACE -fno-omit-frame-pointer)

# Libraries and test executables compile in unity batches: most of a
# unit's time goes to parsing the same standard, GoogleTest and library
# headers, which a batch of sources then parses once. Sources keep their
# file-local names distinct (test files in a namespace of their own) so
# that a batch compiles as one unit; a source that cannot join a batch
# sets SKIP_UNITY_BUILD_INCLUSION. Batches of 16 spend about 11% less
# compiler time than batches of 8 on a full build (measured without a
# compiler cache); a machine of two cores, as CI may have, gains that whole.
option(QV_UNITY_BUILD "Compile libraries and test executables in unity batches" ON)
set(QV_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

function(qv_unity_batches target)
  if(QV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
  endif()
endfunction()

# The layers' libraries are static, or shared with QV_SHARED_LIBRARIES: the
# sanitizer builds link some forty test executables, each of which would
# otherwise carry its own copy of the whole instrumented library (about
# 300 MB apiece under AddressSanitizer), so a shared library spares most of
# their link time and of the disk the builds fill.
option(QV_SHARED_LIBRARIES "Build the layers' libraries as shared libraries" OFF)

# qv_add_library(NAME) — the library of one layer; its folders add their
# sources with target_sources().
function(qv_add_library name)
  if(QV_SHARED_LIBRARIES)
    add_library(${name} SHARED)
  else()
    add_library(${name} STATIC)
  endif()
  target_link_libraries(${name} PUBLIC qv_options)
  qv_unity_batches(${name})
endfunction()

# qv_embed_admin_definition(TARGET) — adds to TARGET the admin service's
# definition as a NUL-terminated constant (qvlink::g_adminServiceDefinitionText
# and its length): a source written at build time from
# src/services/adminservicedefinition.xml into the calling directory's build
# tree, where only that directory's targets see it.
function(qv_embed_admin_definition target)
  set(xml ${PROJECT_SOURCE_DIR}/src/services/adminservicedefinition.xml)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/qvlink_adminservicedefinition.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${xml} -DOUTPUT=${cpp}
            -DNAMESPACE=qvlink -DNAME=g_adminServiceDefinitionText
            -DLENGTH_NAME=g_adminServiceDefinitionLength
            -P ${PROJECT_SOURCE_DIR}/cmake/QvEmbedText.cmake
    DEPENDS ${xml} ${PROJECT_SOURCE_DIR}/cmake/QvEmbedText.cmake
    COMMENT "Embedding the admin service definition for ${target}"
    VERBATIM)
  set_source_files_properties(${cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${cpp})
endfunction()

# How CTest runs the GoogleTest executables: with QV_TEST_SHARDS at 0, each
# test is a CTest test of its own, in a process of its own (the developer's
# way: ctest -R picks single tests); with N, each executable is up to N
# CTest tests (shards), each running every n-th of its tests in one process
# (the test main's --qv_shard option, testing/testmain.cpp), which spares a
# process start per test, costly under the sanitizers and under emulation.
# An executable gets one shard per QV_TESTS_PER_SHARD tests written in its
# sources (at least one, at most N): a shard pays a process start, static
# initialisation and the leak check, which for a small executable cost more
# than its tests, while the large ones still spread over the cores. Either
# way every test runs, and a failure's output names the failing test.
set(QV_TEST_SHARDS 0 CACHE STRING "Most CTest tests per test executable (0: one per test)")
set(QV_TESTS_PER_SHARD 32 CACHE STRING "Tests written in an executable's sources per CTest shard")
# Options for the test executables' own sources only. The optimised
# configurations that run the tests (32-bit, ThreadSanitizer) compile their
# tests unoptimised: the code under test keeps the configuration's
# optimisation, while the tests' assertion-heavy units compile about a
# quarter faster.
set(QV_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options added for test executables' sources")
# They reach the tests through an interface library linked after every
# other, so that they follow the options of the whole project: a
# -fno-sanitize=... placed before the -fsanitize=... it narrows would be
# undone by it.
add_library(qv_test_options INTERFACE)
target_compile_options(qv_test_options INTERFACE ${QV_TEST_COMPILE_OPTIONS})

# qv_add_test(NAME SOURCES [GROUP] source ... [GROUP source ...] [LIBS ...]
#             [CONCURRENCY])
# One GoogleTest executable; its tests become CTest tests as QV_TEST_SHARDS
# says. CONCURRENCY labels them "concurrency" and adds the executable to the
# target that the ThreadSanitizer stage builds; the others are labelled
# "unit" and belong to the target that the 32-bit stage builds. GROUP, among
# the sources, starts a unity group: the sources after it are batched only
# with each other (sources of different groups may share file-local names,
# such as a using-directive in an unnamed namespace). Without GROUP, all the
# executable's sources are batched in their order.
function(qv_add_test name)
  cmake_parse_arguments(T "CONCURRENCY" "" "SOURCES;LIBS" ${ARGN})
  set(sources ${T_SOURCES})
  list(REMOVE_ITEM sources GROUP)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_testing qv_test_main qv_options qv_test_options)
  qv_unity_batches(${name})
  if(QV_UNITY_BUILD AND GROUP IN_LIST T_SOURCES)
    # Each group in batches of QV_UNITY_BATCH_SIZE, named after the group's
    # number and the batch's.
    set_target_properties(${name} PROPERTIES UNITY_BUILD_MODE GROUP)
    set(group 0)
    set(in_batch 0)
    set(batch 0)
    foreach(source ${T_SOURCES})
      if(source STREQUAL "GROUP")
        math(EXPR group "${group} + 1")
        set(in_batch 0)
        set(batch 0)
        continue()
      endif()
      if(in_batch EQUAL QV_UNITY_BATCH_SIZE)
        math(EXPR batch "${batch} + 1")
        set(in_batch 0)
      endif()
      math(EXPR in_batch "${in_batch} + 1")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${name}_${group}_${batch})
    endforeach()
  endif()
  set(labels unit)
  if(T_CONCURRENCY)
    set(labels concurrency)
    add_dependencies(qv_concurrency_tests ${name})
  else()
    add_dependencies(qv_unit_tests ${name})
  endif()
  add_dependencies(qv_all_tests ${name})
  if(QV_TEST_SHARDS GREATER 0)
    # The tests written in the sources (a parameterised or typed test counts
    # once); generated sources count none.
    set(written 0)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE)
      if(EXISTS ${path})
        file(STRINGS ${path} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
        list(LENGTH lines found)
        math(EXPR written "${written} + ${found}")
      endif()
    endforeach()
    math(EXPR shards "(${written} + ${QV_TESTS_PER_SHARD} - 1) / ${QV_TESTS_PER_SHARD}")
    if(shards LESS 1)
      set(shards 1)
    elseif(shards GREATER QV_TEST_SHARDS)
      set(shards ${QV_TEST_SHARDS})
    endif()
    math(EXPR last "${shards} - 1")
    math(EXPR cost "${written} / ${shards}")
    foreach(shard RANGE 0 ${last})
      add_test(NAME ${name}/shard${shard}
               COMMAND ${name} --qv_shard=${shard}/${shards}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # The larger shards start first (CTest runs the costlier tests first
      # when it has no times of earlier runs), so that none of them is left
      # to run alone at the end.
      set_tests_properties(${name}/shard${shard} PROPERTIES LABELS "${labels}" TIMEOUT 1500
                           COST ${cost})
    endforeach()
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# qv_add_gcc_sources(TARGET source ...) — sources written for GCC's decimal
# types (_Decimal32/64/128 in C, libstdc++'s <decimal/decimal>), which only
# GCC compiles: the judges of the decimal tests and the references of the
# decimal benchmarks. A GCC build compiles them as any other source. A build
# by another compiler (the sanitizer builds use clang) compiles them with
# the gcc and g++ installed beside it, without sanitizers (they are judges,
# not code under test), and links the objects into TARGET.
function(qv_add_gcc_sources target)
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  find_program(QV_GCC gcc)
  find_program(QV_GXX g++)
  if(NOT QV_GCC OR NOT QV_GXX)
    message(FATAL_ERROR "${target}: sources for GCC's decimal types need gcc and g++ (package g++)")
  endif()
  set(flags -O1 -g1 -fPIC -Wall -Wextra -I${PROJECT_SOURCE_DIR})
  if(QV_WERROR)
    list(APPEND flags -Werror)
  endif()
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/gcc_objects/${target}/${name}.o)
    if(name MATCHES "\\.c$")
      set(compiler ${QV_GCC})
      set(language_flags "")
    else()
      set(compiler ${QV_GXX})
      set(language_flags -std=c++20)
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${QV_CCACHE} ${compiler} ${flags} ${language_flags} -MD -MF ${object}.d -c ${path} -o ${object}
      DEPENDS ${path}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name} with GCC for ${target}"
      VERBATIM)
    set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    target_sources(${target} PRIVATE ${object})
  endforeach()
endfunction()
