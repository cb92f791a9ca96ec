# make run   installs what is missing, builds, starts build/zentrel
# make test  the same set-up, then builds and runs every test through CTest
# make install [PREFIX=/usr/local] [DESTDIR=]  builds, then installs the programs and man pages
# make fuzz  libFuzzer targets under ASan and UBSan, FUZZ_SECONDS (60) each; fails on a finding
# make fuzz-regress  the same targets once over each committed seed in fuzz/corpus/ (seconds; CI)
# make bench the Google Benchmark suite, the loss-free ceiling search against a bare receiver
#            (ZENTREL_BENCH_QUICK=1: the short search), then the flood benchmark
#            [FLOOD_ARGS="--buffer-limit 256M"] (recorder arguments for its runs)
#
# The configure lines are the presets of CMakePresets.json (cmake --list-presets).
# BUILD other than build/ is configured with the plain cmake line, so a tree configured
# otherwise (BUILD=build-asan) keeps its settings; CMAKE_FLAGS and PREFIX apply to both.

BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The installed zentrel knows its bin folder, so the prefix is set when configuring.
PREFIX  ?= /usr/local

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_datagram fuzz_dumpreader fuzz_settings fuzz_pcap fuzz_oscdecode fuzz_commandline fuzz_toolcli fuzz_streamframer

# $(call generator,DIR): Ninja for a tree not configured yet, when it is installed (install-deps.sh
# installs it); a configured tree keeps the generator it has.
NINJA := $(shell command -v ninja 2>/dev/null)
generator = $(if $(NINJA),$(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja))

# $(call configure_build,PRESET,FLAGS): the preset for build/, else the plain line with FLAGS.
configure_build = $(if $(filter build,$(BUILD)),cmake --preset $(1),cmake -S . -B $(BUILD) $(2)) \
	$(call generator,$(BUILD)) $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all run test deps test-deps build configure install bench sanitize fuzz fuzz-build fuzz-regress clean

all: build

deps:
	@sh scripts/install-deps.sh

test-deps:
	@sh scripts/install-deps.sh --test

# Configuring again is cheap and picks up packages installed since the last run.
configure:
	$(call configure_build,release)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./zentrel

test: test-deps
	$(call configure_build,test,-DZENTREL_REQUIRE_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The load runs bind the default grid: they take the machine-wide test lock when flock exists.
BENCH_LOCK := $(shell command -v flock >/dev/null 2>&1 && echo flock /tmp/zentrel-ctest.lock)

# The test preset leaves the benchmarks out: this one puts them back into the same tree.
bench: deps
	$(call configure_build,bench,-DZENTREL_BENCH=ON)
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/zentrel_bench
	$(BENCH_LOCK) $(BUILD)/zentrel-capture-bench --recorder $(BUILD)/zentrel
	$(BENCH_LOCK) $(BUILD)/zentrel-flood-bench --recorder $(BUILD)/zentrel $(if $(FLOOD_ARGS),-- $(FLOOD_ARGS))

# AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer, builds of the tests.
sanitize: test-deps
	cmake --preset asan $(call generator,build-asan)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake --preset tsan $(call generator,build-tsan)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz-build:
	@sh scripts/install-deps.sh --fuzz
	cmake --preset fuzz $(call generator,build-fuzz)
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	sh fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Each committed seed once: a committed crashing input fails here.
fuzz-regress: fuzz-build
	sh fuzz/run.sh build-fuzz regress $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
