# The commands people type: make, make demo, make test (and make test-sanitize, make
# test-tsan, make bench, make fuzz, make install).
BUILD ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
# Looked for when CMake is configured, that is after install-deps may have installed it.
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
TUVO = ./$(BUILD)/bin/tuvo
# ccache keys on the paths it is handed: taking the checkout's root as its base makes them
# relative, so a fresh clone in another directory reuses the objects an earlier one built.
export CCACHE_BASEDIR ?= $(CURDIR)
# Builds carry debug information, for which ccache would otherwise also key on the build
# directory itself.
export CCACHE_NOHASHDIR ?= 1
# The large libraries compile through a precompiled header, which ccache caches only when
# told that the header's build time and macros may be ignored.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build demo test test-sanitize test-tsan bench fuzz install clean

all: build

deps:
	@TUVO_DEPS_LOG=$(BUILD)/install-deps.log bash scripts/install-deps

# Line tables only: backtraces and profiles keep their files and lines, and the largest
# file compiles in a sixth less time than with full debug information. DEBUG_INFO=-g gives
# a debugger the locals as well; it takes effect when the tree is configured.
DEBUG_INFO ?= -g1
$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" $(LAUNCHER)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what it runs: the executable and the bundled compiler, no test target.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tuvo tuvo_compiler
	$(TUVO) version
	$(TUVO) asm examples/hello.tusm -o $(BUILD)/hello.tubc
	$(TUVO) dis $(BUILD)/hello.tubc
	$(TUVO) run $(BUILD)/hello.tubc
	$(TUVO) run examples/text_json.tuvo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer, -O1, line
# tables for the reports' backtraces, and libFuzzer's coverage in the libraries so that the
# fuzz targets link against the objects the sanitizer suite was built from. A tree an
# earlier gcc configuration left is configured afresh (CMake keeps a cache's compiler).
$(SAN_BUILD)/build.ninja: CMakeLists.txt | deps
	@TUVO_DEPS_LOG=$(BUILD)/install-deps.log bash scripts/install-deps sanitize
	@if [ -f $(SAN_BUILD)/CMakeCache.txt ] && ! grep -q '^TUVO_FUZZ:BOOL=ON' $(SAN_BUILD)/CMakeCache.txt; then \
	  rm -rf $(SAN_BUILD)/CMakeCache.txt $(SAN_BUILD)/CMakeFiles; fi
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DTUVO_SANITIZE=ON -DTUVO_FUZZ=ON $(LAUNCHER)

test-sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The ThreadSanitizer tree: clang, -O1, line tables; the machine's tests of tasks, futures and
# shared cells run in it, and its `tuvo` runs the shared-cell programs of tests/fixtures/shared
# (which end with an error on purpose: only the tool's own status, 66, fails them); the first
# report stops the run and fails it.
TSAN_TESTS = Tasks.*:WakeWord.*:Futures.*:Async.*:SharedCellTest.*:SharedCopyTest.*:SharedObservationTest.*:ObserveCell*
TSAN_RUN = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66
$(TSAN_BUILD)/build.ninja: CMakeLists.txt | deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DTUVO_TSAN=ON $(LAUNCHER)

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_vm tuvo
	$(TSAN_RUN) $(TSAN_BUILD)/bin/test_vm --gtest_filter='$(TSAN_TESTS)'
	@for f in tests/fixtures/shared/*.tusm; do \
	  $(TSAN_BUILD)/bin/tuvo asm $$f -o $(TSAN_BUILD)/shared-fixture.tubc || exit 1; \
	  $(TSAN_RUN) $(TSAN_BUILD)/bin/tuvo run $(TSAN_BUILD)/shared-fixture.tubc \
	    > /dev/null 2> $(TSAN_BUILD)/shared-fixture.err; \
	  if [ $$? -eq 66 ]; then cat $(TSAN_BUILD)/shared-fixture.err >&2; \
	    echo "test-tsan: ThreadSanitizer report in $$f" >&2; exit 1; fi; \
	done

bench: build
	@TUVO_DEPS_LOG=$(BUILD)/install-deps.log bash scripts/install-deps bench
	bash bench/run

# Every fuzz target for FUZZ_SECONDS seconds each, under ASan and UBSan (docs/fuzzing.md),
# built in the sanitizer tree from the same library objects as its tests.
fuzz: deps $(SAN_BUILD)/build.ninja
	@TUVO_DEPS_LOG=$(BUILD)/install-deps.log bash scripts/install-deps sanitize
	cmake --build $(SAN_BUILD) --target fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run $(SAN_BUILD)

# Installs the executable as $(DESTDIR)$(PREFIX)/bin/tuvo (PREFIX=$$HOME/.local needs no root),
# stripped of its debug information, with the compiler bytecode beside it (where the tool
# finds it when TUVO_COMPILER_TUBC is unset), and the build's standard library, if it has one,
# in share/tuvo/stdlib.
install: build
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 755 -s $(BUILD)/bin/tuvo $(DESTDIR)$(PREFIX)/bin/tuvo
	install -m 644 $(BUILD)/bin/tuvo-compiler.tubc $(DESTDIR)$(PREFIX)/bin/tuvo-compiler.tubc
	if [ -d $(BUILD)/share/tuvo/stdlib ]; then \
	  rm -rf $(DESTDIR)$(PREFIX)/share/tuvo/stdlib && install -d $(DESTDIR)$(PREFIX)/share/tuvo && \
	  cp -R $(BUILD)/share/tuvo/stdlib $(DESTDIR)$(PREFIX)/share/tuvo/stdlib; \
	fi

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) build-fuzz
