BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap build run test test-gtk test-sanitize bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quorvel

test: build
	scripts/run-tests $(BUILD)

# The desktop shell's tests alone (each starts its own X server and session bus).
test-gtk: build
	cd $(BUILD) && ctest --output-on-failure -L gtk

# Configured every time, so a folder once set up without the sanitizers never passes for one with them.
test-sanitize: bootstrap
	cmake -S . -B build-sanitize -G Ninja -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF $(CMAKE_FLAGS)
	$(MAKE) test BUILD=build-sanitize

bench: build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) build-sanitize
