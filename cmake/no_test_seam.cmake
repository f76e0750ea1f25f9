# Fails if FILE holds anything of the test seam that fails and ends a
# save's calls, which only the test of every step links. Its class name is
# in any binary that has its code, stripped or not.
#   cmake -D FILE=path -P cmake/no_test_seam.cmake
file(STRINGS "${FILE}" found REGEX "FaultyFileSystem|endAsKilled|runInChild")
if(found)
  message(FATAL_ERROR "${FILE} holds the test seam: ${found}")
endif()
message(STATUS "${FILE}: no test seam")
