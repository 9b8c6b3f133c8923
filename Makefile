# Set-up and build entry points. Two of them are all a new machine needs:
#   make serve   install what is missing, build, run `tervak-mcp serve`
#   make check   install what is missing, build, run the whole test suite
SHELL := /bin/bash
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
# The whole fuzz run's time, shared evenly by the fuzz targets, each getting
# at least FUZZ_MIN_SECONDS: a new target adds no time to CI.
FUZZ_SECONDS ?= 150
FUZZ_MIN_SECONDS ?= 5
JOBS ?= $(shell nproc)

APT_PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev pkg-config \
  libssl-dev libcurl4-openssl-dev libarchive-dev libre2-dev libfmt-dev \
  libboost-json1.81-dev libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps build serve check test e2e-deps sanitize fuzz bench ci clean

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@# Node.js and npm drive the end-to-end tests; the machine may ship its own.
	@if ! command -v node >/dev/null || ! command -v npm >/dev/null; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm; \
	fi

# DEBUG_INFO=no builds the same code without debug information, a third
# faster; CI takes it, since nobody steps through its binaries.
DEBUG_INFO ?= yes
ifeq ($(DEBUG_INFO),no)
  BUILD_FLAGS := "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
endif

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(BUILD_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

serve: build
	./$(BUILD)/src/cmd/tervak-mcp serve

# End-to-end tests drive the built binary with the official MCP clients,
# installed from the committed lock file.
e2e-deps:
	@if [ -f tests/e2e/package-lock.json ]; then \
	  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); \
	fi

test:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check: build e2e-deps test

# The sanitizer suite and the fuzz targets share one clang tree, built with
# AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing coverage, so that
# CI compiles the code twice rather than three times.
# Line tables are all that the sanitizers' reports need.
$(FUZZ_BUILD)/build.ninja:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" -DTERVAK_FUZZ=ON

sanitize: deps e2e-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

fuzz: deps $(FUZZ_BUILD)/build.ninja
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

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

ci: check sanitize fuzz

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
