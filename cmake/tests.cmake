# The tests this machine can run. Each kind needs something the program
# does not: the unit tests GoogleTest, the end-to-end tests Python 3, and a
# cross build an emulator to run in. What is missing is said in one line.
enable_testing()
find_package(Python3 COMPONENTS Interpreter)
set(skipped "")

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
  if(GTest_FOUND)
    add_executable(tournamaster_tests
      src/console_test.cpp
      src/file_replacement_test.cpp
      src/record/gauge_test.cpp
      src/record/record_file_test.cpp)
    target_link_libraries(tournamaster_tests PRIVATE tournamaster_core GTest::gtest_main)
    include(GoogleTest)
    gtest_discover_tests(tournamaster_tests PROPERTIES LABELS unit)
  else()
    list(APPEND skipped "unit tests (GoogleTest not found)")
  endif()
endif()

# The conversation as a user sees it: the built program driven through
# pipes and, where the program runs natively, a pseudo-terminal. A cross
# build runs them through its emulator, the runner hook.
set(e2e_suites transcripts faults files protections command_line documents)
set(e2e_env
  "TOURNAMASTER_EXE=$<TARGET_FILE:tournamaster>"
  "TOURNAMASTER_VERSION=${PROJECT_VERSION}")
if(NOT TOURNAMASTER_LINUX_EXTRAS)
  # The suites then leave out what only the Linux calls keep.
  list(APPEND e2e_env TOURNAMASTER_LINUX_EXTRAS=0)
endif()
set(run_e2e ON)
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND e2e_suites terminal crashes)
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " runner)
  list(APPEND e2e_env "TOURNAMASTER_RUNNER=${runner}")
  if(WIN32)
    # One fresh Wine prefix for the whole run, made before any test uses it.
    set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)
    # A program that holds a record open, as a viewer would.
    add_executable(hold_open tests/e2e/hold_open.cpp)
    target_link_options(hold_open PRIVATE -municode)
    list(APPEND e2e_env "TOURNAMASTER_HOLD_OPEN=$<TARGET_FILE:hold_open>")
    list(APPEND e2e_env TOURNAMASTER_PLATFORM=windows WINEPREFIX=${wine_prefix}
      WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
    add_test(NAME wine_prefix
      COMMAND ${CMAKE_COMMAND} -E env ${e2e_env}
        sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine-prefix.sh start)
    set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
      LABELS e2e)
    add_test(NAME wine_server_stop
      COMMAND ${CMAKE_COMMAND} -E env ${e2e_env}
        sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine-prefix.sh stop)
    set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine
      LABELS e2e)
  endif()
else()
  set(run_e2e OFF)
  list(APPEND skipped "end-to-end tests (no emulator to run a cross build in)")
endif()

if(run_e2e AND NOT Python3_Interpreter_FOUND)
  set(run_e2e OFF)
  list(APPEND skipped "end-to-end tests (Python 3 not found)")
endif()
if(run_e2e)
  foreach(suite ${e2e_suites})
    # The interpreter by path: as a target, a cross build would run it
    # under the emulator too.
    add_test(NAME e2e_${suite}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/test_${suite}.py -v)
    set_tests_properties(e2e_${suite} PROPERTIES ENVIRONMENT "${e2e_env}" TIMEOUT 900
      LABELS e2e)
    if(TEST wine_prefix)
      set_tests_properties(e2e_${suite} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endforeach()
endif()

# What an install puts where, and that the installed program runs.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_program(TOURNAMASTER_BASH bash)
  if(TOURNAMASTER_BASH)
    add_test(NAME package_install
      COMMAND ${TOURNAMASTER_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/check.sh
        ${CMAKE_CURRENT_BINARY_DIR} install)
    set_tests_properties(package_install PROPERTIES LABELS package)
  endif()
endif()

if(skipped)
  list(JOIN skipped "; " skipped)
  message(STATUS "tournamaster: skipped: ${skipped}")
endif()
