# The user's entry to the node: a thin wrapper over CMake and Ninja. `make help`
# lists the targets; each target's line there is the `##` comment after it below.
#
# Every target first checks the Debian packages it needs (tools/deps.sh): building
# and running the node needs only the compiler, cmake, ninja, pkg-config, libyaml and
# libbacktrace; the suite, the benchmarks, the fuzzers and the formatter each add
# their own. CI=true builds with warnings as errors. BUILD_TYPE (RelWithDebInfo) and
# BUILD_DIR (build) may be overridden.

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

ifeq ($(CI),true)
WERROR := ON
else
WERROR := OFF
endif

SOURCE_DIRS := base app cmd config tests bench examples fuzz
CLANG_FORMAT ?= clang-format
SOURCES = $(shell find $(SOURCE_DIRS) -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

.DEFAULT_GOAL := build
.PHONY: help build all deps run test test-all bench clean format format-check install uninstall \
	check-install sanitize fuzz reliability grpc-example grpc-test grpc-bench

help: ## list the targets
	@echo 'make TARGET [VARIABLE=value...]'
	@sed -n 's/^\([a-z-]*\):.*## \(.*\)/  \1\t\2/p' $(MAKEFILE_LIST) | expand -t 18
	@echo 'Variables: ARGS (run), PREFIX (/usr/local) and DESTDIR (install, uninstall),'
	@echo '  BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo), CI=true (warnings are errors),'
	@echo '  JOBS (parallelism of build and suite), FUZZ_SECONDS (fuzz),'
	@echo '  NODE_SHADOW_OK=1 (install over or before another node).'

all: build

deps:
	@tools/deps.sh

# configure(CONDITION, CMAKE FLAGS): configure when there is no build tree yet, when
# the requested settings differ from the ones it was made with, or when CONDITION
# (a shell test) holds; after that Ninja re-runs CMake by itself when a
# CMakeLists.txt changes.
define configure
	@if [ ! -f $(BUILD_DIR)/build.ninja ] \
	    || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(BUILD_DIR)/CMakeCache.txt \
	    || ! grep -qx 'NODE_WERROR:BOOL=$(WERROR)' $(BUILD_DIR)/CMakeCache.txt $(1); then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNODE_WERROR=$(WERROR) $(2); \
	fi
endef
# A tree configured before GoogleTest was installed has no suite: configure it again.
NO_SUITE := || ! grep -qx 'NODE_TESTS_BUILT:INTERNAL=ON' $(BUILD_DIR)/CMakeCache.txt
WITH_SUITE := -DNODE_BUILD_TESTS=ON

build: ## configure (once) and build everything: node, libraries, suite, benchmarks
	@tools/deps.sh test bench
	$(call configure,$(NO_SUITE),$(WITH_SUITE))
	@ninja -C $(BUILD_DIR) -j$(JOBS)

run: ## build only the node and its libraries, run it here (ARGS="-c x.yml")
	@tools/deps.sh
	$(call configure)
	@ninja -C $(BUILD_DIR) -j$(JOBS) node
	@$(BUILD_DIR)/bin/node $(ARGS)

# The suite without the tests labelled slow; its last line names them and says how
# to run them.
test: ## build, then run the suite except the tests labelled slow
	@tools/deps.sh test
	$(call configure,$(NO_SUITE),$(WITH_SUITE))
	@ninja -C $(BUILD_DIR) -j$(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS) -LE slow
	@slow=$$(ctest --test-dir $(BUILD_DIR) -N -L slow | sed -n 's/^Total Tests: //p'); \
	echo "make test: $${slow:-0} slow tests left out; make test-all runs them too"

test-all: ## build, then run the whole suite, slow tests included
	@tools/deps.sh test
	$(call configure,$(NO_SUITE),$(WITH_SUITE))
	@ninja -C $(BUILD_DIR) -j$(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# Every benchmark program (an executable named *bench* under bin/ or bench/ of the
# build tree) and every script in bench/; none at all is not an error.
bench: ## build, then run every benchmark and print its table
	@tools/deps.sh test bench
	$(call configure,$(NO_SUITE) || grep -q '^benchmark_DIR:.*NOTFOUND' $(BUILD_DIR)/CMakeCache.txt,$(WITH_SUITE))
	@ninja -C $(BUILD_DIR) -j$(JOBS)
	@set -e; ran=0; \
	for prog in $$(find $(BUILD_DIR)/bin $(BUILD_DIR)/bench -maxdepth 1 -type f -perm -u+x \
	    -name '*bench*' 2>/dev/null | sort); do \
	  echo "== $$prog"; $$prog; echo; ran=1; \
	done; \
	for script in $$(find bench -maxdepth 1 -type f -name '*.sh' | sort); do \
	  echo "== $$script"; BUILD_DIR=$(BUILD_DIR) bash $$script; echo; ran=1; \
	done; \
	[ $$ran = 1 ] || echo "no benchmarks yet"

# clang-format with no file names would read standard input: skip an empty list.
format: ## format every source file in place
	@tools/deps.sh format
	@$(if $(SOURCES),$(CLANG_FORMAT) -i $(SOURCES),true)

format-check: ## fail when a source file is not formatted
	@tools/deps.sh format
	@$(if $(SOURCES),$(CLANG_FORMAT) --dry-run --Werror $(SOURCES),true)
	@echo "format-check: $(words $(SOURCES)) files checked, no change needed"

# The install builds what it installs, no test; it refuses to overwrite or hide
# another program called node (tools/install_guard.sh). The manifest of what it put
# in place is installed too, as share/node/install_manifest.txt, for `make uninstall`.
MANIFEST = $(DESTDIR)$(PREFIX)/share/node/install_manifest.txt

install: ## build the node and its libraries, install them into DESTDIR+PREFIX
	@tools/deps.sh
	@DESTDIR='$(DESTDIR)' NODE_SHADOW_OK='$(NODE_SHADOW_OK)' tools/install_guard.sh '$(PREFIX)'
	$(call configure)
	@ninja -C $(BUILD_DIR) -j$(JOBS) node_installed
	@DESTDIR='$(DESTDIR)' cmake --install $(BUILD_DIR) --prefix '$(PREFIX)'
	@{ cat $(BUILD_DIR)/install_manifest.txt; echo; echo '$(PREFIX)/share/node/install_manifest.txt'; } \
	  | sed '/^$$/d' >'$(MANIFEST)'
	@echo "-- Installed: $(MANIFEST)"

# Removes each file the manifest lists, then the directories of the node's own
# that are left empty; shared directories such as PREFIX/bin stay.
uninstall: ## remove what make install put into DESTDIR+PREFIX
	@[ -f '$(MANIFEST)' ] || { echo "uninstall: no $(MANIFEST): make install put nothing in $(DESTDIR)$(PREFIX)" >&2; exit 1; }
	@while IFS= read -r f; do \
	  [ -z "$$f" ] || { rm -f "$(DESTDIR)$$f" && echo "-- Removed: $(DESTDIR)$$f"; }; \
	done <'$(MANIFEST)'
	@for d in include/node lib/cmake/node share/node share/doc/node; do \
	  [ ! -d '$(DESTDIR)$(PREFIX)'/$$d ] || find '$(DESTDIR)$(PREFIX)'/$$d -depth -type d -empty -delete; \
	done

# The manual page check needs man and groff, the check of the node under the
# unit's system call filter strace, on top of the build's packages.
check-install: ## install into a temporary prefix, build and run projects on it
	@tools/deps.sh man-db groff-base strace
	@BUILD_DIR=$(BUILD_DIR) tools/check_install.sh

# The gRPC example (examples/grpc_server) is a project of its own, built against the
# node installed into GRPC_PREFIX, with Debian's gRPC on top of the suite's packages.
# Neither the node nor its suite needs gRPC.
GRPC_DIR ?= $(BUILD_DIR)/examples/grpc_server
GRPC_PREFIX ?= $(BUILD_DIR)/grpc-prefix
GRPC_DEPS := libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc

grpc-example: ## build examples/grpc_server into build/examples/grpc_server (grpc_node)
	@tools/deps.sh test $(GRPC_DEPS)
	$(call configure)
	@ninja -C $(BUILD_DIR) node_installed
	@cmake --install $(BUILD_DIR) --prefix '$(abspath $(GRPC_PREFIX))' >/dev/null
	@if [ ! -f $(GRPC_DIR)/build.ninja ] \
	    || ! grep -qx 'NODE_WERROR:BOOL=$(WERROR)' $(GRPC_DIR)/CMakeCache.txt; then \
	  cmake -S examples/grpc_server -B $(GRPC_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DNODE_WERROR=$(WERROR) -DCMAKE_PREFIX_PATH='$(abspath $(GRPC_PREFIX))'; \
	fi
	@ninja -C $(GRPC_DIR)

grpc-test: grpc-example ## build the gRPC example, then run its tests
	@ctest --test-dir $(GRPC_DIR) --output-on-failure -j$(JOBS)

grpc-bench: grpc-example ## time the gRPC example against a bare gRPC server
	@GRPC_DIR='$(abspath $(GRPC_DIR))' examples/grpc_server/bench/grpc_bench.sh

# Sanitizer builds. GCC's -Wmaybe-uninitialized misfires inside libstdc++'s <regex>
# under -fsanitize=address, so it is left out there; every other warning stays an error.
# _exit (fatal entries, panics, the node's own exit) skips the leak check by design.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZE_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNODE_WERROR=$(WERROR) \
  -DNODE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
# Under TSan the tests labelled `threads` or `signals` (the logger's lock, signals,
# the watchdog, the capture of all threads, the container's lock), but not the
# slow ones. The few that TSan changes the subject of skip themselves there and say why.
TSAN_LABELS ?= -L 'threads|signals' -LE slow

sanitize: ## the suite under ASan+UBSan, the threaded tests under TSan
	@tools/deps.sh test
	@cmake -S . -B $(ASAN_DIR) -DNODE_SANITIZE=address,undefined $(SANITIZE_CMAKE) >/dev/null
	@ninja -C $(ASAN_DIR) -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)
	@cmake -S . -B $(TSAN_DIR) -DNODE_SANITIZE=thread $(SANITIZE_CMAKE) >/dev/null
	@ninja -C $(TSAN_DIR) -j$(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j$(JOBS) $(TSAN_LABELS)

# libFuzzer targets, built with clang over ASan+UBSan. Each runs for FUZZ_SECONDS on
# a working corpus grown from its seeds (fuzz/corpus/NAME), with its dictionary
# fuzz/NAME.dict if there is one; the logs, with libFuzzer's final statistics, go to
# FUZZ_DIR/fuzz-logs and what a target finds to FUZZ_DIR/artifacts.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := options config encoder
FUZZ_DEPS := clang-14 libclang-rt-14-dev

fuzz: ## run each fuzz target for FUZZ_SECONDS (60), built with clang
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) $(FUZZ_DEPS)" tools/deps.sh
	@[ -f $(FUZZ_DIR)/build.ninja ] || cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DNODE_FUZZ=ON \
	  -DNODE_BUILD_TESTS=OFF -DNODE_BUILD_BENCH=OFF
	@ninja -C $(FUZZ_DIR) -j$(JOBS) $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; mkdir -p $(FUZZ_DIR)/fuzz-logs; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/work/$$t $(FUZZ_DIR)/artifacts/$$t; \
	  log=$(FUZZ_DIR)/fuzz-logs/$$t-$$(date +%Y%m%dT%H%M%S).log; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s ($$log)"; \
	  dict=; [ ! -f fuzz/$$t.dict ] || dict=-dict=fuzz/$$t.dict; \
	  if ! $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	      -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t/ $$dict \
	      $(FUZZ_DIR)/work/$$t fuzz/corpus/$$t >$$log 2>&1; then \
	    tail -n 40 $$log; echo "fuzz_$$t: finding in $(FUZZ_DIR)/artifacts/$$t" >&2; exit 1; \
	  fi; \
	  grep -E '^(Done|stat::number_of_executed_units)' $$log; \
	done

reliability: build ## rewrite docs/RELIABILITY.md (after sanitize and fuzz)
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) python3" tools/deps.sh
	@python3 tools/reliability_table.py --build $(BUILD_DIR) --asan $(ASAN_DIR) --tsan $(TSAN_DIR) \
	  --fuzz $(FUZZ_DIR)

# The one target without the package check: removing files needs nothing.
clean: ## remove BUILD_DIR
	rm -rf $(BUILD_DIR)
