# The tests this machine can run. Each kind needs something the program
# does not: the unit tests GoogleTest, the end-to-end tests Python 3, and a
# cross build an emulator to run in. FeatureSummary says at the configure
# step what was found; what cannot run is a test that CTest lists as not
# run, named for what it needs, so its summary tells the same.
enable_testing()
include(FeatureSummary)
find_package(Python3 COMPONENTS Interpreter)
set_package_properties(Python3 PROPERTIES TYPE OPTIONAL
  PURPOSE "runs the end-to-end tests, the built program through pipes and a pseudo-terminal")

# A test that cannot run here: CTest reports it "Not Run (Disabled)".
function(tournamaster_cannot_run name)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E false)
  set_tests_properties(${name} PROPERTIES DISABLED TRUE ${ARGN})
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
  set_package_properties(GTest PROPERTIES TYPE OPTIONAL
    PURPOSE "runs the unit tests beside the code")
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
    tournamaster_cannot_run(unit.needs-GoogleTest LABELS unit)
  endif()
endif()

# Every step of a save failed and ended, on the real file system: built
# for every system and architecture, and run through the emulator where
# there is one. The seam it fails the steps through is linked into this
# test alone.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  tournamaster_cannot_run(unit.save_steps.needs-an-emulator LABELS unit)
else()
  add_executable(file_replacement_steps
    src/file_replacement_steps_test.cpp
    src/faulty_file_system.cpp
    src/test_support_${system}.cpp)
  target_link_libraries(file_replacement_steps PRIVATE tournamaster_core)
  if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    # qemu-user (7.2) hangs a dynamically linked 32-bit x86 program that
    # forks; a static one forks as it should.
    target_link_options(file_replacement_steps PRIVATE -static)
  endif()
  set(steps_platform "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
  if(NOT WIN32 AND NOT TOURNAMASTER_LINUX_EXTRAS)
    string(APPEND steps_platform ", without the Linux-only calls")
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    get_filename_component(emulator "${emulator}" NAME)
    string(APPEND steps_platform ", under ${emulator}")
  endif()
  target_compile_definitions(file_replacement_steps PRIVATE
    TOURNAMASTER_PLATFORM_NAME="${steps_platform}")
  add_test(NAME unit.save_steps COMMAND file_replacement_steps)
  set_tests_properties(unit.save_steps PROPERTIES LABELS unit TIMEOUT 900)
  # The program itself links none of it.
  add_test(NAME package.program_holds_no_test_seam
    COMMAND ${CMAKE_COMMAND} -D FILE=$<TARGET_FILE:tournamaster>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/no_test_seam.cmake)
  set_tests_properties(package.program_holds_no_test_seam PROPERTIES
    LABELS package)
endif()

# The conversation as a user sees it: the built program driven through
# pipes and, where the program runs natively, a pseudo-terminal. A cross
# build runs them through its emulator, the runner hook.
set(e2e_suites transcripts faults names file_systems windows protections concurrent command_line documents)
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
  # Of the pause's rows, those without a pseudo-terminal.
  list(APPEND e2e_suites terminal.FromAPipe)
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
  tournamaster_cannot_run(e2e.needs-an-emulator LABELS e2e)
endif()

if(run_e2e AND NOT Python3_Interpreter_FOUND)
  set(run_e2e OFF)
  tournamaster_cannot_run(e2e.needs-Python3 LABELS e2e)
endif()
if(run_e2e)
  # One CTest test per row, named module.Class.method less "test_": a row
  # that cannot run here (it needs root, a tool, another system) exits
  # with 77, which CTest lists as skipped, its reason in its output.
  set(runner ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/runner.py)
  file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/*.py)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${runner} --list ${e2e_suites}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e
    OUTPUT_VARIABLE e2e_rows RESULT_VARIABLE listed ERROR_VARIABLE why)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "the end-to-end suites could not be listed:\n${why}")
  endif()
  string(REPLACE "\n" ";" e2e_rows "${e2e_rows}")
  if(TEST unit.save_steps AND TEST wine_prefix)
    set_tests_properties(unit.save_steps PROPERTIES ENVIRONMENT "${e2e_env}"
      FIXTURES_REQUIRED wine)
  endif()
  foreach(row ${e2e_rows})
    string(REGEX REPLACE "^test_|\\.test_" "." name ".${row}")
    set(name "e2e${name}")
    # The interpreter by path: as a target, a cross build would run it
    # under the emulator too.
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${runner} ${row})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${e2e_env}" TIMEOUT 900
      LABELS e2e SKIP_RETURN_CODE 77)
    if(TEST wine_prefix)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endforeach()
endif()

# The release's version and date, as NEWS and debian/changelog say them.
if(Python3_Interpreter_FOUND)
  add_test(NAME package.release_agrees
    COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/release.py
      ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(package.release_agrees PROPERTIES LABELS package)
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

add_feature_info(LinuxCalls TOURNAMASTER_LINUX_EXTRAS
  "the save's Linux-only calls: ACLs and attributes, file flags, fallocate, renameat2")
feature_summary(WHAT PACKAGES_FOUND OPTIONAL_PACKAGES_NOT_FOUND ENABLED_FEATURES DISABLED_FEATURES
  INCLUDE_QUIET_PACKAGES)
