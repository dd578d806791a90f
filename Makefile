# The two entry points of the project. Both install what is missing first.
#   make run   - build the release binary and run vanterd
#   make test  - build the test configurations (ASan + UBSan with assertions on,
#                and the release flags), run every test in both, then make fuzz
#   make fuzz  - build the libFuzzer targets (clang 16) and run each for
#                FUZZ_RUNS runs; make fuzz-long runs each for FUZZ_SECONDS
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test
RELEASE_TEST_DIR ?= build/release-test
FUZZ_DIR ?= build/fuzz
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16
FUZZ_RUNS ?= 20000
FUZZ_SECONDS ?= 600

.PHONY: all deps run build test test-configure test-build release-test-configure release-test-build \
  fuzz-configure fuzz-build test-builds test-builds-sanitizer test-builds-release test-builds-fuzz \
  fuzz fuzz-long bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vanterd

run: build
	./$(RELEASE_DIR)/vanterd

# The sanitizer build runs at -O1, as the sanitizers are meant to be used,
# with line tables only (-g1: reports keep their files and lines, and the
# objects are a fraction of the size), and keeps assert() on; the release
# flags get their own run, because some faults (an exception that an inlined
# noexcept path loses, a race the optimiser widens) only show in the binary
# that ships.
test-configure: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
	  -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON

test-build: test-configure
	cmake --build $(TEST_DIR) -j $(JOBS)

release-test-configure: deps
	cmake -S . -B $(RELEASE_TEST_DIR) -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=ON

release-test-build: release-test-configure
	cmake --build $(RELEASE_TEST_DIR) -j $(JOBS)

# The fuzz targets get a build of their own with their own compiler (the
# library instrumented for coverage, with both sanitizers), so that they
# never disturb the two test configurations. Every source of the library is
# compiled: one that clang cannot build fails the build.
fuzz-configure: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DORVANE_FUZZ=ON

fuzz-build: fuzz-configure
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# make test builds the three configurations side by side from one pool of
# $(JOBS) jobs (the generated makefiles share make's job server): built one
# after another, each build's serial steps (archiving the library, linking,
# the last slow files) left most cores idle for minutes.
test: test-configure release-test-configure fuzz-configure
	$(MAKE) -j$(JOBS) test-builds
	ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure --timeout 300
	ctest --test-dir $(RELEASE_TEST_DIR) -j $(JOBS) --output-on-failure --timeout 300
	bash fuzz/run $(FUZZ_DIR) runs $(FUZZ_RUNS)

test-builds: test-builds-sanitizer test-builds-release test-builds-fuzz

test-builds-sanitizer:
	+$(MAKE) -C $(TEST_DIR)

test-builds-release:
	+$(MAKE) -C $(RELEASE_TEST_DIR)

test-builds-fuzz:
	+$(MAKE) -C $(FUZZ_DIR) fuzz_targets

fuzz: fuzz-build
	bash fuzz/run $(FUZZ_DIR) runs $(FUZZ_RUNS)

fuzz-long: fuzz-build
	bash fuzz/run $(FUZZ_DIR) seconds $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all

clean:
	rm -rf build
