# Writes OUTPUT, the build identity of the source tree at SOURCE_DIR, read from git.
# Outside a git tree every value is "unknown".
function(git out)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE value RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR value STREQUAL "")
    set(value "unknown")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
git(commit rev-parse --short HEAD)
git(branch rev-parse --abbrev-ref HEAD)
if(commit STREQUAL "unknown")
  set(state "unknown")
  set(summary "unknown")
else()
  execute_process(COMMAND git status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE changes ERROR_QUIET)
  if(changes STREQUAL "")
    set(state "clean")
  else()
    set(state "dirty")
  endif()
  git(summary describe --tags --always --dirty)
  # The uncommitted changes themselves, so that editing a dirty tree again counts as
  # a new version and gets a new date.
  execute_process(COMMAND git diff HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE diff ERROR_QUIET)
  string(SHA1 tree "${commit}${diff}")
endif()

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
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
string(REGEX REPLACE "BuildDate = \"[^\"]*\"" "" old_key "${old}")
string(REGEX REPLACE "BuildDate = \"[^\"]*\"" "" new_key "${content}")
if(NOT old_key STREQUAL new_key)
  file(WRITE ${OUTPUT} "${content}")
endif()
