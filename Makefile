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
.PHONY: build all deps configure run test bench clean format format-check install check-install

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

# The one target without the package check: removing files needs nothing.
clean:
	rm -rf $(BUILD_DIR)
