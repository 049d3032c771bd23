# Two commands for a fresh machine: `make demo` and `make test`.
# Each installs what is missing (system packages, .venv), builds, then runs.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PYTEST := $(VENV)/bin/pytest
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
SYSTEM_PACKAGES := g++ make libspdlog-dev libfmt-dev libboost-dev

# Everything the native build reads: a change in any of them rebuilds.
BUILD_INPUTS := pyproject.toml CMakeLists.txt $(shell find native tarsk cmake -type f \
	\( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' -o -name 'py.typed' \
	-o -name 'CMakeLists.txt' -o -name '*.cmake' -o -name '*.in' \) 2>/dev/null)

# Installs are serialised, so parallel runs in one checkout do not collide.
PIP_INSTALL := flock build/.install.lock $(PY) -m pip install --no-build-isolation --no-deps --quiet

# The C++ runtime is preloaded with the sanitizer's, so that its exception
# interceptors find it although the interpreter itself is C.
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
SANITIZE_ENV = PYTHONPATH=$(CURDIR)/build/sanitize/site PYTHONMALLOC=malloc \
	LD_PRELOAD="$(ASAN_RUNTIME)" \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_init_order=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TARSK_TEST_CXXFLAGS="$(SANITIZE_FLAGS)"

.PHONY: demo test typecheck sanitize tsan bench bench-callgrind bench-ringel wheel system-packages clean

demo: build/.installed
	$(PY) examples/demo.py

test: build/.installed $(VENV)/.typecheck-ready
	$(PYTEST) -q
	$(MAKE) --no-print-directory typecheck

# The type stubs against the built modules, and the examples under --strict.
# Run from build/ so that the installed package, stubs included, is the one
# imported and checked rather than the source tree.
typecheck: build/.installed $(VENV)/.typecheck-ready
	cd build && $(CURDIR)/$(PY) -m mypy.stubtest --allowlist $(CURDIR)/tests/stubtest_allowlist.txt tarsk
	cd build && $(CURDIR)/$(PY) -m mypy --strict $(CURDIR)/examples

sanitize: tsan build/.installed-sanitize
	$(SANITIZE_ENV) $(PYTEST) -q -p no:cacheprovider

# The slot queue's C++ tests and the stress test of coalesced wake-ups under
# ThreadSanitizer, built on their own: neither needs Python.
TSAN_PROGRAMS := build/tsan/ringel_queue_test build/tsan/ringel_stress build/tsan/wake_coalescing_stress

tsan: $(TSAN_PROGRAMS)
	build/tsan/ringel_queue_test
	build/tsan/ringel_stress 200000
	build/tsan/wake_coalescing_stress 2000000

build/tsan/%: tests/native/%.cpp tarsk/include/tarsk/spsc_queue.hpp tarsk/include/tarsk/wake_coalescing.hpp | build/.system-packages
	@mkdir -p $(@D)
	g++ -std=c++20 -O1 -g -fsanitize=thread -Wall -Wextra -pthread -I tarsk/include $< -o $@

# The peers the benchmarks measure beside tarsk.
BENCH_PACKAGES := picologging loguru spydlog uvloop

bench: build/.installed $(VENV)/.bench-ready
	$(PY) bench/logging_bench.py
	$(PY) bench/bridge_bench.py

# Instructions per logging call under valgrind's callgrind: stable on a busy machine.
bench-callgrind: build/.installed $(VENV)/.bench-ready
	@command -v valgrind >/dev/null || { $(SUDO) apt-get update -qq && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }
	$(PY) bench/logging_bench.py --callgrind

$(VENV)/.bench-ready: $(VENV)/.ready
	$(PY) -m pip install --quiet $(BENCH_PACKAGES)
	@touch $@

# The slot queue beside boost::lockfree::spsc_queue, in C++; options go in
# BENCH_ARGS, for example BENCH_ARGS=--json.
bench-ringel: build/bench/ringel_bench
	build/bench/ringel_bench $(BENCH_ARGS)

build/bench/ringel_bench: bench/ringel_bench.cpp tarsk/include/tarsk/spsc_queue.hpp | build/.system-packages
	@mkdir -p $(@D)
	g++ -std=c++20 -O2 -Wall -Wextra -pthread -I tarsk/include $< -o $@

# A wheel in dist/, with the libraries it needs checked against the manylinux
# policies, then installed into a new virtual environment and run from
# another folder.
WHEEL_CHECK_VENV := build/wheel-check

wheel: $(VENV)/.ready $(VENV)/.wheel-tools
	rm -rf dist
	flock build/.install.lock $(PY) -m pip wheel --no-build-isolation --no-deps --quiet -w dist \
		-Cbuild-dir=build/release .
	$(VENV)/bin/auditwheel show dist/tarsk-*.whl
	rm -rf $(WHEEL_CHECK_VENV)
	$(PYTHON) -m venv $(WHEEL_CHECK_VENV)
	$(WHEEL_CHECK_VENV)/bin/python -m pip install --quiet --no-deps dist/tarsk-*.whl
	cd $$(mktemp -d) && $(CURDIR)/$(WHEEL_CHECK_VENV)/bin/python $(CURDIR)/tests/wheel_smoke.py

$(VENV)/.wheel-tools: $(VENV)/.ready
	$(PY) -m pip install --quiet auditwheel
	@touch $@

system-packages: build/.system-packages

build/.system-packages:
	@mkdir -p build
	@dpkg -s $(SYSTEM_PACKAGES) >/dev/null 2>&1 || { \
		$(SUDO) apt-get update -qq && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(SYSTEM_PACKAGES); }
	@touch $@

$(VENV)/.ready: build/.system-packages
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "scikit-build-core>=0.10" "cmake>=3.20" ninja "pytest>=7"
	@touch $@

$(VENV)/.typecheck-ready: $(VENV)/.ready
	$(PY) -m pip install --quiet "mypy>=1.10"
	@touch $@

build/.installed: $(VENV)/.ready $(BUILD_INPUTS)
	$(PIP_INSTALL) -Cbuild-dir=build/release .
	@touch $@

build/.installed-sanitize: $(VENV)/.ready $(BUILD_INPUTS)
	$(PIP_INSTALL) --upgrade --target build/sanitize/site \
		-Cbuild-dir=build/sanitize/cmake \
		-Ccmake.build-type=RelWithDebInfo \
		-Ccmake.define.TARSK_SANITIZE="address;undefined" .
	@touch $@

clean:
	rm -rf build $(VENV)
