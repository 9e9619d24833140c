# Convenience targets over CMake; everything builds out of tree.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build check check-arm cross-tools package demo clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The target: armhf, the whole suite under qemu-arm.
ARM_BUILD ?= build-arm
cross-tools:
	@command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null || \
	  { echo "armhf needs the cross tools: apt-get install g++-arm-linux-gnueabihf qemu-user"; exit 1; }

$(ARM_BUILD)/CMakeCache.txt: | cross-tools
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake $(CMAKE_FLAGS)

check-arm: cross-tools $(ARM_BUILD)/CMakeCache.txt
	cmake --build $(ARM_BUILD) -j $(JOBS)
	cd $(ARM_BUILD) && ctest --output-on-failure -j $(JOBS)

# Debian packages for this machine and for armhf, in build/ and build-arm/.
package: build cross-tools $(ARM_BUILD)/CMakeCache.txt
	cmake --build $(ARM_BUILD) -j $(JOBS)
	cd $(BUILD) && cpack -G DEB
	cd $(ARM_BUILD) && cpack -G DEB
	@ls -l $(BUILD)/*.deb $(ARM_BUILD)/*.deb

# A tour of every kind of frame, against ptzctl's virtual camera.
demo: build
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

clean:
	rm -rf build build-*
