#!/usr/bin/env bash
# Checks the node as a library, the way a component author meets it: installs the
# tree into a temporary prefix with `make install PREFIX=...`, then, in directories
# of their own outside the tree,
#   1. builds a small project with find_package(node CONFIG REQUIRED) that links
#      node::app and node::config, includes every installed header, and runs a
#      container with the configuration and one runnable component; checks that
#      find_package(node) leaves no target but node::* and no variable but node_*;
#   2. builds the same program with pkg-config (node.pc), and a program of Error and
#      Context alone against node::base (CMake) and node-base.pc, which must link
#      neither libyaml nor libbacktrace; no installed file names the compiler's own
#      directory;
#   3. builds the complete example of docs/components.md with pkg-config, with
#      <cmath>, <complex> and <random> included ahead of it (they declare ::log),
#      starts it, sends SIGQUIT and expects the node's orderly shutdown;
#   4. builds the installed copy of examples/heartbeat in a git tree of its own,
#      runs its unit test (the installed StderrCapture reading its log back),
#      starts it with the installed example configuration, expects its own commit
#      in "app started", waits for its second heartbeat, sends SIGTERM and
#      expects a clean shutdown with status 0;
#   5. renders the manual page with man and groff and fails on any warning;
#   6. runs the installed node traced under the unit's umask and with no new
#      privileges, and checks its system calls and sockets against the unit's
#      SystemCallFilter= and RestrictAddressFamilies=;
#   7. uninstalls, and installs and uninstalls again under a DESTDIR: nothing is left.
#   8. builds a parent project with targets of the node's internal names, taking the
#      tree in by add_subdirectory() and by FetchContent of an archive of it;
#   9. refuses a shared build, and `cmake --install` over another program called node;
#  10. installs the libraries built under ThreadSanitizer and runs a consumer built
#      with it, which must report nothing.
# Everything happens under one temporary directory, removed on the way out.
#
# BUILD_DIR (build) is the build tree `make install` uses; CI runs this after
# `make test`, so the install only copies files.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/node-check-install.XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

CHECK_NAME=check-install
# shellcheck source=tools/check_steps.sh
source "$repo/tools/check_steps.sh"

prefix=$tmp/prefix
flags=(-Wall -Wextra -Werror)

step "make install PREFIX=$prefix"
quiet "$tmp/install.log" make -C "$repo" --no-print-directory install PREFIX="$prefix" \
  BUILD_DIR="${BUILD_DIR:-build}"
for f in bin/node lib/cmake/node/nodeConfig.cmake lib/pkgconfig/node.pc \
  share/man/man8/node.8 share/node/node.service share/node/config.yml; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
unit=$prefix/share/node/node.service
grep -qx "ExecStart=$prefix/bin/node -c /etc/node/config.yml" "$unit" ||
  fail "the installed unit does not start $prefix/bin/node" "$unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Its Documentation= names the page this install put in place.
  quiet "$tmp/unit.log" env MANPATH="$prefix/share/man" systemd-analyze verify "$unit"
fi

cat >"$tmp/config.yml" <<'EOF'
velomar:
  swarmKey: check-install-key
grpcServer:
  listenAddrs:
    - 192.0.2.10:443
    - 198.51.100.7:443
EOF

# 1. A fresh CMake project against the package.
consumer=$tmp/consumer
mkdir -p "$consumer"
{
  echo '// Every installed header, so that one which needs an uninstalled one fails here.'
  (cd "$prefix/include" && find node -name '*.h' | sort | sed 's|^\(.*\)|#include <\1>|')
  cat <<'EOF'

#include <cstdio>
#include <string>

namespace {

// Counts its calls; Close must also be safe without Run.
class Probe : public node::app::ComponentRunnable {
 public:
  std::string Name() const override { return "probe"; }
  node::base::Error Init(node::base::Context, node::app::App& app) override {
    app.MustComponent("config");
    ++inits;
    return {};
  }
  node::base::Error Run(node::base::Context) override {
    ++runs;
    return {};
  }
  node::base::Error Close(node::base::Context) override {
    ++closes;
    return {};
  }
  int inits = 0, runs = 0, closes = 0;
};

const node::logger::Logger log = node::logger::NewNamed("consumer");

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Probe probe;
  node::app::App app;
  auto [cfg, err] = node::config::NewFromFile(argv[1]);
  if (err) {
    std::fprintf(stderr, "load: %s\n", err.Message().c_str());
    return 1;
  }
  app.Register(*cfg).Register(probe);
  if (node::base::Error e = app.Start(node::base::Context::Background())) return 1;
  if (node::base::Error e = app.Close(node::base::Context::Background())) return 1;
  const auto& loaded = dynamic_cast<const node::config::Config&>(app.MustComponent("config"));
  log.Info("consumer done", {node::logger::String("version", node::app::GitSummary)});
  const bool ok = probe.inits == 1 && probe.runs == 1 && probe.closes == 1 &&
                  loaded.GrpcServer.ListenAddrs.size() == 2 &&
                  loaded.Velomar.SwarmKey == "check-install-key";
  std::printf("%s\n", node::app::VersionDescription().c_str());
  return ok ? 0 : 1;
}
EOF
} >"$consumer/main.cpp"
cat >"$consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
find_package(node CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE node::app node::config)
EOF
step "find_package(node CONFIG REQUIRED) project links node::app and node::config"
quiet "$tmp/consumer.log" cmake -S "$consumer" -B "$consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${flags[*]}"
quiet "$tmp/consumer.log" cmake --build "$consumer/build"
quiet "$tmp/consumer.run" "$consumer/build/consumer" "$tmp/config.yml"
grep -q '^build on ' "$tmp/consumer.run" || fail "consumer printed no build description" \
  "$tmp/consumer.run"

# 1a. find_package(node) defines node::* targets only and leaves no variable but
# find_package's own node_* ones, so that the consumer's own lookups (a
# pkg_check_modules(YAML ...) for yaml-cpp, say) meet nothing of the node's.
step "find_package(node) leaves only node::* targets and node_* variables; a parent with clashing names"
leak=$tmp/leak
mkdir -p "$leak"
cat >"$leak/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(leak LANGUAGES CXX)
get_cmake_property(leak_vars VARIABLES)
get_cmake_property(leak_cache CACHE_VARIABLES)
find_package(node CONFIG REQUIRED)
get_cmake_property(vars VARIABLES)
get_cmake_property(cache CACHE_VARIABLES)
get_directory_property(targets IMPORTED_TARGETS)
set(leaked "")
foreach(v IN LISTS vars cache)
  if(NOT v IN_LIST leak_vars AND NOT v IN_LIST leak_cache AND NOT v MATCHES "^(node_|leak_)")
    list(APPEND leaked "variable ${v}")
  endif()
endforeach()
foreach(t IN LISTS targets)
  if(NOT t MATCHES "^node::")
    list(APPEND leaked "target ${t}")
  endif()
endforeach()
if(leaked)
  message(FATAL_ERROR "left by find_package(node): ${leaked}")
endif()
# The consumer's own lookups and targets, of the names the node uses for itself: a
# pkg-config prefix YAML, the node through pkg-config (which gives no -std=c++20),
# targets node and config_test.
set(CMAKE_CXX_STANDARD 20)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(NODE REQUIRED IMPORTED_TARGET node-app)
add_executable(node main.cpp)
target_link_libraries(node PRIVATE node::app PkgConfig::YAML)
add_executable(config_test main.cpp)
target_link_libraries(config_test PRIVATE PkgConfig::NODE PkgConfig::YAML)
EOF
cat >"$leak/main.cpp" <<'EOF'
#include <yaml.h>

#include <node/app/app.h>

int main() {
  node::app::App app;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 1;
  yaml_parser_delete(&parser);
  return app.Start(node::base::Context::Background()) ? 1 : 0;
}
EOF
quiet "$tmp/leak.log" env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cmake -S "$leak" -B "$leak/build" \
  -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quiet "$tmp/leak.log" cmake --build "$leak/build"
quiet "$tmp/leak.run" "$leak/build/node"
quiet "$tmp/leak.run" "$leak/build/config_test"

# 2. The same program through pkg-config.
step "pkg-config node"
# shellcheck disable=SC2046 # the flags are words
quiet "$tmp/pkgconfig.log" c++ -std=c++20 "${flags[@]}" -o "$consumer/consumer-pc" "$consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs node)
quiet "$tmp/pkgconfig.run" "$consumer/consumer-pc" "$tmp/config.yml"

# 2a. Each library links only what it uses: Error and Context (node::base, node-base.pc)
# need neither libyaml nor libbacktrace; and nothing installed names a path into the
# compiler's own directory, which a compiler upgrade removes.
step "node::base alone links no libyaml or libbacktrace; no path into the compiler's directory"
base=$tmp/base-consumer
mkdir -p "$base"
cat >"$base/main.cpp" <<'EOF'
#include <node/base/context.h>
#include <node/base/error.h>

int main() {
  const node::base::Error err("base only");
  return err.Message() == "base only" ? 0 : 1;
}
EOF
cat >"$base/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(base_consumer LANGUAGES CXX)
find_package(node CONFIG REQUIRED COMPONENTS base)
add_executable(base_consumer main.cpp)
target_link_libraries(base_consumer PRIVATE node::base)
EOF
quiet "$tmp/base.log" cmake -S "$base" -B "$base/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${flags[*]}"
quiet "$tmp/base.log" cmake --build "$base/build" --verbose
quiet "$tmp/base.run" "$base/build/base_consumer"
if grep -- '-o base_consumer' "$tmp/base.log" | grep -Eq 'backtrace|yaml'; then
  fail "node::base links libyaml or libbacktrace" "$tmp/base.log"
fi
base_libs=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --libs node-base)
case " $base_libs " in
*backtrace* | *yaml*) fail "node-base.pc links libyaml or libbacktrace: $base_libs" ;;
esac
gcc_dir=$(dirname "$(c++ -print-libgcc-file-name)")
if grep -rlF "$gcc_dir" "$prefix/lib/pkgconfig" "$prefix/lib/cmake/node" >"$tmp/gcc-dir.log"; then
  fail "installed files name $gcc_dir" "$tmp/gcc-dir.log"
fi

# Waits up to 5 s for a line matching the pattern in a running program's log.
await_line() {
  local pattern=$1 log=$2
  for _ in $(seq 100); do
    grep -q "$pattern" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "$pattern" "$log"
}

# Waits for the program in the background to end and sets `status` to its status.
reap() {
  status=0
  wait "$pid" || status=$?
  pid=
}

# 3. The complete example of docs/components.md, a node of its own on node::Main.
step "docs/components.md: complete example on node::Main, SIGQUIT"
greeter=$tmp/greeter
mkdir -p "$greeter"
awk '/^## A complete small node/ { found = 1 } found && /^```cpp/ { copy = 1; next }
  copy && /^```/ { exit } copy' "$prefix/share/doc/node/components.md" >"$greeter/main.cpp"
[[ -s $greeter/main.cpp ]] || fail "no complete example in components.md"
# shellcheck disable=SC2046 # the flags are words
quiet "$tmp/greeter.build" c++ -std=c++20 "${flags[@]}" -include cmath -include complex \
  -include random -o "$greeter/mynode" "$greeter/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs node)
log=$tmp/greeter.log
"$greeter/mynode" -c "$tmp/config.yml" 2>"$log" &
pid=$!
await_line '	app started	' "$log" || fail "no 'app started' within 5 s" "$log"
kill -QUIT "$pid"
reap
((status == 0)) || fail "the complete example exited with status $status after SIGQUIT" "$log"
for line in 'greeter running' 'received exit signal, stop app	{"signal": "quit"}' \
  'greeter closed' 'all components have been closed'; do
  grep -qF "$line" "$log" || fail "the complete example's log lacks: $line" "$log"
done

# 4. The heartbeat example, from its installed copy, in a directory of its own.
step "examples/heartbeat: build, run, SIGTERM"
hb=$tmp/heartbeat
cp -r "$prefix/share/doc/node/examples/heartbeat" "$hb"
# In a git tree of its own, whose identity node_add_build_identity stamps on it.
git -C "$hb" init -q -b heartbeat-check
git -C "$hb" add .
git -C "$hb" -c user.name=check -c user.email=check@example.org commit -q -m heartbeat
hb_commit=$(git -C "$hb" rev-parse --short HEAD)
quiet "$tmp/heartbeat.build" cmake -S "$hb" -B "$hb/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${flags[*]}"
quiet "$tmp/heartbeat.build" cmake --build "$hb/build"
# Its unit test, which reads the component's log back through the installed capture.
quiet "$tmp/heartbeat.test" ctest --test-dir "$hb/build" --output-on-failure
grep -q '100% tests passed, 0 tests failed out of [1-9]' "$tmp/heartbeat.test" ||
  fail "heartbeat_test did not run" "$tmp/heartbeat.test"
"$hb/build/heartbeat" -v >"$tmp/heartbeat.v"
grep -qE "^build on [0-9T:Z-]+ from heartbeat-check at #$hb_commit\(clean\)$" "$tmp/heartbeat.v" ||
  fail "heartbeat -v does not describe its own tree" "$tmp/heartbeat.v"
log=$tmp/heartbeat.log
"$hb/build/heartbeat" -interval 200ms -c "$prefix/share/node/config.yml" 2>"$log" &
pid=$!
beat='INFO	heartbeat	[^	]*	heartbeat	{"count": "2"'
await_line "$beat" "$log" || fail "no second heartbeat within 5 s" "$log"
kill -TERM "$pid"
reap
((status == 0)) || fail "heartbeat exited with status $status after SIGTERM" "$log"
for line in "app started	{\"version\": \"$hb_commit\"}" \
  'received exit signal, stop app	{"signal": "terminated"}' 'heartbeat stopped' \
  'all components have been closed'; do
  grep -qF "$line" "$log" || fail "heartbeat log lacks: $line" "$log"
done

# 5. The manual page renders without a warning.
step "man -l man/node.8"
for page in "$repo/man/node.8" "$prefix/share/man/man8/node.8"; do
  MANWIDTH=80 man -l "$page" 2>"$tmp/man.err" >/dev/null || fail "man -l $page" "$tmp/man.err"
  groff -man -ww -z "$page" 2>>"$tmp/man.err" || fail "groff $page" "$tmp/man.err"
  [[ ! -s $tmp/man.err ]] || fail "warnings rendering $page" "$tmp/man.err"
done

# 6. The installed node under the unit's restrictions: with no new privileges and
# the unit's umask, traced, it starts, logs, stops on SIGTERM and ends on a missing
# configuration with a fatal entry and its stack trace, making no system call that
# the unit's SystemCallFilter= refuses and opening sockets of its
# RestrictAddressFamilies= only. (Without systemd as the service manager here, the
# rest of the unit's settings are left to `systemd-analyze verify` above.)
step "the node under the unit's system call filter"
# The system calls of a filter's groups and names, groups expanded.
declare -A expanded=()
syscalls() {
  local entry
  for entry in "$@"; do
    if [[ $entry != @* ]]; then
      echo "$entry"
    elif [[ -z ${expanded[$entry]:-} ]]; then
      expanded[$entry]=1
      # shellcheck disable=SC2046 # one name a line
      syscalls $(systemd-analyze syscall-filter "$entry" | tail -n +2 | sed '/^ *#/d; /^ *$/d')
    fi
  done
}
allow=() deny=()
while IFS= read -r filter; do
  if [[ $filter == ~* ]]; then
    read -ra words <<<"${filter#\~}" && deny+=("${words[@]}")
  else
    read -ra words <<<"$filter" && allow+=("${words[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
((${#allow[@]})) || fail "the unit sets no SystemCallFilter=" "$unit"
syscalls "${allow[@]}" | sort -u >"$tmp/allowed"
expanded=()
syscalls "${deny[@]}" | sort -u >"$tmp/denied"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
umask=$(sed -n 's/^UMask=//p' "$unit")

traced() { # TRACE ARGS...: runs the installed node traced, in the background
  local trace=$1
  shift
  (umask "${umask:-0022}" && exec strace -f -qq -o "$trace" \
    setpriv --no-new-privs env NOTIFY_SOCKET=@node-check-install-$$ "$prefix/bin/node" "$@") &
  pid=$!
}
log=$tmp/unit.run
traced "$tmp/trace.run" -c "$tmp/config.yml" 2>"$log"
await_line 'app started' "$log" || fail "the node did not start under the unit's settings" "$log"
# strace passes the signal on to the node it traces.
node_pid=$(sed -n '1s/^\([0-9]*\) .*/\1/p' "$tmp/trace.run")
sleep 0.2
kill -TERM "$node_pid"
reap
((status == 0)) || fail "the node exited with status $status after SIGTERM under the unit's settings" "$log"
grep -qF 'all components have been closed' "$log" || fail "no orderly shutdown" "$log"
traced "$tmp/trace.fatal" -c "$tmp/missing.yml" 2>"$tmp/unit.fatal"
reap
((status == 1)) && grep -q "can't open config file" "$tmp/unit.fatal" ||
  fail "a missing configuration did not end in the fatal entry with status 1" "$tmp/unit.fatal"
# The node's own calls: from its execve on, leaving out setpriv and env before it.
for trace in "$tmp/trace.run" "$tmp/trace.fatal"; do
  sed -n "\\|execve(\"$prefix/bin/node\"|,\$p" "$trace"
done | sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' | sort -u >"$tmp/used"
grep -qx execve "$tmp/used" || fail "the trace does not show the node's execve" "$tmp/trace.run"
refused=$(comm -23 "$tmp/used" "$tmp/allowed"; comm -12 "$tmp/used" "$tmp/denied")
[[ -z $refused ]] || fail "system calls the unit refuses: $(echo $refused)" "$tmp/trace.run"
for family in $(sed -n 's/^[0-9]* *socket(\(AF_[A-Z0-9]*\).*/\1/p' "$tmp/trace.run" | sort -u); do
  [[ " $families " == *" $family "* ]] || fail "a socket of family $family, not in RestrictAddressFamilies=$families"
done

# 7. make uninstall takes away every file the install put in place, and a staged
# install (DESTDIR) puts everything under the stage, naming the final paths.
step "make uninstall, DESTDIR"
quiet "$tmp/uninstall.log" make -C "$repo" --no-print-directory uninstall PREFIX="$prefix" \
  BUILD_DIR="${BUILD_DIR:-build}"
# The prefix did not exist before the install: nothing of it is left.
[[ ! -e $prefix ]] || fail "left after make uninstall: $(find "$prefix")" "$tmp/uninstall.log"
stage=$tmp/stage
quiet "$tmp/stage.log" make -C "$repo" --no-print-directory install DESTDIR="$stage" PREFIX=/usr \
  BUILD_DIR="${BUILD_DIR:-build}"
[[ -x $stage/usr/bin/node && -f $stage/usr/share/man/man8/node.8 ]] || fail "nothing staged" "$tmp/stage.log"
grep -qx "ExecStart=/usr/bin/node -c /etc/node/config.yml" "$stage/usr/share/node/node.service" ||
  fail "the staged unit does not name /usr/bin/node" "$stage/usr/share/node/node.service"
grep -qxF /usr/bin/node "$stage/usr/share/node/install_manifest.txt" ||
  fail "the staged manifest does not list /usr/bin/node" "$stage/usr/share/node/install_manifest.txt"
quiet "$tmp/stage.log" make -C "$repo" --no-print-directory uninstall DESTDIR="$stage" PREFIX=/usr
[[ ! -e $stage ]] || fail "left after the staged make uninstall: $(find "$stage")"

# 8. Taken in by a bigger project, in two commands each: add_subdirectory() of the
# tree and FetchContent of an archive of it. The parent has targets of the names the
# node uses inside (node, config_test, app_test, log_test) and a test and an install
# rule of its own; it builds only the node's libraries it links, lists none of the
# node's tests, keeps its empty build type and installs nothing of the node's.
step "add_subdirectory and FetchContent in a parent with clashing target names"
parent=$tmp/parent
mkdir -p "$parent"
# The tree as it is, tracked files and new ones, without what git ignores.
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --transform 's,^,node/,' -czf "$tmp/node.tar.gz")
cat >"$parent/main.cpp" <<'EOF'
#include <node/app/app.h>

int main() {
  node::app::App app;
  return app.Start(node::base::Context::Background()) ? 1 : 0;
}
EOF
cat >"$parent/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
enable_testing()
if(NODE_ARCHIVE)
  include(FetchContent)
  FetchContent_Declare(node URL "file://${NODE_ARCHIVE}")
  FetchContent_MakeAvailable(node)
else()
  add_subdirectory("${NODE_SOURCE}" node-build)
endif()
add_executable(node main.cpp)
target_link_libraries(node PRIVATE node::app)
foreach(name config_test app_test log_test)
  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE node::app)
endforeach()
add_test(NAME parent_test COMMAND node)
install(TARGETS node DESTINATION bin)
EOF
for way in "-DNODE_SOURCE=$repo" "-DNODE_ARCHIVE=$tmp/node.tar.gz"; do
  build=$parent/build-${way%%=*}
  quiet "$tmp/parent.log" cmake -S "$parent" -B "$build" -G Ninja "$way"
  quiet "$tmp/parent.log" cmake --build "$build"
  built=$(cd "$build" && find . -name 'libnode_*.a' -printf '%f\n' | sort | tr '\n' ' ')
  [[ $built == "libnode_app.a libnode_base.a libnode_logger.a libnode_stack.a " ]] ||
    fail "$way: the parent built other libraries of the node's than it links: $built"
  programs=$(find "$build" -path '*/node-src' -prune -o -type f -perm -u+x \
    \( -name '*_test' -o -name '*bench*' -o -name 'fault_*' \) -print |
    grep -v "^$build/[a-z_]*_test$" || true)
  [[ -z $programs ]] || fail "$way: the parent built the node's programs: $programs"
  [[ -x $build/node && ! -e $build/node-build/bin/node && ! -e $build/_deps/node-build/bin/node ]] ||
    fail "$way: the parent's node is not the one built"
  quiet "$tmp/parent.ctest" ctest --test-dir "$build" -N
  grep -qx 'Total Tests: 1' "$tmp/parent.ctest" || fail "$way: the parent lists the node's tests" \
    "$tmp/parent.ctest"
  grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$build/CMakeCache.txt" ||
    fail "$way: the parent's empty build type was changed" "$build/CMakeCache.txt"
  quiet "$tmp/parent.log" ctest --test-dir "$build"
  quiet "$tmp/parent.install" cmake --install "$build" --prefix "$parent/prefix-${way%%=*}"
  installed=$(cd "$parent/prefix-${way%%=*}" && find . ! -type d)
  [[ $installed == ./bin/node ]] || fail "$way: the parent installed the node's files: $installed"
done

# 9. A shared build of the libraries is refused at configure time, saying why; and
# the install's first step is the guard against hiding another node, also when
# `cmake --install` is run directly.
step "BUILD_SHARED_LIBS refused; cmake --install guarded"
if cmake -S "$repo" -B "$tmp/shared" -G Ninja -DBUILD_SHARED_LIBS=ON >"$tmp/shared.log" 2>&1; then
  fail "a shared build configured" "$tmp/shared.log"
fi
grep -q 'BUILD_SHARED_LIBS=ON: the node.s libraries are built as static' "$tmp/shared.log" ||
  fail "the refused shared build does not say why" "$tmp/shared.log"
mkdir -p "$tmp/guarded/bin"
printf '#!/bin/sh\necho v18\n' >"$tmp/guarded/bin/node"
chmod +x "$tmp/guarded/bin/node"
if (cd "$repo" && env -u NODE_SHADOW_OK cmake --install "${BUILD_DIR:-build}" --prefix "$tmp/guarded") \
  >"$tmp/guarded.log" 2>&1; then
  fail "cmake --install over another node went on" "$tmp/guarded.log"
fi
grep -q 'exists and is another program' "$tmp/guarded.log" ||
  fail "the refused install does not say why" "$tmp/guarded.log"
[[ $(find "$tmp/guarded" ! -type d | wc -l) == 1 ]] ||
  fail "the refused install put files in place" "$tmp/guarded.log"

# 10. A consumer built under ThreadSanitizer against the libraries installed for it
# (make install SANITIZE=thread): the package passes -fsanitize=thread on, and
# starting and closing a container, the close watchdog's thread included, reports
# no race.
step "make install SANITIZE=thread; a ThreadSanitizer consumer runs clean"
tsan_prefix=$tmp/tsan-prefix
quiet "$tmp/tsan-install.log" make -C "$repo" --no-print-directory install SANITIZE=thread \
  PREFIX="$tsan_prefix"
tsan=$tmp/tsan-consumer
mkdir -p "$tsan"
cat >"$tsan/main.cpp" <<'EOF'
#include <node/app/app.h>

namespace {

class Worker : public node::app::ComponentRunnable {
 public:
  std::string Name() const override { return "worker"; }
  node::base::Error Init(node::base::Context, node::app::App&) override { return {}; }
  node::base::Error Run(node::base::Context) override { return {}; }
  node::base::Error Close(node::base::Context) override { return {}; }
};

}  // namespace

int main() {
  Worker worker;
  node::app::App app;
  app.Register(worker);
  for (int i = 0; i < 20; ++i) {
    if (app.Start(node::base::Context::Background())) return 1;
    if (app.Close(node::base::Context::Background())) return 1;
  }
  return 0;
}
EOF
cat >"$tsan/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(tsan_consumer LANGUAGES CXX)
find_package(node CONFIG REQUIRED COMPONENTS app)
add_executable(tsan_consumer main.cpp)
target_link_libraries(tsan_consumer PRIVATE node::app)
EOF
quiet "$tmp/tsan.log" cmake -S "$tsan" -B "$tsan/build" -G Ninja -DCMAKE_PREFIX_PATH="$tsan_prefix" \
  -DCMAKE_CXX_FLAGS="${flags[*]}"
quiet "$tmp/tsan.log" cmake --build "$tsan/build" --verbose
grep -q -- '-fsanitize=thread' "$tmp/tsan.log" || fail "the package passed no -fsanitize=thread on" \
  "$tmp/tsan.log"
for run in 1 2 3; do
  TSAN_OPTIONS=halt_on_error=1 quiet "$tmp/tsan.run" "$tsan/build/tsan_consumer"
  ! grep -q ThreadSanitizer "$tmp/tsan.run" || fail "run $run: ThreadSanitizer reported" "$tmp/tsan.run"
done

step "ok"
