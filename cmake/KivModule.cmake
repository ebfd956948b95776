# One directory = one static library `kiv::<name>` with one GoogleTest binary.
#
#   kiv_library(<name> [DEPS <targets>...] [ASIO_PCH])
#
# Sources are every *.cpp below the calling directory (module folders included)
# except *_test.cpp, which form the test binary `<name>_test`. Files are found by
# glob so that adding a module needs no edit here; CONFIGURE_DEPENDS re-runs the
# glob on every build.
function(kiv_library name)
  cmake_parse_arguments(ARG "ASIO_PCH" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  foreach(file IN LISTS all_sources)
    if(file MATCHES "_test\\.cpp$")
      list(APPEND tests "${file}")
    elseif(NOT file MATCHES "/fuzz/")
      list(APPEND sources "${file}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_ASIO_PCH)
      kiv_asio_pch(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(kiv::${name} ALIAS ${name})

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_ASIO_PCH)
      kiv_asio_pch(${name}_test)
    endif()
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "cpp;${name}")
  endif()
endfunction()

# The asio headers are the costliest part of most translation units.
function(kiv_asio_pch target)
  target_precompile_headers(${target} PRIVATE
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <expected>
    <string>
    <vector>
    <memory>
    <optional>)
endfunction()
