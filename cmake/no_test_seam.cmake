# Fails if FILE holds anything of the test seam that fails and ends a
# save's calls, which only the test of every step links, or the switch
# that picks a planted fault in tests/mutants.py's scratch build. The
# seam's class name, and the switch's variable, are in any binary that
# has their code, stripped or not.
#   cmake -D FILE=path -P cmake/no_test_seam.cmake
file(STRINGS "${FILE}" found REGEX "FaultyFileSystem|endAsKilled|runInChild|TOURNAMASTER_MUTANT")
if(found)
  message(FATAL_ERROR "${FILE} holds the test seam: ${found}")
endif()
message(STATUS "${FILE}: no test seam")
