# Entry points. Both set up a fresh Debian machine first (scripts/bootstrap.sh
# installs the packages and builds the thread-safe PHP engine once).
#
#   make run    build and run the gateway in the foreground on ./var/
#   make test   build and run every test: plain, sanitizer and fuzz builds
#   make build  just build (RelWithDebInfo) into ./build/

SHELL := /bin/bash
BUILD_DIR ?= build
HOME_DIR ?= $(CURDIR)/var

.PHONY: all bootstrap build run test format clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@scripts/build.sh $(BUILD_DIR)

run: build
	@scripts/prepare-home.sh $(BUILD_DIR)/bin $(HOME_DIR)
	CORVANE_HOME=$(HOME_DIR) $(BUILD_DIR)/bin/cvsrv4

test: bootstrap
	@scripts/test.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
