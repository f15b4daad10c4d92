# logrelay: a static log relay on dietlibc.

PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR   = $(PREFIX)/bin

BUILD   = build
BIN     = $(BUILD)/logrelay
SOURCES = src/main.cpp src/relay.cpp src/retry_io.cpp
HEADERS = src/relay.h src/retry_io.h

# The program: C++ without its runtime, on dietlibc, static, sections collected.
DIET     ?= diet
CXXFLAGS ?= -Os
CXXFLAGS += -std=gnu++20 -Wall -Wextra -Wshadow -fno-exceptions -fno-rtti \
            -fno-asynchronous-unwind-tables -fno-unwind-tables \
            -ffunction-sections -fdata-sections
LDFLAGS  += -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,--build-id=none

# The in-process tests: glibc, GoogleTest, AddressSanitizer and UndefinedBehaviorSanitizer.
TEST_CXX      ?= g++
SANITIZE       = -fsanitize=address,undefined -fno-sanitize-recover=all
TEST_CXXFLAGS  = -std=gnu++20 -g -O1 -Wall -Wextra -Isrc $(SANITIZE) -pthread
UNIT_TESTS     = $(BUILD)/unit_tests
UNIT_SOURCES   = tests/unit/retry_io_test.cpp tests/unit/relay_loop_test.cpp \
                 src/relay.cpp src/retry_io.cpp
# The whole program on glibc with the same sanitizers, for the end-to-end suite.
SANITIZED_BIN  = $(BUILD)/logrelay-sanitized

# The benchmark's yardstick, built as the program is; and the program as installed.
MINIMAL_LOOP = $(BUILD)/minimal_loop
STRIPPED     = $(BUILD)/logrelay.stripped

MANDIR = $(PREFIX)/share/man/man8
MANPAGE = doc/logrelay.8

PYTHON ?= python3

E2E = $(PYTHON) -m unittest discover -s tests/e2e -t tests/e2e

.PHONY: all check lint demo bench install uninstall clean deps

all: $(BIN)

$(BIN): $(SOURCES) $(HEADERS) | $(BUILD)
	$(DIET) gcc $(CXXFLAGS) $(LDFLAGS) -o $@ $(SOURCES)

$(UNIT_TESTS): $(UNIT_SOURCES) $(HEADERS) | $(BUILD)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $(UNIT_SOURCES) -lgtest -lgtest_main

$(MINIMAL_LOOP): bench/minimal_loop.cpp | $(BUILD)
	$(DIET) gcc $(CXXFLAGS) $(LDFLAGS) -o $@ $<

$(STRIPPED): $(BIN)
	strip -o $@ $<

$(SANITIZED_BIN): $(SOURCES) $(HEADERS) | $(BUILD)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $(SOURCES)

$(BUILD):
	mkdir -p $@

deps:
	@scripts/install-deps

# Each step is its own make call so that the tools are in place before anything is built.
check: deps
	@$(MAKE) -s --no-print-directory $(BIN) $(UNIT_TESTS) $(SANITIZED_BIN)
	$(UNIT_TESTS)
	LOGRELAY=$(BIN) $(E2E)
	LOGRELAY=$(SANITIZED_BIN) LOGRELAY_SANITIZED=1 $(E2E)
	$(PYTHON) -m unittest discover -s tests/build

lint: deps
	clang-tidy --quiet $(SOURCES) -- -std=gnu++20 -Isrc
	cppcheck --quiet --enable=warning,style,performance,portability --std=c++20 \
	         --error-exitcode=1 --inline-suppr -Isrc src/ bench/
	mandoc -Tlint -W warning $(MANPAGE)

bench: deps
	@$(MAKE) -s --no-print-directory $(BIN) $(STRIPPED) $(MINIMAL_LOOP)
	$(PYTHON) bench/run $(BUILD)

demo: deps
	@$(MAKE) -s --no-print-directory $(BIN)
	@scripts/demo $(BIN)

install: $(STRIPPED)
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)
	install -m 755 $(STRIPPED) $(DESTDIR)$(BINDIR)/logrelay
	install -m 644 $(MANPAGE) $(DESTDIR)$(MANDIR)/logrelay.8

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/logrelay $(DESTDIR)$(MANDIR)/logrelay.8

clean:
	rm -rf $(BUILD)
