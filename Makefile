# The two commands of the README, and a few helpers.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-asan demo demo-bringup bench clean format

all: build

deps:
	@scripts/install-deps

# One build at a time in a build folder: a second `make` waits for the first, so that nothing it
# runs loads a plug-in or a program that the first is still linking. A recipe line that builds
# starts with $(call lock,FOLDER), which makes the folder (so that the lock also orders its first
# configure) and holds an exclusive lock on its .lock file to the end of that line: across the
# configure and the build, not across what runs afterwards.
lock = mkdir -p $(1) && exec 9>>$(1)/.lock && \
  { flock -n 9 || { echo "make: waiting for the other build in $(1) to end"; flock 9; }; }
# $(call configure_in,FOLDER,FLAGS): configures the folder when it has no build.ninja yet.
configure_in = { [ -f $(1)/build.ninja ] || { scripts/install-deps && \
  echo "cmake -S . -B $(1) -G Ninja $(2)" && cmake -S . -B $(1) -G Ninja $(2); }; }
# $(call build_in,FOLDER,FLAGS,BUILD ARGUMENTS): configures when needed, then builds.
build_in = $(call lock,$(1)) && $(call configure_in,$(1),$(2)) && \
  echo "cmake --build $(1) $(3)" && cmake --build $(1) $(3)

configure:
	@$(call lock,$(BUILD)) && $(call configure_in,$(BUILD),$(CMAKE_FLAGS))

build:
	@$(call build_in,$(BUILD),$(CMAKE_FLAGS),-j $(JOBS))

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite under address and undefined-behaviour sanitizers, in a build folder of its own.
# Any report fails the test that caused it: UBSan is told to halt (by default it prints and
# goes on). Leaks are checked when a whole process exits; a forked worker ends with _exit(),
# which skips the check, so the parent's objects it still holds are never reported.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-asan:
	@$(call build_in,$(ASAN_BUILD),-DASAN=ON -DKORVO_BUILD_BENCH=OFF $(CMAKE_FLAGS),-j $(JOBS))
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# The demos build only what they run (the CMake target demo-programs), not the tests and
# benchmarks; they run once their build has ended and its lock is released, side by side.
demo:
	@$(call build_in,$(BUILD),$(CMAKE_FLAGS),-j $(JOBS) --target demo-programs)
	@scripts/demo $(BUILD)

demo-bringup:
	@$(call build_in,$(BUILD),$(CMAKE_FLAGS),-j $(JOBS) --target demo-programs)
	@scripts/demo-bringup $(BUILD)

bench: build
	@scripts/bench $(BUILD)

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
