# The two set-up commands of the README: `make run` (the release build) and
# `make test` (the sanitizer build and every suite).
PRESET ?= dev
BUILD  ?= build
JOBS   ?= $(shell nproc)
# CI asks for warnings as errors in whatever it configures. The test build's preset
# has them everywhere, so CI's fresh clone compiles with a developer's flags and
# takes its objects from the compiler cache.
CMAKE_EXTRA := $(if $(CI),-DTOLVAR_WERROR=ON,)

.PHONY: all deps frontend configure build run test test-unit bench clean

all: build

deps:
	@scripts/install-deps

frontend: deps
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset $(PRESET) $(CMAKE_EXTRA) >/dev/null; fi

build: frontend configure
	@cmake --build $(BUILD) -j $(JOBS)

# A user runs the program, not the sanitizer build that the tests use.
run: frontend
	@if [ ! -f build-release/build.ninja ]; then cmake --preset release $(CMAKE_EXTRA) >/dev/null; fi
	@cmake --build build-release -j $(JOBS) --target tolvar
	build-release/tolvar

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

# The front end first: the memory benchmark measures the real page.
bench: frontend
	@if [ ! -f build-release/build.ninja ]; then cmake --preset release >/dev/null; fi
	@cmake --build build-release -j $(JOBS)
	@bench/run-all build-release

clean:
	rm -rf build build-release build-tsan frontend/dist
