# The two commands of the README: `make test` and `make run`.
# Everything else here is a convenience for developers.

JOBS ?= $(shell nproc)
ifeq ($(CI),true)
WERROR := ON
else
WERROR ?= OFF
endif

.PHONY: setup test run build release tsan fuzz bench format clean

setup:
	@scripts/setup

# Set-up, then every test: the sanitizer build, the ThreadSanitizer build of
# the concurrency tests, a short run of each fuzz target and a smoke run of
# the benchmarks.
test: setup
	@WERROR=$(WERROR) JOBS=$(JOBS) scripts/test

# Set-up, release build, start the most complete program the repo has.
run: setup release
	@scripts/run

build:
	cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQERNO_SANITIZE=address -DQERNO_WERROR=$(WERROR)
	cmake --build build/debug -j $(JOBS)

release:
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQERNO_SANITIZE=none -DQERNO_WERROR=$(WERROR) > /dev/null
	@cmake --build build/release -j $(JOBS)

bench: setup release
	build/release/bench/qerno_bench

format:
	find components tools app bench fuzz tests -name '*.cpp' -o -name '*.h' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf build
