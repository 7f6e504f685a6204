# The user's entry to the node: a thin wrapper over CMake and Ninja.
#
#   make / make build   configure (once) and build everything into build/
#   make run            build, then run build/bin/node from the repo root (ARGS="-c x.yml")
#   make test           build, then run the whole suite through CTest
#   make bench          build, then run every benchmark and print its table
#   make format         format every source file in place
#   make format-check   fail when a source file is not formatted
#   make install        build, then install into PREFIX (/usr/local): make install PREFIX=DIR
#   make check-install  install into a temporary prefix and build examples/ against it
#   make sanitize       the whole suite under ASan+UBSan (build-asan), then the threaded
#                       tests under TSan (build-tsan)
#   make fuzz           build the fuzz targets with clang (build-fuzz) and run each for
#                       FUZZ_SECONDS (60)
#   make reliability    rewrite docs/RELIABILITY.md from the fault tests, the last
#                       sanitizer runs and the fuzzers' logs (after sanitize and fuzz)
#   make clean          remove build/
#
# Every target first checks the Debian packages it needs (tools/deps.sh).
# CI=true builds with warnings as errors. BUILD_TYPE (RelWithDebInfo) and
# BUILD_DIR (build) may be overridden.

BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
PREFIX ?= /usr/local
JOBS := $(shell nproc 2>/dev/null || echo 2)

ifeq ($(CI),true)
WERROR := ON
else
WERROR := OFF
endif

SOURCE_DIRS := base app cmd config tests bench examples
CLANG_FORMAT ?= clang-format
SOURCES = $(shell find $(SOURCE_DIRS) -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

.DEFAULT_GOAL := build
.PHONY: build all deps configure run test bench clean format format-check install check-install \
	sanitize fuzz reliability

all: build

deps:
	@tools/deps.sh

# Configure only when there is no build tree yet or the requested settings differ
# from the ones it was made with; after that Ninja re-runs CMake by itself when a
# CMakeLists.txt changes.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] \
	    || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(BUILD_DIR)/CMakeCache.txt \
	    || ! grep -qx 'NODE_WERROR:BOOL=$(WERROR)' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNODE_WERROR=$(WERROR); \
	fi

build: configure
	@ninja -C $(BUILD_DIR)

run: build
	@$(BUILD_DIR)/bin/node $(ARGS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# Every benchmark program (an executable named *bench* under bin/ or bench/ of the
# build tree) and every script in bench/; none at all is not an error.
bench: build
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
format: deps
	@$(if $(SOURCES),$(CLANG_FORMAT) -i $(SOURCES),true)

format-check: deps
	@$(if $(SOURCES),$(CLANG_FORMAT) --dry-run --Werror $(SOURCES),true)
	@echo "format-check: $(words $(SOURCES)) files checked, no change needed"

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The manual page check needs man and groff on top of the build's packages.
check-install:
	@tools/deps.sh man-db groff-base
	@BUILD_DIR=$(BUILD_DIR) tools/check_install.sh

# Sanitizer builds. GCC's -Wmaybe-uninitialized misfires inside libstdc++'s <regex>
# under -fsanitize=address, so it is left out there; every other warning stays an error.
# _exit (fatal entries, panics, the node's own exit) skips the leak check by design.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZE_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNODE_WERROR=$(WERROR) \
  -DNODE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized
# The tests whose subject is threads: the logger's lock, signals, the watchdog, the
# capture of all threads, the container's lock, contexts waited on from threads.
TSAN_TESTS ?= ^(Output|Fault(Logger|Stderr|Signals)|Lifecycle|Watchdog|WatchdogDeathTest|AppDeathTest|AppConcurrency|ParkedThreads|CaptureAllThreads|StackAllThreads|Context)\.
# Left out under TSan, which runs a signal handler only once the thread enters a call
# it counts as blocking: the node waits for its exit signal in read(), which is not
# one, so a signal sent to a running node is never handled (Lifecycle, FaultSignals,
# FaultStderr.Closed); the close watchdog's dump of all threads waits on such
# handlers, so Close returns before the dump ends the process (BoundsTheWhole...);
# and TSan starts a thread of its own with the first thread a test creates, which a
# test counting the process's threads sees as the watchdog left running.
TSAN_EXCLUDE ?= ^(Lifecycle\.(OrderlyShutdownOnEachSignal|BurstOfSignalsDuringShutdownChangesNothing)|FaultSignals\.Burst(Across|During).*|FaultStderr\.ClosedLosesTheLogButNotTheExitStatus|WatchdogDeathTest\.(ReleasedWatchdogEndsQuietly|CloseThatFinishesInTimeWritesNothing|BoundsTheWholeCloseSequenceNotEachComponent))$$

sanitize: deps
	@cmake -S . -B $(ASAN_DIR) -DNODE_SANITIZE=address,undefined $(SANITIZE_CMAKE) >/dev/null
	@ninja -C $(ASAN_DIR)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)
	@cmake -S . -B $(TSAN_DIR) -DNODE_SANITIZE=thread $(SANITIZE_CMAKE) >/dev/null
	@ninja -C $(TSAN_DIR)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_EXCLUDE)'

# libFuzzer targets, built with clang over ASan+UBSan. Each runs for FUZZ_SECONDS on
# a working corpus grown from its seeds (fuzz/corpus/NAME), with its dictionary
# fuzz/NAME.dict if there is one; the logs, with libFuzzer's final statistics, go to
# FUZZ_DIR/fuzz-logs and what a target finds to FUZZ_DIR/artifacts.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := options config encoder
FUZZ_DEPS := clang-14 libclang-rt-14-dev

fuzz:
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) $(FUZZ_DEPS)" tools/deps.sh
	@[ -f $(FUZZ_DIR)/build.ninja ] || cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DNODE_FUZZ=ON \
	  -DNODE_BUILD_TESTS=OFF -DNODE_BUILD_BENCH=OFF
	@ninja -C $(FUZZ_DIR) $(addprefix fuzz_,$(FUZZ_TARGETS))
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

reliability: build
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) python3" tools/deps.sh
	@python3 tools/reliability_table.py --build $(BUILD_DIR) --asan $(ASAN_DIR) --tsan $(TSAN_DIR) \
	  --fuzz $(FUZZ_DIR)

# The one target without the package check: removing files needs nothing.
clean:
	rm -rf $(BUILD_DIR)
