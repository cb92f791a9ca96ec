# make run   installs what is missing, builds, starts build/zentrel
# make test  the same set-up, then builds and runs every test through CTest
# make bench the Google Benchmark suite, then the load benchmark against a bare receiver

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all run test deps test-deps build configure bench sanitize clean

all: build

deps:
	@sh scripts/install-deps.sh

test-deps:
	@sh scripts/install-deps.sh --test

# Configuring again is cheap and picks up packages installed since the last run.
configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./zentrel

test: test-deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DZENTREL_REQUIRE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The load runs bind the default grid: they take the machine-wide test lock when flock exists.
BENCH_LOCK := $(shell command -v flock >/dev/null 2>&1 && echo flock /tmp/zentrel-ctest.lock)

bench: build
	$(BUILD)/bench/zentrel_bench
	$(BENCH_LOCK) $(BUILD)/zentrel-capture-bench --recorder $(BUILD)/zentrel --runs 2

# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer, builds of the tests.
sanitize: test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZENTREL_SANITIZE=address,undefined -DZENTREL_BENCH=OFF -DZENTREL_REQUIRE_TESTS=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DZENTREL_SANITIZE=thread -DZENTREL_BENCH=OFF -DZENTREL_REQUIRE_TESTS=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) build-asan build-tsan
