# Shared build rules of the project's own targets.

# Warnings as errors on project code only (never on third-party headers).
function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Paths of this machine compiled into tests (the programs they start, their fixtures) as the
# programs under test read them: wine shows the host's root as drive Z:.
if(WIN32)
  set(CORVANE_HOST_ROOT "Z:")
else()
  set(CORVANE_HOST_ROOT "")
endif()

# corvane_library(<name> [STATIC|INTERFACE] SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A component library whose public headers live in <folder>/include.
function(corvane_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  corvane_target_defaults(${name})
endfunction()

# corvane_executable(<name> SOURCES ... [LIBS ...])
function(corvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  corvane_target_defaults(${name})
endfunction()

# corvane_test(<name> SOURCES ... [LIBS ...] [PROPERTIES ...])
# One GoogleTest binary per component; every test case becomes one CTest test.
function(corvane_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  corvane_target_defaults(${name})
  if(WIN32)
    corvane_wine_test(${name} ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
  endif()
endfunction()

# Windows test programs run under wine through scripts/wine-run (the cross-compiling emulator):
# a whole program is one CTest test, in a wine prefix copied from the one the run made once
# (the wine_prefix fixture). A TIMEOUT among the properties is the time-out of each test case,
# as on Linux; the program as a whole gets CORVANE_WINE_PROGRAM_TIMEOUT seconds.
set(CORVANE_WINE_TEST_TIMEOUT 120)
set(CORVANE_WINE_PROGRAM_TIMEOUT 900)
function(corvane_wine_test name)
  set(properties ${ARGN})
  set(test_timeout ${CORVANE_WINE_TEST_TIMEOUT})
  list(FIND properties TIMEOUT at)
  if(NOT at EQUAL -1)
    math(EXPR value_at "${at} + 1")
    list(GET properties ${value_at} test_timeout)
    list(REMOVE_AT properties ${value_at} ${at})
  endif()
  if(name IN_LIST CORVANE_WINDOWS_PENDING_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  # CTest's own limit lies beyond the runner's, so that the runner ends wine itself.
  math(EXPR ctest_timeout "${CORVANE_WINE_PROGRAM_TIMEOUT} + 60")
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT ${ctest_timeout})
  if(properties)
    set_tests_properties(${name} PROPERTIES ${properties})
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    CORVANE_WINE_RUN_DIR=${CMAKE_BINARY_DIR}/wine-run
    CORVANE_WINE_TEST_TIMEOUT=${test_timeout}
    CORVANE_WINE_PROGRAM_TIMEOUT=${CORVANE_WINE_PROGRAM_TIMEOUT})
endfunction()

# The wine prefix of a test run: made before the first Windows test program, removed after the
# last one (CTest runs both whenever a test needs the fixture).
function(corvane_wine_prefix_fixture)
  foreach(step setup cleanup)
    add_test(NAME wine_prefix_${step} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --${step})
    string(TOUPPER ${step} kind)
    set_tests_properties(wine_prefix_${step} PROPERTIES FIXTURES_${kind} wine_prefix TIMEOUT 300
      ENVIRONMENT CORVANE_WINE_RUN_DIR=${CMAKE_BINARY_DIR}/wine-run)
  endforeach()
endfunction()

# Windows: a check that needs host programs (Python, b3sum, ...) runs on the host after the
# Windows test program `test`, over what the program leaves in the folder CORVANE_HOST_CHECK_DIR
# names; `script` (Python) gets that folder.
function(corvane_host_check test check_name script timeout)
  if(NOT (WIN32 AND TEST ${test}))
    return()
  endif()
  set(folder ${CMAKE_BINARY_DIR}/host-checks/${test})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT CORVANE_HOST_CHECK_DIR=${CORVANE_HOST_ROOT}${folder})
  set_tests_properties(${test} PROPERTIES FIXTURES_SETUP ${check_name}_input)
  add_test(NAME ${check_name} COMMAND /usr/bin/python3 ${script} ${folder})
  set_tests_properties(${check_name} PROPERTIES FIXTURES_REQUIRED ${check_name}_input TIMEOUT ${timeout})
endfunction()

# Windows: a peer that is a host program (nginx, ...) runs on the host around the Windows test
# program `test`, which cannot start it under wine: CTest runs `script start FOLDER LIFETIME`
# before the program and `script stop FOLDER` after it. The program finds FOLDER as
# <CORVANE_HOST_PEERS>/<peer>; the script ends the peer itself after LIFETIME seconds (the bound
# of a whole test run) should the stop never come.
set(CORVANE_HOST_PEER_LIFETIME 1800)
function(corvane_host_peer test peer script)
  if(NOT (WIN32 AND TEST ${test}))
    return()
  endif()
  set(folders ${CMAKE_BINARY_DIR}/host-peers/${test})
  set(fixture ${test}_${peer}_peer)
  add_test(NAME ${fixture}_start COMMAND ${script} start ${folders}/${peer} ${CORVANE_HOST_PEER_LIFETIME})
  add_test(NAME ${fixture}_stop COMMAND ${script} stop ${folders}/${peer})
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 120)
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT CORVANE_HOST_PEERS=${CORVANE_HOST_ROOT}${folders})
endfunction()

# Adds every component folder below the given roots: a folder with a CMakeLists.txt whose
# ancestors (up to the root) have none. Nested folders belong to their component.
function(corvane_add_components)
  set(found)
  foreach(root ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
      list(APPEND found ${root})
      continue()
    endif()
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    foreach(f ${lists})
      if(f MATCHES "node_modules/|/build/")
        continue()
      endif()
      get_filename_component(dir ${f} DIRECTORY)
      list(APPEND found ${dir})
    endforeach()
  endforeach()
  list(SORT found)
  set(added)
  foreach(dir ${found})
    set(nested FALSE)
    foreach(parent ${added})
      string(FIND "${dir}/" "${parent}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      list(APPEND added ${dir})
      if(WIN32 AND NOT dir IN_LIST CORVANE_WINDOWS_COMPONENTS)
        continue()
      endif()
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# corvane_fuzz_target(<name> SOURCES ... [LIBS ...])
# A libFuzzer target of the fuzz build (CORVANE_FUZZ), kept beside the reader it feeds: its seed
# corpus is the folder fuzz/corpus/<name> of the component, made from the component's tests. Each
# target is also a CTest test of the fuzz build, its smoke run: it fuzzes for
# CORVANE_FUZZ_SMOKE_SECONDS from its seeds alone, into a scratch corpus (<build>/fuzz/smoke/<name>)
# that each run empties first, so that its start-up never grows. The test's time limit comes from
# corvane_fuzz_smoke_limits().
set(CORVANE_FUZZ_SMOKE_SECONDS 8 CACHE STRING "How long each fuzz target fuzzes in the smoke run")
set(CORVANE_FUZZ_SMOKE_BUDGET 180 CACHE STRING "How long the whole smoke run (ctest --preset fuzz) may take, in seconds")
# How long one input may take in a smoke run before libFuzzer calls it a hang.
set(CORVANE_FUZZ_INPUT_TIMEOUT 10)
function(corvane_fuzz_target name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  corvane_target_defaults(${name})
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_TARGETS ${name})
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/cmake/fuzz_smoke.sh ${CMAKE_BINARY_DIR}/fuzz/smoke/${name}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name} $<TARGET_FILE:${name}>
                   -max_total_time=${CORVANE_FUZZ_SMOKE_SECONDS} -timeout=${CORVANE_FUZZ_INPUT_TIMEOUT}
                   -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1)
  # The limit is known only once every target is: a generator expression, evaluated when the
  # build files are written.
  set_tests_properties(fuzz.${name} PROPERTIES
                       TIMEOUT $<TARGET_PROPERTY:fuzz_targets,CORVANE_FUZZ_SMOKE_LIMIT> LABELS fuzz)
endfunction()

# corvane_fuzz_smoke_limits(): called once every fuzz target is added. The smoke run takes at
# most CORVANE_FUZZ_SMOKE_BUDGET seconds in all, by construction: ctest runs the N targets J at a
# time (J: the jobs of the test preset fuzz in CMakePresets.json), and a test that starts whenever
# one of the J ends has started by the end of wave ceil(N / J); so each test gets the budget over
# that many waves (less a second per wave for ctest itself) before ctest ends it as failed. That
# limit must leave room for the fuzzing time, the last input's hang detection (libFuzzer notices a
# hang up to half its timeout late) and the start and the leak check.
function(corvane_fuzz_smoke_limits)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY CORVANE_FUZZ_TARGETS)
  list(LENGTH targets count)
  file(READ ${CMAKE_SOURCE_DIR}/CMakePresets.json presets)
  string(JSON presets_count LENGTH "${presets}" testPresets)
  set(jobs 0)
  math(EXPR last "${presets_count} - 1")
  foreach(i RANGE ${last})
    string(JSON preset_name GET "${presets}" testPresets ${i} name)
    if(preset_name STREQUAL "fuzz")
      string(JSON jobs ERROR_VARIABLE no_jobs GET "${presets}" testPresets ${i} execution jobs)
    endif()
  endforeach()
  if(NOT jobs GREATER 0)
    message(FATAL_ERROR "CMakePresets.json: the test preset fuzz must name its execution jobs")
  endif()
  math(EXPR waves "(${count} + ${jobs} - 1) / ${jobs}")
  math(EXPR limit "${CORVANE_FUZZ_SMOKE_BUDGET} / ${waves} - 1")
  math(EXPR needed "${CORVANE_FUZZ_SMOKE_SECONDS} + ${CORVANE_FUZZ_INPUT_TIMEOUT} * 3 / 2 + 1 + 10")
  if(limit LESS needed)
    message(FATAL_ERROR "The fuzz smoke does not fit in ${CORVANE_FUZZ_SMOKE_BUDGET} s: ${count} targets, "
                        "${jobs} at a time, leave ${limit} s each, and each needs ${needed} s; raise the "
                        "jobs of the test preset fuzz or lower CORVANE_FUZZ_SMOKE_SECONDS")
  endif()
  set_property(TARGET fuzz_targets PROPERTY CORVANE_FUZZ_SMOKE_LIMIT ${limit})
  message(STATUS "Fuzz smoke: ${count} targets, ${jobs} at a time, at most ${limit} s each, "
                 "${CORVANE_FUZZ_SMOKE_BUDGET} s in all")
endfunction()
