# Entry points. Both set up a fresh Debian machine first (scripts/bootstrap.sh
# installs the packages and builds the thread-safe PHP engine once).
#
#   make run    build and run the gateway in the foreground on ./var/
#   make test   build and run every test: plain, sanitizer and fuzz builds
#   make build  just build (RelWithDebInfo) into ./build/
#   make bench  build optimised and run the benchmarks (figures, not tests)

SHELL := /bin/bash
BUILD_DIR ?= build
HOME_DIR ?= $(CURDIR)/var

.PHONY: all bootstrap build run test bench format clean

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

bench: bootstrap
	@CMAKE_BUILD_TYPE=Release scripts/build.sh build-bench
	@for b in build-bench/bin/*_bench; do echo "== $$b"; $$b; done
	@echo "== tests/bench/smtp_throughput.sh"; tests/bench/smtp_throughput.sh build-bench
	@echo "== tests/bench/smtp_tls_throughput.sh"; tests/bench/smtp_tls_throughput.sh build-bench
	@echo "== tests/bench/filters_throughput.sh"; tests/bench/filters_throughput.sh build-bench
	@echo "== tests/bench/filters_switch_bench.py"; tests/bench/filters_switch_bench.py build-bench
	@echo "== tests/bench/list_throughput.sh"; tests/bench/list_throughput.sh build-bench
	@echo "== tests/bench/history_throughput.sh"; tests/bench/history_throughput.sh build-bench
	@echo "== tests/bench/watchdog_idle.sh"; tests/bench/watchdog_idle.sh build-bench
	@echo "== tests/bench/stats_throughput.sh"; tests/bench/stats_throughput.sh build-bench
	@echo "== tests/bench/rss_after_load.sh"; tests/bench/rss_after_load.sh build-bench
	@echo "== tests/bench/admin_poll_latency.sh"; tests/bench/admin_poll_latency.sh build-bench
	@echo "== tests/bench/list_page_bench.py"; tests/bench/list_page_bench.py build-bench
	@echo "== tests/bench/maintenance_load.sh"; tests/bench/maintenance_load.sh build-bench

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench var
