# SOURCE_DATE_EPOCH for the tools that write a date into what they make:
# the environment's where it is set; else the last commit's time, from git
# in a checkout or, in a tarball made by `git archive`, from the stamp git
# writes into cmake/source-date (export-subst in .gitattributes); else the
# date of the release in debian/changelog, as dpkg-parsechangelog or date
# reads it. Sets TOURNAMASTER_SOURCE_DATE_EPOCH.

set(TOURNAMASTER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(TOURNAMASTER_SOURCE_DATE_EPOCH STREQUAL "" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  include(FeatureSummary)
  set_package_properties(Git PROPERTIES TYPE OPTIONAL
    PURPOSE "dates the build from the last commit, else from debian/changelog")
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_CURRENT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE TOURNAMASTER_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

if(TOURNAMASTER_SOURCE_DATE_EPOCH STREQUAL "")
  # In a checkout it still reads "$Format:%ct$", which is no date.
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/source-date stamp LIMIT_COUNT 1)
  if(stamp MATCHES "^[0-9]+$")
    set(TOURNAMASTER_SOURCE_DATE_EPOCH ${stamp})
  endif()
endif()

if(TOURNAMASTER_SOURCE_DATE_EPOCH STREQUAL "")
  find_program(TOURNAMASTER_PARSECHANGELOG dpkg-parsechangelog)
  if(TOURNAMASTER_PARSECHANGELOG)
    execute_process(
      COMMAND ${TOURNAMASTER_PARSECHANGELOG} -l ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
        -STimestamp
      OUTPUT_VARIABLE TOURNAMASTER_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  else()
    # The trailer line: " -- Name <address>  Thu, 24 Dec 2026 00:00:00 +0000"
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog trailer
      REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s
      OUTPUT_VARIABLE TOURNAMASTER_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

if(NOT TOURNAMASTER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no source date: set SOURCE_DATE_EPOCH, or build from a "
    "git checkout, a git archive tarball or a tree with debian/changelog")
endif()
