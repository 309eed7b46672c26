# Build helpers shared by every part of the tree.

# add_subdirectory for each listed folder that has a CMakeLists.txt.
function(korv_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# add_subdirectory for every child folder of `parent` that has a CMakeLists.txt.
function(korv_add_child_directories parent)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# korv_deliverable(<target>): a file the system ships.  The contract host's
# test (tests/contract_host) loads every one on host libraries built from the
# contract alone and fails for one it has no case for.
function(korv_deliverable target)
  set_property(GLOBAL APPEND PROPERTY KORV_DELIVERABLES ${target})
endfunction()

# korv_add_plugin(<target> OUTPUT_NAME <name> SUFFIX <.kpx|.so|...>
#                 SOURCES ... [LIBS ...] EXPORTS sym ...)
# Builds a loadable module with hidden symbols, named exactly <name><suffix>,
# and a test that checks its dynamic symbol table exports only EXPORTS.
function(korv_add_plugin target)
  cmake_parse_arguments(P "" "OUTPUT_NAME;SUFFIX" "SOURCES;LIBS;EXPORTS" ${ARGN})
  if(NOT P_OUTPUT_NAME)
    set(P_OUTPUT_NAME ${target})
  endif()
  if(NOT P_SUFFIX)
    set(P_SUFFIX .so)
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${P_OUTPUT_NAME}
    SUFFIX ${P_SUFFIX}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Every symbol a module needs must resolve at link time.  Clang leaves the
  # sanitizer runtimes out of shared objects, so its sanitizer builds skip it.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KORV_SANITIZE))
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  endif()
  # A version script keeps everything but the entry points local, also the
  # inline library functions an unoptimised build would otherwise export.
  if(P_EXPORTS)
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
    list(JOIN P_EXPORTS ";\n    " syms)
    file(WRITE ${map} "{\n  global:\n    ${syms};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  if(P_LIBS)
    target_link_libraries(${target} PRIVATE ${P_LIBS})
  endif()
  korv_add_export_test(${target} ${P_EXPORTS})
  korv_add_import_test(${target})
  # Plug-ins built for the tests themselves ship nothing.
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(where MATCHES "^(tests|fuzz|bench)/")
    set_property(GLOBAL APPEND PROPERTY KORV_TEST_MODULES ${target})
  else()
    korv_deliverable(${target})
  endif()
endfunction()

# A stage plug-in (.kpx, entry points KPX_Info and KPX_LumethAction): its
# sources, with WALL the stage plug-in frame of KpxPlaneToWall, then the
# stage suites every stage plug-in compiles in.
function(korv_add_stage_plugin target)
  cmake_parse_arguments(P "WALL" "" "SOURCES" ${ARGN})
  set(stage ${CMAKE_SOURCE_DIR}/Applications/KPX/KpxPlaneToWall)
  set(sources ${P_SOURCES})
  if(P_WALL)
    list(APPEND sources ${stage}/stage_frame.cpp)
  endif()
  list(APPEND sources ${stage}/stage_suites.cpp)
  korv_add_plugin(${target} OUTPUT_NAME ${target} SUFFIX .kpx
                  SOURCES ${sources}
                  LIBS KorvServices KorvCore
                  EXPORTS KPX_Info KPX_LumethAction)
  target_include_directories(${target} PRIVATE ${stage})
  korv_no_host_type_information(${target})
endfunction()

# A library whose classes derive from host classes is built without C++ type
# information: it would refer to the host classes' own, which the host does
# not offer to libraries.  Sanitizer builds keep it: their checks of dynamic
# types read it on every call the host makes into such an object.
function(korv_no_host_type_information target)
  if(NOT KORV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-rtti)
  endif()
endfunction()

# korv_add_export_test(<target> sym ...): a test that the built file defines
# exactly the listed dynamic symbols (besides the toolchain's own).
function(korv_add_export_test target)
  if(KORV_SANITIZE STREQUAL "tsan")
    return()
  endif()
  add_test(NAME exports.${target}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(exports.${target} PROPERTIES LABELS "exports")
endfunction()

# A test's time limit only ends a hung test.  A sanitizer build on a machine
# busy with other work runs a test many times slower than usual, so no limit
# is shorter than this.
set(KORV_TEST_TIMEOUT_FLOOR 2400)

# korv_add_import_test(<target>): a test that every function the built file
# takes from the host's libraries is one the host names
# (tests/imports/host_functions.txt); the test lists them.  Not in sanitizer
# builds: there the runtime's functions come from the sanitizer without their
# versions, and the checks of dynamic types refer to the host classes' type
# information.
function(korv_add_import_test target)
  if(KORV_SANITIZE)
    return()
  endif()
  add_test(NAME imports.${target}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-imports $<TARGET_FILE:${target}>
                   ${CMAKE_SOURCE_DIR}/tests/imports/host_functions.txt)
  set_tests_properties(imports.${target} PROPERTIES LABELS "imports")
endfunction()

# The longest test programs, with a rough cost (their seconds in the slowest
# pass): CTest starts them first, so that a pass does not end waiting for a
# long test that started last.  Every other test costs nothing.
set(KORV_TEST_COSTS
  kpx_motion_tests=200 publish_job_exchange_test=140 korvcore_copy_test=130
  controlsurface_hid_driver_test=130 publish_sync_test=110 publish_storage_test=105
  bgt_consolidate_bgthost_test=90 publish_pipeline_test=85 bgt_consolidate_table_test=75
  kpx_plugins_tests=65 publish_video_test=60 bgt_consolidate_shared_destination_test=60
  bgt_consolidate_manifest_test=55 formats_test=50 bgt_consolidate_jobs_test=50
  publish_job_process_test=50 kpx_stage_tests=50)

# korv_add_gtest(<target> SOURCES ... [LIBS ...] [LABELS ...] [DEPENDS ...]
#                [ENVIRONMENT ...] [TIMEOUT s] [RESOURCE_LOCK name] [SHARDS n])
# A GoogleTest program registered with CTest.  Tests labelled "tsan" are the
# ones the thread-sanitizer build runs; in that build the others are left out.
# DEPENDS names programs or plug-ins the test runs; their paths reach the test
# as environment variables KORV_BIN_DIR and KORV_SOURCE_DIR.  SHARDS splits a
# long program's tests into n CTest entries <target>.0 ..., each with its own
# time limit (and the same resource lock, if any).
function(korv_add_gtest target)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK;SHARDS" "SOURCES;LIBS;LABELS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(KORV_SANITIZE STREQUAL "tsan" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS KORV_TEST_TIMEOUT_FLOOR)
    set(T_TIMEOUT ${KORV_TEST_TIMEOUT_FLOOR})
  endif()
  # Every test may read tests/common; the sanitizer passes run one member of
  # each seeded family (see family_members.h).
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  set(environment "KORV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(KORV_SANITIZE)
    list(APPEND environment "KORV_FAMILY_MEMBERS=1")
  endif()
  list(APPEND environment ${T_ENVIRONMENT})
  if(T_SHARDS AND T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    set(names)
    foreach(shard RANGE ${last})
      add_test(NAME ${target}.${shard} COMMAND ${target})
      set_tests_properties(${target}.${shard} PROPERTIES
        ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
      list(APPEND names ${target}.${shard})
    endforeach()
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${environment}")
    set(names ${target})
  endif()
  set_tests_properties(${names} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT})
  foreach(entry ${KORV_TEST_COSTS})
    if(entry MATCHES "^${target}=([0-9]+)$")
      set_tests_properties(${names} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${names} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set_property(GLOBAL APPEND PROPERTY KORV_TEST_TARGETS ${target})
endfunction()

# korv_add_fuzzer(<target> SOURCES ... [LIBS ...] SEEDS <folder> [RUNS n])
# A fuzz target defining LLVMFuzzerTestOneInput.  With clang and
# KORV_LIBFUZZER=ON it links libFuzzer; otherwise it links a small driver
# that replays the seeds and a bounded number of mutations of them, which the
# sanitizer test pass runs.
option(KORV_LIBFUZZER "Build fuzz targets with libFuzzer (clang only)" OFF)
if(KORV_LIBFUZZER)
  # Instrument every library a fuzz target links, not only its own sources.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(korv_add_fuzzer target)
  cmake_parse_arguments(F "" "SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(KORV_SANITIZE STREQUAL "tsan")
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(KORV_LIBFUZZER)
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/driver/standalone_main.cpp)
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  if(NOT KORV_LIBFUZZER)
    add_test(NAME fuzz.${target} COMMAND ${target} -runs=${F_RUNS} ${F_SEEDS})
    set_tests_properties(fuzz.${target} PROPERTIES LABELS "fuzz" TIMEOUT ${KORV_TEST_TIMEOUT_FLOOR})
  endif()
endfunction()
