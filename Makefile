# Set-up and build entry points. Three of them are all a new machine needs:
#   make install  install what the program needs, build it, install bin/tervak-mcp
#   make serve    the same build, then run `tervak-mcp serve`
#   make check    install what the tests need, build everything, run the whole suite
#
# Each build tree has one purpose and its own folder:
#   $(RELEASE_BUILD)  the program alone, Release, without tests (install, serve)
#   $(BUILD)          the program, the tests and the benchmarks (check, test, bench)
#   $(FUZZ_BUILD)     the same with clang, sanitizers and fuzzing (sanitize, fuzz)
#   $(TSAN_BUILD)     the tests of the threaded packages under ThreadSanitizer (race)
#   $(WINDOWS_BUILD)  tervak-mcp.exe, cross-built for Windows, Release (windows)
SHELL := /bin/bash
BUILD ?= build
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
WINDOWS_BUILD ?= build-windows
PREFIX ?= $(HOME)/.local
DESTDIR ?=
# The whole fuzz run's time, shared evenly by the fuzz targets, each getting
# at least FUZZ_MIN_SECONDS: a new target adds no time to CI.
FUZZ_SECONDS ?= 150
FUZZ_MIN_SECONDS ?= 5
JOBS ?= $(shell nproc)

# Debian packages, by what needs them.
PROGRAM_PACKAGES := cmake ninja-build g++ libssl-dev libcurl4-openssl-dev libarchive-dev \
  libboost-json1.81-dev zlib1g-dev
TEST_PACKAGES := libgtest-dev libgmock-dev
BENCH_PACKAGES := libbenchmark-dev
CLANG_PACKAGES := clang libclang-rt-14-dev
LINT_PACKAGES := clang-format clang-tidy git
# The Windows build: the mingw-w64 cross compiler (posix threads), its
# zlib, Boost.JSON's headers, and Wine to run the build's own generator.
WINDOWS_PACKAGES := cmake ninja-build g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  libboost-json1.81-dev wine wine64

# $(call apt_install,<packages>): installs those of the packages that are
# missing (through sudo when not run as root).
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)
define apt_install
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

.PHONY: deps test-deps bench-deps clang-deps lint-deps release install serve build check test \
  e2e-deps format format-check tidy sanitize race fuzz bench ci clean windows-deps windows windows-smoke

deps:
	$(call apt_install,$(PROGRAM_PACKAGES))

test-deps: deps
	$(call apt_install,$(TEST_PACKAGES))

bench-deps: deps
	$(call apt_install,$(BENCH_PACKAGES))

clang-deps: deps
	$(call apt_install,$(CLANG_PACKAGES))

lint-deps:
	$(call apt_install,$(LINT_PACKAGES))

# Every C++ source as .clang-format says (the embedded asset tree is data).
# format rewrites them; format-check fails on the first file that differs.
FORMAT_FILES = git ls-files -z '*.cc' '*.h' ':!:src/assets/tree/*'
format: lint-deps
	$(FORMAT_FILES) | xargs -0 clang-format -i

format-check: lint-deps
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror

# .clang-tidy's checks over the program's sources, every finding an error,
# on the compile commands of $(BUILD) (clang does not know some of GCC's
# warning options, which the extra argument lets pass).
tidy: lint-deps $(BUILD)/build.ninja
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option \
	  '^$(CURDIR)/src/.*\.cc$$'

# The program alone.
$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTERVAK_TESTS=OFF -DTERVAK_BENCH=OFF

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target tervak-mcp

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

serve: release
	./$(RELEASE_BUILD)/src/cmd/tervak-mcp serve

# Everything, tests and benchmarks included. DEBUG_INFO=no builds the same
# code without debug information, a third faster; CI takes it, since nobody
# steps through its binaries.
DEBUG_INFO ?= yes
ifeq ($(DEBUG_INFO),no)
  BUILD_FLAGS := "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
endif

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(BUILD_FLAGS)

build: test-deps bench-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# End-to-end tests drive the built binary with the official MCP clients,
# installed from the committed lock file with Node.js and npm (the machine
# may ship its own).
e2e-deps:
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm; \
	fi
	@if [ -f tests/e2e/package-lock.json ]; then \
	  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); \
	fi

test:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check: build e2e-deps test

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# The sanitizer suite and the fuzz targets share one clang tree, built with
# AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing coverage, so that
# CI compiles the code twice rather than three times. The suite runs on the
# program's own allocators, the JSON values' slabs included (they poison
# what they free), so that it is also the sanitizer run of the allocator
# the program ships with.
# Line tables are all that the sanitizers' reports need.
$(FUZZ_BUILD)/build.ninja:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" -DTERVAK_FUZZ=ON

sanitize: test-deps clang-deps e2e-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the tests of the packages whose code runs on several
# threads of one call; only those tests (and the libraries they link) are
# built. TSAN_OPTIONS: the library's stress tests fork a writer from the
# test process, which has threads by then, and that writer starts its lock
# refresher; glibc supports threads started in such a child, which the
# sanitizer refuses unless told. clang 14's ThreadSanitizer cannot place its
# shadow memory on kernels that randomize addresses with more than 28 bits,
# so the tests run without address randomization where the machine allows.
RACE_PACKAGES := base mcp server bridge projectlibrary
empty :=
space := $(empty) $(empty)
$(TSAN_BUILD)/build.ninja:
	CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" -DTERVAK_THREAD_SANITIZE=ON

race: test-deps clang-deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(RACE_PACKAGES))
	@norandom=; if setarch "$$(uname -m)" -R true 2>/dev/null; then norandom="setarch $$(uname -m) -R"; fi; \
	cd $(TSAN_BUILD) && TSAN_OPTIONS=die_after_fork=0 $$norandom \
	  ctest --output-on-failure -j $(JOBS) -L '^($(subst $(space),|,$(RACE_PACKAGES)))$$'

fuzz: test-deps clang-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@set -eo pipefail; targets=($(FUZZ_BUILD)/fuzz/*_fuzz); \
	each=$$(( $(FUZZ_SECONDS) / $${#targets[@]} )); \
	if [ $$each -lt $(FUZZ_MIN_SECONDS) ]; then each=$(FUZZ_MIN_SECONDS); fi; \
	for f in "$${targets[@]}"; do \
	  echo "fuzzing $$f for $${each}s"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$(basename $$f); \
	  $$f -max_total_time=$$each -max_len=65536 -rss_limit_mb=4096 -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$(basename $$f) fuzz/corpus/$$(basename $$f) 2>&1 | tail -n 12; \
	done

# tervak-mcp.exe for 64-bit Windows, cross-compiled with mingw-w64 and
# linked statically, so that it imports only DLLs that Windows ships. The
# build runs its tools/list generator under Wine, in a Wine prefix inside
# the build tree.
windows-deps:
	$(call apt_install,$(WINDOWS_PACKAGES))

$(WINDOWS_BUILD)/build.ninja:
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DTERVAK_TESTS=OFF -DTERVAK_BENCH=OFF

windows: windows-deps $(WINDOWS_BUILD)/build.ninja
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tervak-mcp
	@echo "built $(WINDOWS_BUILD)/src/cmd/tervak-mcp.exe"

# tervak-mcp.exe under Wine beside the Linux program of $(BUILD): the same
# version and the same tools/list, each line ending in a bare line feed.
windows-smoke: windows
	cmake --build $(BUILD) -j $(JOBS) --target tervak-mcp
	tests/windows/smoke.sh $(WINDOWS_BUILD)/src/cmd/tervak-mcp.exe $(BUILD)/src/cmd/tervak-mcp

ci: check sanitize race fuzz

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(WINDOWS_BUILD)
