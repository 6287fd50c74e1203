# The two commands of the README, and a few helpers.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-asan demo demo-bringup bench clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	@scripts/install-deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite under address and undefined-behaviour sanitizers, in a build folder of its own.
# Any report fails the test that caused it: UBSan is told to halt (by default it prints and
# goes on). Leaks are checked when a whole process exits; a forked worker ends with _exit(),
# which skips the check, so the parent's objects it still holds are never reported.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(ASAN_BUILD)/build.ninja:
	@scripts/install-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DASAN=ON -DKORVO_BUILD_BENCH=OFF $(CMAKE_FLAGS)

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

demo-bringup: build
	@scripts/demo-bringup $(BUILD)

bench: build
	@scripts/bench $(BUILD)

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
