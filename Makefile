# The two commands of the README: `make demo` (the main job) and `make test` (every test).
BUILD ?= build/release
BUILD_TYPE ?= RelWithDebInfo
# ON turns every warning in our own code into an error (CI does).
WERROR ?= OFF
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local

.PHONY: deps configure build demo test asan clean bench install windows wine-test

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARN_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

asan: deps
	@CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQARN_SANITIZE=ON \
	  -DQARN_WERROR=$(WERROR) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# qarnbook, its libraries, the manual page and the bash and zsh completions under $(PREFIX).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build

# Every benchmark, each beside plain SQLite and the desktop's contact store (bench/README.md).
bench: build
	@bash scripts/bench.sh $(BUILD)

# ThreadSanitizer over the address book's notification and Unadvise tests.
.PHONY: tsan
tsan: deps
	@CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQARN_TSAN=ON -DQARN_WERROR=$(WERROR) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target wab_tests wab_helper
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  bin/wab_tests --gtest_filter='WabNotify.*'

# The DLLs for 32-bit Windows with mingw-w64 (build/windows/bin/, with the C++ runtime), SQLite
# for Windows made from Debian's source package first; then their tests under Wine.
WINDOWS_BUILD ?= build/windows
windows:
	@bash scripts/windows-deps.sh
	@bash scripts/windows-sqlite.sh $(WINDOWS_BUILD)/sqlite
	@cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake \
	  -DQARN_WINDOWS_SQLITE=$(abspath $(WINDOWS_BUILD))/sqlite >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

wine-test: windows
	@JOBS=$(JOBS) bash scripts/wine-test.sh $(WINDOWS_BUILD) $(CTEST_ARGS)
