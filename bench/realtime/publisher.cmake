# The publisher pair, included at the end of this folder's CMakeLists.txt
# (`run.sh --publisher` runs both against the feeder and prints their
# ratio):
# - qv_publisher_bench: the subject, a C application over
#   include/qvlink/qvlink.h alone: a provider session publishing ten-field
#   ticks to N topics into the feeder's mode `publish`;
# - qv_publisher_reference: the same ticks encoded by the protocol layer's
#   event builders and framed as the library frames published data,
#   written to a plain socket into `publish --raw`.
# The feeder's mode `publish` serves tickpublish.xml and counts (with
# --verify checks) the ticks with publishedtickreader.cpp; its metadata
# service (metadataservice.cpp) is the consumer mode's too.
target_sources(qv_feeder PRIVATE ${CMAKE_CURRENT_LIST_DIR}/metadataservice.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/publishedtickreader.cpp)
target_compile_definitions(qv_feeder PRIVATE
  QV_REALTIME_PUBLISH_DEFINITION="${CMAKE_CURRENT_LIST_DIR}/tickpublish.xml")
if(QV_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/metadataservice.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/publishedtickreader.cpp
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
endif()
qv_add_realtime_program(qv_publisher_reference ${CMAKE_CURRENT_LIST_DIR}/publisherreference.cpp)

# The subject: C11 with the warnings the build refuses, linked as the
# program is, as the consumer is.
add_executable(qv_publisher_bench ${CMAKE_CURRENT_LIST_DIR}/publisherbench.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/publisherbench.c PROPERTIES
  COMPILE_OPTIONS "-std=c11;-Wall;-Wextra;-Werror")
target_include_directories(qv_publisher_bench PRIVATE ${PROJECT_SOURCE_DIR})
qv_link_like_program(qv_publisher_bench)
if(TARGET qv_benchmarks)
  add_dependencies(qv_benchmarks qv_publisher_bench)
endif()

# A short run of the subject into the feeder with --verify, and the
# conversation the feeder recorded judged by the platform simulator's own
# readers and openssl asn1parse (publisher_test.py).
if(QV_BUILD_TESTS)
  add_test(NAME realtime_publisher_c
    COMMAND ${QV_PYTHON3} -B ${CMAKE_CURRENT_LIST_DIR}/publisher_test.py
            $<TARGET_FILE:qv_feeder> $<TARGET_FILE:qv_publisher_bench>
            ${CMAKE_CURRENT_LIST_DIR}/tickpublish.xml)
  set_tests_properties(realtime_publisher_c PROPERTIES LABELS unit TIMEOUT 120)
  add_dependencies(qv_unit_tests qv_publisher_bench)
endif()
