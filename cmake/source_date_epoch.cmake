# SOURCE_DATE_EPOCH for the tools that write a date into what they make:
# the environment's where it is set, else the last commit's time where the
# source has a history, else the date of the release in debian/changelog.
# Sets TOURNAMASTER_SOURCE_DATE_EPOCH.

set(TOURNAMASTER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(TOURNAMASTER_SOURCE_DATE_EPOCH STREQUAL "" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_CURRENT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE TOURNAMASTER_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

if(TOURNAMASTER_SOURCE_DATE_EPOCH STREQUAL "")
  # The trailer line: " -- Name <address>  Tue, 22 Dec 2026 00:00:00 +0000"
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog trailer
    REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
  if(NOT trailer MATCHES
      ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])")
    message(FATAL_ERROR "debian/changelog has no date that can be read: ${trailer}")
  endif()
  set(day ${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_3})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${CMAKE_MATCH_2} month)
  math(EXPR month "${month} + 1")
  # Days since 1970-01-01 of a date in the civil calendar.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR offset "(${CMAKE_MATCH_8} * 60 + ${CMAKE_MATCH_9}) * 60")
  if(CMAKE_MATCH_7 STREQUAL "+")
    math(EXPR offset "0 - ${offset}")
  endif()
  math(EXPR TOURNAMASTER_SOURCE_DATE_EPOCH
    "${days} * 86400 + (${CMAKE_MATCH_4} * 60 + ${CMAKE_MATCH_5}) * 60 + ${CMAKE_MATCH_6} + ${offset}")
endif()
