# The two entry points of the project. Both install what is missing first.
#   make run   - build the release binary and run vanterd
#   make test  - build the test configuration (ASan + UBSan) and run every test
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test

.PHONY: all deps run build test test-build bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vanterd

run: build
	./$(RELEASE_DIR)/vanterd

test-build: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure --timeout 300

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all

clean:
	rm -rf build
