# Convenience targets over CMake; everything builds out of tree.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests at once: three a core, at most 16. Most of a test's time is spent
# waiting (for a line's bytes, a lease, a browser), not computing.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 3 )); [ $$n -gt 16 ] && n=16; echo $$n)
# Under qemu-arm a test computes as much as it waits: two a core, at most 16.
# The native programs of those tests run at nice 10, behind the emulated
# ones (cmake/qemu-arm.sh).
ARM_TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); [ $$n -gt 16 ] && n=16; echo $$n)
CMAKE_FLAGS ?=
# Developer builds turn warnings into errors; a plain cmake does not.
DEV_FLAGS = -DDORVA_WERROR=ON $(CMAKE_FLAGS)

.PHONY: all build-types fuzz-service serve bench-service bench-pictures build node-modules bench-console bench-video screenshots check check-types check-arm check-sanitize check-valgrind bench bench-onvif bench-mqtt fuzz lint cross-tools package package-arm demo clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(DEV_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The npm packages of the service's end-to-end tests, as package-lock.json
# pins them.
NODE_MODULES = tests/service/node_modules/.package-lock.json
$(NODE_MODULES): tests/service/package-lock.json
	@if command -v npm >/dev/null; then npm ci --prefix tests/service --no-audit --no-fund; \
	else echo "npm not found: the service's end-to-end tests cannot run (apt-get install nodejs npm)"; fi
node-modules: $(NODE_MODULES)

# Installs what the suite needs when run as root (tools/deps says what).
check:
	@tools/deps check
	@$(MAKE) --no-print-directory build node-modules
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)

# Release and Debug, each in its own tree, built warning-free (CI builds
# both); check-types runs the suite in each too.
TYPE_BUILDS = build-release:Release build-debug:Debug
build-types:
	for pair in $(TYPE_BUILDS); do dir=$${pair%%:*}; type=$${pair#*:}; \
	  test -f $$dir/CMakeCache.txt || cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=$$type $(DEV_FLAGS) || exit 1; \
	  cmake --build $$dir -j $(JOBS) || exit 1; \
	done

check-types: build-types node-modules
	for pair in $(TYPE_BUILDS); do dir=$${pair%%:*}; \
	  (cd $$dir && ctest --output-on-failure --no-tests=error -j $(TEST_JOBS)) || exit 1; \
	done

# The target: armhf, the whole suite under qemu-arm.
ARM_BUILD ?= build-arm
cross-tools:
	@command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null || \
	  { echo "armhf needs the cross tools: apt-get install g++-arm-linux-gnueabihf qemu-user"; exit 1; }

$(ARM_BUILD)/CMakeCache.txt: | cross-tools
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake $(DEV_FLAGS)

check-arm: cross-tools node-modules $(ARM_BUILD)/CMakeCache.txt
	cmake --build $(ARM_BUILD) -j $(JOBS)
	cd $(ARM_BUILD) && nice -n 10 ctest --output-on-failure --no-tests=error -j $(ARM_TEST_JOBS)

# The whole suite with AddressSanitizer and UndefinedBehaviorSanitizer; the
# ABI checks are left out, the instrumented library needs the runtimes.
SAN_BUILD ?= build-sanitize
check-sanitize: node-modules
	test -f $(SAN_BUILD)/CMakeCache.txt || cmake -S . -B $(SAN_BUILD) \
	  -DDORVA_SANITIZE=address,undefined -DDORVA_ABI_TESTS=OFF $(DEV_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(TEST_JOBS) -LE package

# Memcheck over the module's suite; the module allocates nothing.
check-valgrind: build
	tests/check_valgrind.sh $(BUILD)

# The web console: release of a held button to the stop frame on the line,
# p50 and p99 over 100 presses in chromium.
bench-console: build node-modules
	PTZD=$(BUILD)/ptzd DORVA_MODULE=$(BUILD)/libdorva.so node tests/service/web/bench-console.mjs 100

# Live video: press to motion and release to standstill on screen, the
# cost per viewer, and the Stop with 16 viewers against none.
bench-video: build node-modules
	PTZD=$(BUILD)/ptzd DORVA_MODULE=$(BUILD)/libdorva.so node tests/service/video/bench-video.mjs 50

# The console's screenshots in docs/, as the browser tests take them.
screenshots: build node-modules
	cd $(BUILD) && PTZD_SCREENSHOTS=$(CURDIR)/docs ctest -R "browser\.(console|failures|video)" --output-on-failure

# Cost of a call against its bare writes, and instructions per call.
# The ONVIF bridge: ContinuousMove to its frame, Timeout to the stop frame.
bench-onvif: build node-modules
	PTZD=$(BUILD)/ptzd DORVA_MODULE=$(BUILD)/libdorva.so node tests/service/onvif/bench-onvif.mjs 2000 200

bench-mqtt: build node-modules
	PTZD=$(BUILD)/ptzd DORVA_MODULE=$(BUILD)/libdorva.so node tests/service/mqtt/bench-mqtt.mjs 500 1000

bench: build
	$(BUILD)/tests/bench --benchmark_min_time=0.5
	tests/count_instructions.sh $(BUILD)

# libFuzzer over the exports for FUZZ_SECONDS, from the committed seeds.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# libFuzzer over ptzd's REST command parser and its ONVIF SOAP handler, each
# for FUZZ_SECONDS, from their committed seeds; side by side, as each is
# one process on one core.
fuzz-service:
	test -f $(FUZZ_BUILD)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  -DDORVA_FUZZ=ON -DBUILD_TESTING=OFF $(DEV_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_commands fuzz_soap
	mkdir -p $(FUZZ_BUILD)/corpus-commands $(FUZZ_BUILD)/corpus-soap
	$(FUZZ_BUILD)/tests/fuzz/fuzz_commands -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus-commands tests/fuzz/commands & commands=$$!; \
	$(FUZZ_BUILD)/tests/fuzz/fuzz_soap -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus-soap tests/fuzz/onvif_corpus; soap=$$?; \
	wait $$commands && test $$soap -eq 0

fuzz:
	test -f $(FUZZ_BUILD)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  -DDORVA_FUZZ=ON -DBUILD_TESTING=OFF $(DEV_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_exports
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/tests/fuzz/fuzz_exports -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus tests/fuzz/corpus

# Static analysis of the module, ptzctl and the core of ptzd; any finding fails.
lint: $(BUILD)/CMakeCache.txt
	printf '%s\n' $(wildcard src/*/*.cpp host/*.cpp tools/ptzctl/*.cpp service/core/*.cpp service/*.cpp \
	  service/http/*.cpp service/rest/*.cpp service/onvif/*.cpp service/snapshot/*.cpp service/mqtt/*.cpp \
	  service/video/*.cpp service/video/child/*.cpp) | \
	  xargs -P $(JOBS) -n 4 clang-tidy --quiet --extra-arg=-Wno-unknown-warning-option -p $(BUILD)
	cppcheck -j $(JOBS) --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
	  --inline-suppr -I include -I src -I host src host tools
	cppcheck -j $(JOBS) --quiet --error-exitcode=1 --std=c++20 --enable=warning,performance,portability \
	  --inline-suppr -I include -I host -I service service/core service/main.cpp service/faces.cpp service/preflight.cpp service/http service/rest service/onvif service/snapshot service/mqtt service/video

# Debian packages for this machine in build/, for armhf in build-arm/;
# lintian must find no error and no warning.
package: build
	cd $(BUILD) && rm -f *.deb && cpack -G DEB
	lintian --display-info --fail-on error,warning $(BUILD)/*.deb
	@ls -l $(BUILD)/*.deb

package-arm: cross-tools $(ARM_BUILD)/CMakeCache.txt
	cmake --build $(ARM_BUILD) -j $(JOBS)
	cd $(ARM_BUILD) && rm -f *.deb && cpack -G DEB
	lintian --display-info --fail-on error,warning $(ARM_BUILD)/*.deb
	@ls -l $(ARM_BUILD)/*.deb

# A tour of every kind of frame, against ptzctl's virtual camera.
demo: $(BUILD)/CMakeCache.txt
	MAKEFLAGS=--no-print-directory cmake --build $(BUILD) -j $(JOBS) --target ptzctl
	@echo "== the module, and the line it asks for"
	$(BUILD)/ptzctl info
	@echo "== movement at two speeds, then stop"
	$(BUILD)/ptzctl speed 45 up down left right up-left up-right down-left down-right \
	  speed 100 up stop
	@echo "== lens pairs, and a zoom that stops by itself after half a second"
	$(BUILD)/ptzctl zoom-in zoom-out focus-near focus-far iris-open iris-close lens-stop
	$(BUILD)/ptzctl --stop-after 500 zoom-in
	@echo "== presets (a store is two frames), menu mode and its keys, auto scan"
	$(BUILD)/ptzctl --address 7 preset-set 3 preset-set 40 preset-go 3 \
	  menu on down-left down-right menu off autoscan

# ptzd as a process: REST call to the line, lease lapse, shutdown, idle
# memory (armhf under qemu-arm too when build-arm has ptzd), 50 clients.
# Figures only; nothing is asserted.
# Threads and a stop's time to its answer while pictures are on their way.
bench-pictures: build
	PTZD=$(abspath $(BUILD))/ptzd DORVA_MODULE=$(abspath $(BUILD))/libdorva.so node tests/service/rest/pictures.bench.mjs

bench-service: build
	$(BUILD)/tests/core/bench_service $(abspath $(BUILD))/ptzd $(abspath $(BUILD))/libdorva.so
	@if [ -x $(ARM_BUILD)/ptzd ]; then \
	  $(BUILD)/tests/core/bench_service $(abspath $(ARM_BUILD))/ptzd $(abspath $(ARM_BUILD))/libdorva.so qemu-arm -L /; \
	else echo "armhf: no $(ARM_BUILD)/ptzd (make check-arm builds it)"; fi

# ptzd in the foreground with the built-in virtual camera; Ctrl-C stops it.
serve:
	@tools/deps serve
	@$(MAKE) --no-print-directory $(BUILD)/CMakeCache.txt
	MAKEFLAGS=--no-print-directory cmake --build $(BUILD) -j $(JOBS) --target ptzd
	$(BUILD)/ptzd

clean:
	rm -rf build build-*
