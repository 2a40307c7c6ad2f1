# Shared build rules of the project's own targets.

# Warnings as errors on project code only (never on third-party headers).
function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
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
      add_subdirectory(${dir})
      list(APPEND added ${dir})
    endif()
  endforeach()
endfunction()

# corvane_boost_beast_pch(<target>...)
# Precompiles the Boost.Asio and Boost.Beast headers for targets whose sources build coroutine
# servers and WebSocket sessions (parsing those headers is about 7 s of every such source). Each
# target gets its own precompiled header, built with the target's own flags. Leaves a target that
# does not exist (a test target with CORVANE_BUILD_TESTS=OFF) alone.
function(corvane_boost_beast_pch)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    target_precompile_headers(${target} PRIVATE
      <boost/asio/as_tuple.hpp>
      <boost/asio/co_spawn.hpp>
      <boost/asio/detached.hpp>
      <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp>
      <boost/asio/steady_timer.hpp>
      <boost/asio/strand.hpp>
      <boost/asio/use_awaitable.hpp>
      <boost/beast/core.hpp>
      <boost/beast/http.hpp>
      <boost/beast/websocket.hpp>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Lets ccache hash the precompiled header instead of giving up on the source.
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endforeach()
endfunction()
