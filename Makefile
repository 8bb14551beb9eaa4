SHELL := /bin/bash
# make test   installs what is missing, configures, builds and runs every test.
# make asan   the core tests under AddressSanitizer + UndefinedBehaviorSanitizer.
# make fuzz   each fuzz target for FUZZ_SECONDS (clang, libFuzzer).
# make install PREFIX=…  installs the built program (DESTDIR is honoured).
# make package           the Debian package, in $(BUILD)/package (scripts/check-package checks it).
# make run     builds and starts Kadorina; with no display, shows it in a private X session.
# make format / check-format

BUILD        ?= build
BUILD_ASAN   ?= build-asan
BUILD_FUZZ   ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS         ?= $(shell nproc)
# CI builds with warnings as errors.
WERROR       := $(if $(CI),ON,OFF)
CMAKE_FLAGS  ?=
PREFIX       ?= /usr/local

SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h' 2>/dev/null)

.PHONY: all deps configure build test asan fuzz format check-format clean install package run

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKADORINA_WERROR=$(WERROR) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	@cd $(BUILD) && cpack -G DEB

asan: deps
	@cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKADORINA_SANITIZE=ON \
		-DKADORINA_CORE_ONLY=ON -DKADORINA_WERROR=$(WERROR) > /dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)
	@cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) -L core

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKADORINA_FUZZ=ON -DKADORINA_CORE_ONLY=ON > /dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	@set -e; for f in $(BUILD_FUZZ)/fuzz/fuzz_*; do \
		name=$$(basename $$f); corpus=$(BUILD_FUZZ)/corpus/$$name; mkdir -p $$corpus; \
		echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
		if ! $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
			$$corpus fuzz/seeds/$$name > $(BUILD_FUZZ)/$$name.log 2>&1; then \
			tail -n 60 $(BUILD_FUZZ)/$$name.log; exit 1; fi; \
		grep -E '^Done [0-9]+ runs' $(BUILD_FUZZ)/$$name.log; \
	done

run: configure
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/run

format: deps
	@clang-format -i $(SOURCES)

check-format: deps
	@clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ)
