# logrelay: a static log relay on dietlibc. This file builds, installs and runs the checks;
# mk/targets.mk is the table of targets, release/release.mk makes the release and the package, and
# tests/prove/prove.mk runs the proof. The reasons of each part are in the README beside it.

# The one place the version is written.
VERSION := $(strip $(file <VERSION))
ifeq ($(VERSION),)
$(error VERSION is missing or empty)
endif

PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR   = $(PREFIX)/bin
MAN_DIR  = $(PREFIX)/share/man/man8

BUILD   = build
SOURCES = src/main.cpp src/relay.cpp src/retry_io.cpp
HEADERS = src/relay.h src/retry_io.h

# What a command says is asked once, and only where it is used: a variable written
#   NAME = $(eval NAME := $(shell COMMAND))$(NAME)
# runs COMMAND where NAME is first expanded and then holds its output.

# ARCH is the build machine's own unless named, built into build/ with the plain tools (into
# build/<arch>/ with the dietlibc built here, as released); every other is a cross target, built
# into build/<arch>/ with its own. The cross targets are those of
# mk/targets.table that this machine can build (scripts/targets), asked when used, after the
# deps-* targets have fetched apt's lists: only in recipes, never while make reads this file;
# a make for one cross target asks of that one alone.
HOST_ARCH    := $(shell dpkg --print-architecture 2>/dev/null)
include mk/targets.mk
OTHER_ARCHES := $(filter-out $(HOST_ARCH),$(ARCHES))
CROSS_ARCHES  = $(eval CROSS_ARCHES := $(filter-out $(HOST_ARCH),$(shell \
                    scripts/targets $(ARCHES))))$(CROSS_ARCHES)
ARCH         ?= $(HOST_ARCH)
ifeq ($(ARCH),$(HOST_ARCH))
OUT       = $(BUILD)$(if $(filter source,$(DIETLIBC)),/$(ARCH))
else ifeq ($(filter $(ARCH),$(OTHER_ARCHES)),)
$(error ARCH=$(ARCH) is none of $(HOST_ARCH) $(CROSS_ARCHES))
else ifeq ($(shell scripts/targets $(ARCH)),)
$(error ARCH=$(ARCH): $(shell scripts/targets --why $(ARCH)); the targets here are $(HOST_ARCH) $(CROSS_ARCHES))
else
OUT       = $(BUILD)/$(ARCH)
TOOLS    := $(call target,$(ARCH),triplet)-
EMULATOR := $(if $(filter $(HOST_ARCH),$(call target,$(ARCH),native)),,/usr/bin/$(call \
                target,$(ARCH),emulator))
endif
ARCH_CXXFLAGS := $(call target,$(ARCH),cxxflags)
ARCH_LDFLAGS  := $(call target,$(ARCH),ldflags)

# The dietlibc a program links: the distribution's dietlibc-dev, for the machine's own target
# and in a Debian package, as a package must; for a cross target, and for every program of the
# release, one built into build/dietlibc/<arch>/ from the source that dietlibc/pin names, with
# dietlibc/patches (scripts/dietlibc), and linked by the diet wrapper of that source.
DIETLIBC ?= $(if $(filter $(ARCH),$(HOST_ARCH)),distro,source)
ifeq ($(DIETLIBC),source)
DIETLIBC_BUILD = $(BUILD)/dietlibc
DIET           = $(DIETLIBC_BUILD)/$(ARCH)/diet
DIETLIBC_BUILT = $(DIET)
else ifeq ($(DIETLIBC),distro)
DIET          ?= diet
else
$(error DIETLIBC=$(DIETLIBC) is neither distro nor source)
endif

# The program, with its link map beside it; as installed, stripped; and what the e2e suite runs:
# under qemu-user a wrapper that execs the emulator on it, which is then what the signals reach.
BIN          = $(OUT)/logrelay
STRIPPED_BIN = $(OUT)/logrelay.stripped
E2E_BIN      = $(if $(EMULATOR),$(STRIPPED_BIN).run,$(STRIPPED_BIN))

# C++ without its runtime, on dietlibc, static, sections collected. A packager's flags come
# first, so that a distribution's -O2 or -z relro cannot undo the program's own. -fno-pie: the
# link is position-dependent, so the code is too; mk/no-unwind.ld drops dietlibc's unwind tables.
PROGRAM_CXXFLAGS = -Os -std=gnu++20 -Wall -Wextra -Wshadow -fno-exceptions -fno-rtti \
                   -fno-asynchronous-unwind-tables -fno-unwind-tables \
                   -ffunction-sections -fdata-sections -fstack-protector-strong -fno-pie \
                   $(ARCH_CXXFLAGS)
PROGRAM_LDFLAGS  = -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,--build-id=none \
                   -Wl,-T,$(UNWIND_LD) $(ARCH_LDFLAGS)
UNWIND_LD        = mk/no-unwind.ld
PROGRAM_FLAGS    = $(CPPFLAGS) $(CXXFLAGS) $(PROGRAM_CXXFLAGS) $(LDFLAGS) $(PROGRAM_LDFLAGS)

# The in-process tests, and the whole program for the e2e suite: glibc, GoogleTest, ASan and
# UBSan, one object per source so that make -j builds them side by side.
TEST_CXX      ?= g++
SANITIZE       = -fsanitize=address,undefined -fno-sanitize-recover=all
TEST_CXXFLAGS  = -std=gnu++20 -g -O1 -Wall -Wextra -Isrc $(SANITIZE) -pthread
TEST_OBJ       = $(BUILD)/sanitized
UNIT_TESTS     = $(BUILD)/unit_tests
UNIT_OBJECTS   = $(addprefix $(TEST_OBJ)/,retry_io_test.o relay_loop_test.o relay.o retry_io.o)
SANITIZED_BIN  = $(BUILD)/logrelay-sanitized
SANITIZED_OBJECTS = $(addprefix $(TEST_OBJ)/,main.o relay.o retry_io.o)

# The benchmark's yardstick, built as the program is.
MINIMAL_LOOP = $(BUILD)/minimal_loop

# The manual page as written, and as installed, its footer naming the version.
MAN_SOURCE = doc/logrelay.8
MAN_BUILT  = $(BUILD)/logrelay.8

# What a packager may turn off: installing missing tools (a package build must not run
# apt-get), and the strip at install (for a distribution that strips, or keeps symbols, itself).
INSTALL_DEPS     ?= 1
INSTALL_STRIPPED ?= 1
INSTALLED_BIN     = $(if $(filter 0,$(INSTALL_STRIPPED)),$(BIN),$(STRIPPED_BIN))

# The Python that Debian's pytest packages install into, for the tests, the soak, the bench.
PYTHON ?= /usr/bin/python3
PYTEST  = $(PYTHON) -m pytest
# No test leaves compiled Python behind in the tree: a package's source would carry it.
export PYTHONDONTWRITEBYTECODE = 1
# The e2e suite's workers per variant. Most cases wait on the relay's seconds, not on a CPU: the
# host's own suites run three per CPU, up to 12; a cross target's, one of many side by side in
# check-cross, whose emulator computes, one per CPU, between 3 and 6. JOBS=1 runs all in turn,
# for debugging.
JOBS  ?= $(eval JOBS := $(shell scripts/workers $(if $(filter $(ARCH),$(HOST_ARCH)), \
             --workers-per-cpu 3 --max 12,--min 3 --max 6)))$(JOBS)
E2E    = $(PYTEST) -q $(if $(filter 1,$(JOBS)),,-n $(JOBS) --dist loadgroup) tests/e2e
# The stages of check side by side, each one's output whole. An emulated e2e suite waits on the
# relay's seconds as the native one does, using about a fifth of a CPU (`time make
# check-cross-arm64`), so two cross stages run per CPU.
STAGES        = $(if $(filter 1,$(JOBS)),-j1,-j -O)
CROSS_STAGES  = $(if $(filter 1,$(JOBS)),-j1,-j$(CROSS_WORKERS) -O)
CROSS_WORKERS = $(eval CROSS_WORKERS := $(shell scripts/workers \
                    --workers-per-cpu 2))$(CROSS_WORKERS)

# The soak: seeded random trials, SOAK_JOBS at once for SOAK_SECONDS, of the program as make
# install installs it or the one LOGRELAY names. SOAK_SEED is the first trial's seed; with
# SOAK_TRIALS=1 that trial is replayed alone.
SOAK_SECONDS ?= 60
SOAK_JOBS    ?= $(eval SOAK_JOBS := $(shell scripts/workers))$(SOAK_JOBS)
SOAK          = $(PYTHON) tests/soak.py
SOAK_ARGS     = --seconds $(SOAK_SECONDS) --jobs $(SOAK_JOBS) \
                $(if $(SOAK_SEED),--seed $(SOAK_SEED)) $(if $(SOAK_TRIALS),--trials $(SOAK_TRIALS))
SOAK_BIN      = $(or $(LOGRELAY),$(E2E_BIN))

# What flake8 lints besides the modules of tests/, bench/ and release/: the Python programs
# there and in scripts/.
PYTHON_SCRIPTS = $(eval PYTHON_SCRIPTS := $(shell grep -ls '^#!.*python' bench/* \
                     scripts/* release/*))$(PYTHON_SCRIPTS)
# What shellcheck lints: every file of the tree whose first line names a shell, by its #! or,
# for a file that scripts source, a shellcheck directive, so that no new script is left out.
SHELL_SCRIPTS  = $(eval SHELL_SCRIPTS := $(shell find . \( -name .git -o -path ./$(BUILD) -o \
                     -path ./$(DIST) \) -prune -o -type f -exec awk 'FNR == 1 && \
                     (/^#!.*sh/ || /^\# shellcheck shell=/) { print substr(FILENAME, 3) } \
                     { nextfile }' {} + | \
                     LC_ALL=C sort))$(SHELL_SCRIPTS)

# logrelay's image; ENGINE=docker builds it with docker, IMAGE_FLAGS adds flags and
# IMAGE_SOURCE labels where its source is published.
ENGINE       ?= podman
IMAGE_SOURCE ?=
export IMAGE_SOURCE
# An unpacked tarball has no git: no commit to label an image with, or to archive.
IN_CHECKOUT  = $(eval IN_CHECKOUT := $(filter $(CURDIR),$(shell git rev-parse --show-toplevel \
                   2>/dev/null)))$(IN_CHECKOUT)

.PHONY: all cross $(OTHER_ARCHES:%=cross-%) install uninstall clean \
        check check-unit check-e2e check-e2e-sanitized check-build \
        check-cross $(OTHER_ARCHES:%=check-cross-%) check-build-cross check-containers \
        soak soak-sanitized lint bench compare demo image \
        deps-build deps-check deps-lint deps-bench deps-cross deps-package deps-release \
        deps-containers deps-reprotest deps-prove

all: $(BIN)

# The link map leaves the program's bytes as they are; the release's notes are made from it.
$(BIN): $(SOURCES) $(HEADERS) Makefile mk/targets.mk mk/targets.table $(UNWIND_LD) \
        $(DIETLIBC_BUILT) | $(OUT)
	$(DIET) $(TOOLS)gcc $(PROGRAM_FLAGS) -Wl,-Map=$@.map -o $@ $(SOURCES)

# Installed, only what the kernel loads: no symbols, and no notes a static program never reads.
$(STRIPPED_BIN): $(BIN)
	$(TOOLS)strip -R .comment -R .gnu.attributes -R .ARM.attributes -R .riscv.attributes \
	         -R .mdebug.abi32 -o $@ $<

# A program of the target, as a command that runs here: under its emulator where it has one,
# by absolute paths, so that a test that empties PATH still runs it.
$(OUT)/%.run: $(OUT)/%
	printf '#!/bin/sh\nexec %s "$$@"\n' "$(strip $(EMULATOR) $(abspath $<))" >$@
	chmod +x $@

# A stack smash built exactly as the program is, which the build checks run on every target.
$(OUT)/canary_probe: tests/build/canary_probe.cpp Makefile mk/targets.mk mk/targets.table \
                     $(UNWIND_LD) $(DIETLIBC_BUILT) | $(OUT)
	$(DIET) $(TOOLS)gcc $(PROGRAM_FLAGS) -o $@ $<

$(MINIMAL_LOOP): bench/minimal_loop.cpp | $(BUILD)
	$(DIET) gcc $(PROGRAM_FLAGS) -o $@ $<

$(TEST_OBJ)/%.o: tests/unit/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(TEST_OBJ)/%.o: src/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(UNIT_TESTS): $(UNIT_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^ -lgtest -lgtest_main

$(SANITIZED_BIN): $(SANITIZED_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^

# The target's dietlibc and its wrapper, made again when the pin or a patch changes.
$(BUILD)/dietlibc/%/diet: dietlibc/pin $(wildcard dietlibc/patches/*) scripts/dietlibc \
                          mk/targets.table
	scripts/dietlibc build $(BUILD)/dietlibc $*

$(MAN_BUILT): $(MAN_SOURCE) VERSION | $(BUILD)
	sed 's/^\.Os logrelay$$/.Os logrelay $(VERSION)/' $(MAN_SOURCE) >$@

$(sort $(BUILD) $(OUT)) $(TEST_OBJ):
	mkdir -p $@

# Every cross target: `make cross`, or one of them with `make ARCH=<arch>`. The targets are
# asked after deps-cross, which may install their compilers.
cross: deps-cross
	@$(MAKE) --no-print-directory $(CROSS_STAGES) $(CROSS_ARCHES:%=cross-%)

$(OTHER_ARCHES:%=cross-%): cross-%:
	@$(MAKE) --no-print-directory ARCH=$* all

install: deps-build
	@$(MAKE) -s --no-print-directory $(INSTALLED_BIN) $(MAN_BUILT)
	install -d "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MAN_DIR)"
	install -m 755 $(INSTALLED_BIN) "$(DESTDIR)$(BINDIR)/logrelay"
	install -m 644 $(MAN_BUILT) "$(DESTDIR)$(MAN_DIR)/logrelay.8"

uninstall:
	rm -f "$(DESTDIR)$(BINDIR)/logrelay" "$(DESTDIR)$(MAN_DIR)/logrelay.8"

# What each purpose needs, installed when missing: see scripts/install-deps.
deps-build deps-check deps-lint deps-bench deps-cross deps-package deps-release \
deps-containers deps-reprotest deps-prove: deps-%:
	@$(if $(filter 0,$(INSTALL_DEPS)),:,scripts/install-deps $*)

# The tools first; then the four stages, each as soon as what it tests is built.
check: deps-check
	@$(MAKE) --no-print-directory $(STAGES) \
	         check-unit check-e2e check-e2e-sanitized check-build

check-unit: $(UNIT_TESTS)
	$(UNIT_TESTS)

check-e2e: $(E2E_BIN)
	LOGRELAY=$(E2E_BIN) $(if $(EMULATOR),LOGRELAY_EMULATED=1) $(E2E)

# The sanitizer runtime makes system calls of its own, so the traced cases skip here.
check-e2e-sanitized: $(SANITIZED_BIN)
	LOGRELAY=$(SANITIZED_BIN) LOGRELAY_SANITIZED=1 $(E2E)

check-build:
	$(PYTEST) -q tests/build

# The e2e suite against every cross target, and the build checks for every target; the unit
# tests run on the host only. The build checks, which compute, start first, beside the suites,
# which mostly wait.
check-cross: deps-cross
	@$(MAKE) --no-print-directory $(CROSS_STAGES) \
	         check-build-cross $(CROSS_ARCHES:%=check-cross-%)

$(OTHER_ARCHES:%=check-cross-%): check-cross-%:
	@$(MAKE) --no-print-directory ARCH=$* check-e2e

check-build-cross:
	LOGRELAY_TARGETS="$(HOST_ARCH) $(CROSS_ARCHES)" $(PYTEST) -q tests/build

# The image and the container examples under podman and docker, and the unit under a booted
# systemd: a stage of its own, as its builds fetch packages and it takes minutes. Each engine
# and each root is a class of its own, and the classes run side by side.
check-containers: deps-containers $(STRIPPED_BIN)
	LOGRELAY=$(STRIPPED_BIN) LOGRELAY_CONTAINERS=1 $(PYTEST) -q -n 4 --dist loadscope \
	    tests/e2e/test_containers.py tests/e2e/test_systemd_boot.py

# A program that LOGRELAY names is soaked as it is; otherwise the one for ARCH is built first.
soak: deps-build $(if $(LOGRELAY),,$(E2E_BIN))
	$(if $(and $(EMULATOR),$(if $(LOGRELAY),,1)),LOGRELAY_EMULATED=1 )$(SOAK) \
	    --logrelay "$(SOAK_BIN)" $(SOAK_ARGS)

soak-sanitized: deps-build $(SANITIZED_BIN)
	LOGRELAY_SANITIZED=1 $(SOAK) --logrelay $(SANITIZED_BIN) $(SOAK_ARGS)

lint: deps-lint
	clang-tidy --quiet $(SOURCES) -- -std=gnu++20 -Isrc
	cppcheck --quiet --enable=warning,style,performance,portability --std=c++20 \
	         --error-exitcode=1 --inline-suppr -Isrc src/ bench/
	$(PYTHON) tests/lib/manual.py $(MAN_SOURCE)
	flake8 tests bench release $(PYTHON_SCRIPTS)
	shellcheck -x $(SHELL_SCRIPTS)

bench: deps-bench
	@$(MAKE) -s --no-print-directory $(BIN) $(STRIPPED_BIN) $(MINIMAL_LOOP)
	$(PYTHON) bench/run $(BUILD)

compare: deps-bench
	@$(MAKE) -s --no-print-directory $(BIN)
	$(PYTHON) bench/compare $(BUILD)

demo: deps-build
	@$(MAKE) -s --no-print-directory $(BIN)
	@scripts/demo $(BIN)

# Labelled with the version and the commit (-dirty with changes). Under podman every date in it
# is the last commit's, so that one commit gives one image; as labels and dates do not change
# podman's cache keys, it builds afresh.
image:
	@$(if $(IN_CHECKOUT),:,echo "make image: the commit comes from git, and this is no" \
	    "checkout of logrelay's own" >&2; exit 2)
	$(ENGINE) build -t logrelay --label org.opencontainers.image.version=$(VERSION) \
	    --label org.opencontainers.image.revision=$$(git rev-parse HEAD)$$(git diff --quiet \
	        HEAD || echo -dirty) \
	    $(if $(IMAGE_SOURCE),--label "org.opencontainers.image.source=$$IMAGE_SOURCE") \
	    $(if $(filter podman,$(notdir $(ENGINE))),--no-cache --timestamp $$(git log -1 --format=%ct)) \
	    $(IMAGE_FLAGS) .

clean:
	rm -rf $(BUILD)
	find . -name __pycache__ -type d -prune -exec rm -rf {} +

include release/release.mk
include tests/prove/prove.mk
