# make run   installs what is missing, builds, starts build/zentrel
# make test  the same set-up, then builds and runs every test through CTest
# make install [PREFIX=/usr/local] [DESTDIR=]  builds, then installs the programs and man pages
# make fuzz  libFuzzer targets under ASan and UBSan, FUZZ_SECONDS (60) each; fails on a finding
# make bench the Google Benchmark suite, the load benchmark against a bare receiver, then the flood
#            benchmark [FLOOD_ARGS="--buffer-limit 256M"] (recorder arguments for its runs)

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The installed zentrel knows its bin folder, so the prefix is set when configuring.
PREFIX  ?= /usr/local

FUZZ_SECONDS ?= 60

.PHONY: all run test deps test-deps build configure install bench sanitize fuzz clean

all: build

deps:
	@sh scripts/install-deps.sh

test-deps:
	@sh scripts/install-deps.sh --test

# Configuring again is cheap and picks up packages installed since the last run.
configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./zentrel

test: test-deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DZENTREL_REQUIRE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The load runs bind the default grid: they take the machine-wide test lock when flock exists.
BENCH_LOCK := $(shell command -v flock >/dev/null 2>&1 && echo flock /tmp/zentrel-ctest.lock)

bench: build
	$(BUILD)/bench/zentrel_bench
	$(BENCH_LOCK) $(BUILD)/zentrel-capture-bench --recorder $(BUILD)/zentrel --runs 2
	$(BENCH_LOCK) $(BUILD)/zentrel-flood-bench --recorder $(BUILD)/zentrel $(if $(FLOOD_ARGS),-- $(FLOOD_ARGS))

# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer, builds of the tests.
sanitize: test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZENTREL_SANITIZE=address,undefined -DZENTREL_BENCH=OFF -DZENTREL_REQUIRE_TESTS=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DZENTREL_SANITIZE=thread -DZENTREL_BENCH=OFF -DZENTREL_REQUIRE_TESTS=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz:
	@sh scripts/install-deps.sh --fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZENTREL_SANITIZE=address,undefined -DZENTREL_FUZZ=ON -DZENTREL_TESTS=OFF -DZENTREL_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_datagram fuzz_dumpreader fuzz_settings
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
