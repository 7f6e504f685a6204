# The user's entry to the node: a thin wrapper over the CMake presets
# (CMakePresets.json), which describe every build tree it makes, so that
# `cmake --preset`, `ctest --preset` and an IDE see the same builds. `make help`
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
	check-install deb check-deb sanitize fuzz reliability grpc-example grpc-test grpc-bench

help: ## list the targets
	@echo 'make TARGET [VARIABLE=value...]'
	@sed -n 's/^\([a-z-]*\):.*## \(.*\)/  \1\t\2/p' $(MAKEFILE_LIST) | expand -t 18
	@echo 'Variables: ARGS (run), PREFIX (/usr/local) and DESTDIR (install, uninstall),'
	@echo '  BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo), CI=true (warnings are errors),'
	@echo '  JOBS (parallelism of build and suite), FUZZ_SECONDS (fuzz),'
	@echo '  NODE_SHADOW_OK=1 (install over or before another node),'
	@echo '  SANITIZE=thread|address (install: libraries for sanitizer-built consumers).'

all: build

deps:
	@tools/deps.sh

# configure(PRESET, DIR[, CMAKE ARGS]): configures the tree DIR by PRESET with the
# build type and the warning setting asked for. CMake finds by itself whether
# anything changed (a package installed since, another setting), and Ninja re-runs
# it when a CMakeLists.txt changes; its report is shown when the tree is new.
configure = cmake --preset $(1) -B $(2) $(3) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
  -DNODE_WERROR=$(WERROR) $(if $(wildcard $(2)/build.ninja),>/dev/null)

build: ## configure (preset default) and build everything: node, libraries, suite, benchmarks
	@tools/deps.sh test bench
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: ## build only the node and its libraries, run it here (ARGS="-c x.yml")
	@tools/deps.sh
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target node_daemon
	@$(BUILD_DIR)/bin/node $(ARGS)

# The suite without the tests labelled slow; its last line names them and says how
# to run them.
test: ## build, then run the suite except the tests labelled slow
	@tools/deps.sh test
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@ctest --preset default --test-dir $(BUILD_DIR) -j$(JOBS)
	@slow=$$(ctest --test-dir $(BUILD_DIR) -N -L slow | sed -n 's/^Total Tests: //p'); \
	echo "make test: $${slow:-0} slow tests left out; make test-all runs them too"

test-all: ## build, then run the whole suite, slow tests included
	@tools/deps.sh test
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@ctest --preset all --test-dir $(BUILD_DIR) -j$(JOBS)

# Every benchmark program and every script in bench/ (tools/bench.sh).
bench: ## build, then run every benchmark and print its table
	@tools/deps.sh test bench
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS)
	@tools/bench.sh $(BUILD_DIR)

# clang-format with no file names would read standard input: skip an empty list.
format: ## format every source file in place
	@tools/deps.sh format
	@$(if $(SOURCES),$(CLANG_FORMAT) -i $(SOURCES),true)

format-check: ## fail when a source file is not formatted
	@tools/deps.sh format
	@$(if $(SOURCES),$(CLANG_FORMAT) --dry-run --Werror $(SOURCES),true)
	@echo "format-check: $(words $(SOURCES)) files checked, no change needed"

# The install builds what it installs, no test; it refuses to overwrite or hide
# another program called node (tools/install_guard.sh: before the build, and again
# as the first step of the install itself), and says how to go on when
# it can't write into the prefix before building anything. tools/install_tree.sh
# installs, writes the manifests of the files and of the directories it created
# (share/node/install_manifest.txt, install_dirs.txt) for `make uninstall`, and
# prints what to do next.
#
# SANITIZE=thread or SANITIZE=address installs the node and its libraries built
# under ThreadSanitizer, or AddressSanitizer with UBSan, from the tree of the preset
# tsan or asan (TSAN_DIR, ASAN_DIR, which `make sanitize` shares): for consumers
# built with that sanitizer, which report races or errors inside libraries built
# without it. The installed package passes -fsanitize=... on to its consumers.
SANITIZE ?=
ifeq ($(SANITIZE),)
INSTALL_PRESET := default
INSTALL_DIR = $(BUILD_DIR)
else ifeq ($(SANITIZE),thread)
INSTALL_PRESET := tsan
INSTALL_DIR = $(TSAN_DIR)
else ifeq ($(SANITIZE),address)
INSTALL_PRESET := asan
INSTALL_DIR = $(ASAN_DIR)
else
$(error SANITIZE=$(SANITIZE): the sanitizer installs are SANITIZE=thread and SANITIZE=address)
endif

install: ## build the node and its libraries, install them into DESTDIR+PREFIX (SANITIZE=thread|address)
	@tools/deps.sh
	@DESTDIR='$(DESTDIR)' NODE_SHADOW_OK='$(NODE_SHADOW_OK)' tools/install_guard.sh '$(PREFIX)'
	@DESTDIR='$(DESTDIR)' tools/install_tree.sh check '$(PREFIX)'
	@$(call configure,$(INSTALL_PRESET),$(INSTALL_DIR))
	@cmake --build $(INSTALL_DIR) -j$(JOBS) --target node_installed
	@DESTDIR='$(DESTDIR)' NODE_SHADOW_OK='$(NODE_SHADOW_OK)' tools/install_tree.sh install '$(INSTALL_DIR)' '$(PREFIX)'

# Removes each file the manifest lists, then the directories the install created
# that are left empty, so the tree is as it was before the install.
uninstall: ## remove what make install put into DESTDIR+PREFIX
	@DESTDIR='$(DESTDIR)' tools/install_tree.sh uninstall '$(PREFIX)'

# The manual page check needs man and groff, the check of the node under the
# unit's system call filter strace, on top of the build's packages.
check-install: ## install into a temporary prefix, build and run projects on it
	@tools/deps.sh man-db groff-base strace
	@BUILD_DIR=$(BUILD_DIR) tools/check_install.sh

# The Debian packages: netnode (the daemon, its unit, configuration and manual) and
# libnetnode-dev (libraries, headers, CMake and pkg-config files), built by
# dpkg-buildpackage and debhelper from a copy of the tracked files in
# BUILD_DIR/deb, then checked by lintian (tools/make_deb.sh).
deb: ## build the Debian packages netnode and libnetnode-dev into BUILD_DIR/deb
	@tools/deps.sh deb
	@BUILD_DIR='$(BUILD_DIR)' JOBS='$(JOBS)' tools/make_deb.sh

# Installs the packages on this machine, runs the node as its user, builds a program
# against the developer package, then purges both and looks for anything left
# (tools/check_deb.sh). It needs root, and is skipped (status 77) without.
check-deb: deb ## install, run and purge the packages that make deb built (root)
	@tools/check_deb.sh $(BUILD_DIR)/deb/netnode_*.deb $(BUILD_DIR)/deb/libnetnode-dev_*.deb \
	  || [ $$? = 77 ]

# The gRPC example (examples/grpc_server) is a project of its own, built by its
# preset `in-tree` against the node installed into GRPC_PREFIX, with Debian's gRPC
# on top of the suite's packages. Neither the node nor its suite needs gRPC.
GRPC_DIR ?= $(BUILD_DIR)/examples/grpc_server
GRPC_PREFIX ?= $(BUILD_DIR)/grpc-prefix

grpc-example: ## build examples/grpc_server into build/examples/grpc_server (grpc_node)
	@tools/deps.sh test grpc
	@$(call configure,default,$(BUILD_DIR))
	@cmake --build $(BUILD_DIR) -j$(JOBS) --target node_installed
	@cmake --install $(BUILD_DIR) --prefix '$(abspath $(GRPC_PREFIX))' >/dev/null
	@$(call configure,in-tree,$(GRPC_DIR),-S examples/grpc_server \
	  -DCMAKE_PREFIX_PATH='$(abspath $(GRPC_PREFIX))')
	@cmake --build $(GRPC_DIR) -j$(JOBS)

grpc-test: grpc-example ## build the gRPC example, then run its tests
	@cd examples/grpc_server && ctest --preset in-tree --test-dir '$(abspath $(GRPC_DIR))' -j$(JOBS)

grpc-bench: grpc-example ## time the gRPC example against a bare gRPC server
	@GRPC_DIR='$(abspath $(GRPC_DIR))' examples/grpc_server/bench/grpc_bench.sh

# Sanitizer builds (presets asan and tsan): the whole suite under ASan+UBSan, then
# under TSan the tests labelled `threads` or `signals` but not `slow`.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan

sanitize: ## the suite under ASan+UBSan, the threaded tests under TSan
	@tools/deps.sh test
	@$(call configure,asan,$(ASAN_DIR))
	@cmake --build $(ASAN_DIR) -j$(JOBS)
	@ctest --preset asan --test-dir $(ASAN_DIR) -j$(JOBS)
	@$(call configure,tsan,$(TSAN_DIR))
	@cmake --build $(TSAN_DIR) -j$(JOBS)
	@ctest --preset tsan --test-dir $(TSAN_DIR) -j$(JOBS)

# libFuzzer targets (preset fuzz: clang over ASan+UBSan, warnings as they come), each
# run for FUZZ_SECONDS by fuzz/run.sh, which says where the logs and findings go.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_DEPS := clang-14 libclang-rt-14-dev

fuzz: ## run each fuzz target for FUZZ_SECONDS (60), built with clang
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) $(FUZZ_DEPS)" tools/deps.sh
	@cmake --preset fuzz -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  $(if $(wildcard $(FUZZ_DIR)/build.ninja),>/dev/null)
	@cmake --build $(FUZZ_DIR) -j$(JOBS)
	@fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

reliability: build ## rewrite docs/RELIABILITY.md (after sanitize and fuzz)
	@NODE_DEPS_EXTRA="$(NODE_DEPS_EXTRA) python3" tools/deps.sh
	@python3 tools/reliability_table.py --build $(BUILD_DIR) --asan $(ASAN_DIR) --tsan $(TSAN_DIR) \
	  --fuzz $(FUZZ_DIR)

# The one target without the package check: removing files needs nothing.
clean: ## remove BUILD_DIR
	rm -rf $(BUILD_DIR)
