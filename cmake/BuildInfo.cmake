# Writes OUTPUT, a C++ source defining the build identity of the source tree at
# SOURCE_DIR, read from git:  cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildInfo.cmake
#
# The tree may belong to another user (a root build of someone's clone): git then
# refuses the repository unless it is named safe, so every call names the tree's
# top directory safe for that one call, leaving the machine's git settings alone.
# No call writes the index, so the build writes nothing into the repository.
# When git can't be read every value is "unknown", and the build says why once,
# when it writes that identity.
set(git_top "")
set(dir "${SOURCE_DIR}")
while(NOT git_top)
  if(EXISTS "${dir}/.git")
    set(git_top "${dir}")
  else()
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endif()
endwhile()

find_program(GIT_EXECUTABLE git)
set(git_problem "")
if(NOT GIT_EXECUTABLE)
  set(git_problem "git not found")
elseif(NOT git_top)
  set(git_problem "${SOURCE_DIR} is not in a git tree")
endif()

# git(VAR ARGS...): VAR is git's output, empty when git fails; the first line of
# the first failure's standard error is kept in git_problem.
function(git out)
  set(value "")
  if(NOT git_problem)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -c "safe.directory=${git_top}" --no-optional-locks ${ARGN}
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE value ERROR_VARIABLE error RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      string(REGEX REPLACE "\n.*" "" error "${error}")
      set(git_problem "git ${ARGV1}: ${error}" PARENT_SCOPE)
      set(value "")
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A C++ string literal's body: branch and tag names may hold " (git allows it).
function(escape var)
  string(REPLACE "\\" "\\\\" value "${${var}}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(tree "")
set(state "")
git(commit rev-parse --short HEAD)
if(commit)
  git(branch rev-parse --abbrev-ref HEAD)
  git(changes status --porcelain --untracked-files=no)
  if(NOT git_problem)
    if(changes STREQUAL "")
      set(state "clean")
    else()
      set(state "dirty")
    endif()
  endif()
  # describe --dirty and diff would refresh the index and write it back.
  git(summary describe --tags --always)
  if(summary AND state STREQUAL "dirty")
    string(APPEND summary "-dirty")
  endif()
  # The uncommitted changes themselves, so that editing a dirty tree again counts as
  # a new version and gets a new date.
  git(diff diff-index -p HEAD)
  string(SHA1 tree "${commit}${diff}")
endif()
foreach(var commit branch state summary)
  if("${${var}}" STREQUAL "")
    set(${var} "unknown")
  endif()
  escape(${var})
endforeach()

set(content "// Generated at build time; do not edit. Source: ${tree}
#include <node/app/build_info.h>

namespace node::app {
const char* const BuildDate = \"${build_date}\";
const char* const GitCommit = \"${commit}\";
const char* const GitBranch = \"${branch}\";
const char* const GitState = \"${state}\";
const char* const GitSummary = \"${summary}\";
const char* const name = \"\";
}  // namespace node::app
")
# The date changes on every build; compare the rest so an unchanged tree relinks
# nothing and the date stays the one of the first build of this source.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
string(REGEX REPLACE "BuildDate = \"[^\"]*\"" "" old_key "${old}")
string(REGEX REPLACE "BuildDate = \"[^\"]*\"" "" new_key "${content}")
if(NOT old_key STREQUAL new_key)
  if(git_problem)
    message(STATUS "Build identity: can't read git (${git_problem}); every value is \"unknown\"")
  endif()
  file(WRITE "${OUTPUT}" "${content}")
endif()
