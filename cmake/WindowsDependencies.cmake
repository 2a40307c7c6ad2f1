# Third-party libraries of the Windows build.
#
# Compiled libraries are built from Debian's source packages by scripts/mingw-deps into a cache
# outside the repository (once per machine; the first configure on a fresh machine builds them),
# which also writes their imported targets. Header-only libraries come from the installed Debian
# packages: only their own folders are put on the include path, never the host's /usr/include.

if(NOT CORVANE_MINGW_PREFIX)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/mingw-deps
    OUTPUT_VARIABLE CORVANE_MINGW_PREFIX
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE mingw_deps_result)
  if(NOT mingw_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/mingw-deps could not build the Windows libraries")
  endif()
endif()
message(STATUS "Windows libraries: ${CORVANE_MINGW_PREFIX}")
include(${CORVANE_MINGW_PREFIX}/targets.cmake)

find_package(Threads REQUIRED)

# Every target: the Windows 10 API, the wide-character (W) forms of the Win32 calls, and no
# min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio picks its thread type (POSIX threads or Win32 threads) by whether <pthread.h> was included
# before it: a file that includes Asio first would otherwise see another layout of io_context than
# the rest (its timer thread), and destroying one made by the other closes handles it never owned.
# One choice for every file: the threads the C++ runtime uses too.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)

# Header-only libraries: a folder of links to the Debian packages' header folders.
set(debian_headers ${CMAKE_BINARY_DIR}/debian-headers)
foreach(folder nlohmann fmt CLI boost)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing (scripts/bootstrap installs it)")
  endif()
  file(MAKE_DIRECTORY ${debian_headers})
  file(CREATE_LINK /usr/include/${folder} ${debian_headers}/${folder} SYMBOLIC)
endforeach()

function(corvane_header_only_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${debian_headers} ${ARGN})
endfunction()
corvane_header_only_target(nlohmann_json::nlohmann_json)
corvane_header_only_target(fmt::fmt INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
corvane_header_only_target(CLI11::CLI11)
corvane_header_only_target(Boost::headers)
corvane_header_only_target(Boost::boost)
