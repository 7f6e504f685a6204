// The build identity of the executable, generated from git when it is built.
#pragma once

namespace node::app {

// Build identity, fixed when the executable is built (generated from git; "unknown"
// outside a git tree).
extern const char* const BuildDate;   // UTC, "2024-03-05T15:02:11Z"
extern const char* const GitCommit;   // abbreviated commit id
extern const char* const GitBranch;   // branch, such as "main"
extern const char* const GitState;    // "dirty" with uncommitted changes, else "clean"
extern const char* const GitSummary;  // one word, such as the short commit with "-dirty"
extern const char* const name;        // the application name; empty in this build

}  // namespace node::app
