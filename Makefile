# Two entry points: `make demo` and `make test`. Both set up everything a fresh machine needs
# (Debian packages, the virtual environment at .venv, Python packages, the build, the samples).
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
SAMPLES ?= $(CURDIR)/.samples
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ make libssl-dev libarchive-dev libgtest-dev libgmock-dev binutils grep strace
export OSTREL_SAMPLES_DIR := $(SAMPLES)
# OpenVINO's import sends a usage event over the network from a forked child unless its consent file
# under HOME declines it or CI=true: the samples and demos need no network, and a child forked from a
# threaded process can deadlock. The tests run as a user runs them, without CI: their homes decline.
fixtures tmp-check demo bench: export CI := true
DECLINE_USAGE_REPORTS = mkdir -p $(1)/intel && echo 0 > $(1)/intel/openvino_telemetry
# ONNX Runtime's import starts its usage reports unless this says no; they write a session file ".ses"
# into the temporary folder.
export ORT_DISABLE_TELEMETRY := 1
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: demo test test-stages ci sysdeps build-tools venv wheel build fixtures cpptest asan pytest suites tmp-check install-check bench clean

# Each stage prints its own wall time when it ends ("== stage NAME: N s").
STAGE_START = @mkdir -p build/stage-times && date +%s%N > build/stage-times/$@
STAGE_END = @echo "== stage $@: $$(( ($$(date +%s%N) - $$(cat build/stage-times/$@)) / 1000000000 )) s"

# Every stage that runs code does so with TMPDIR on a fresh folder of its own, build/tmp/<stage>, and
# fails when anything is left there: nothing the project's code, its checks or its tests put in the
# temporary folder outlives them.
STAGE_TMP = $(CURDIR)/build/tmp/$@
FRESH_TMP = @rm -rf $(STAGE_TMP) && mkdir -p $(STAGE_TMP)
NOTHING_LEFT = @left=$$(ls -A $(STAGE_TMP)); if [ -n "$$left" ]; then \
  echo "$@ left in the temporary folder $(STAGE_TMP):" $$left; exit 1; fi

demo: build fixtures
	mkdir -p build/demo && cd build/demo && $(CURDIR)/$(PY) $(CURDIR)/tools/demo.py  # profiling traces land here

# The stages after the build and the samples are independent: they run in parallel processes, each
# stage's output kept together.
PARALLEL = $(MAKE) --no-print-directory -j$(JOBS) --output-sync=target

test:
	@$(PARALLEL) test-stages

test-stages: build fixtures cpptest asan pytest suites tmp-check

# Everything CI runs: the whole test and the installation checks, side by side after one build.
ci:
	@$(PARALLEL) test-stages install-check

# Debian packages: installed only when one is missing.
sysdeps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# The virtual environment; pip runs again only when the requirement files change. The build tools go in
# first: the package's wheel and the C++ suites are built with them while the rest is installed.
$(VENV)/.build-requirements: requirements-build.txt | sysdeps
	test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install -q --disable-pip-version-check -r requirements-build.txt
	touch $@

$(VENV)/.requirements: requirements.txt requirements-dev.txt $(VENV)/.build-requirements | sysdeps
	$(PIP) install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

build-tools: sysdeps $(VENV)/.build-requirements
venv: sysdeps $(VENV)/.requirements

# The package's wheel, which the build installs and the installation suite installs afresh.
WHEEL_DIR := build/wheel
wheel: build-tools
	$(STAGE_START)
	rm -rf $(WHEEL_DIR)
	$(PIP) wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w $(WHEEL_DIR) .
	@ln -sf build/cp311-cp311-linux_x86_64/compile_commands.json compile_commands.json
	$(STAGE_END)

build: venv wheel
	$(STAGE_START)
	$(PIP) install -q --disable-pip-version-check --no-deps --force-reinstall $(WHEEL_DIR)/*.whl
	$(STAGE_END)

fixtures: build
	$(STAGE_START)
	$(FRESH_TMP)
	TMPDIR=$(STAGE_TMP) $(PY) -m tools.samples --out $(SAMPLES)
	$(NOTHING_LEFT)
	$(STAGE_END)

# GoogleTest suite of the pure C++ core, plain and under ASan+UBSan.
cpptest: build-tools
	$(STAGE_START)
	$(VENV)/bin/cmake -S . -B build/native -G Ninja -DOSTREL_PYTHON=OFF -DOSTREL_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(VENV)/bin/cmake --build build/native -j $(JOBS)
	$(FRESH_TMP)
	TMPDIR=$(STAGE_TMP) build/native/native_tests --gtest_brief=1
	$(NOTHING_LEFT)
	$(STAGE_END)

# AddressSanitizer leaves SIGBUS to the program (handle_sigbus=0): the mapped-file tests check what a SIGBUS
# reaches with and without the package's handler, as in a process without the sanitizer.
asan: build-tools
	$(STAGE_START)
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DOSTREL_PYTHON=OFF -DOSTREL_TESTS=ON -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(VENV)/bin/cmake --build build/asan -j $(JOBS)
	$(FRESH_TMP)
	TMPDIR=$(STAGE_TMP) ASAN_OPTIONS=detect_leaks=1:handle_sigbus=0 UBSAN_OPTIONS=print_stacktrace=1 build/asan/native_tests --gtest_brief=1
	$(NOTHING_LEFT)
	$(STAGE_END)

# Stages run side by side, so each framework runtime gets STAGE_THREADS threads (OMP_NUM_THREADS) instead
# of one per core: torch's thread pool with more threads than free cores spends most of its time waiting.
STAGE_THREADS ?= 1

# The pytest modules in PYTEST_SHARDS processes, dealt by the seconds they took when last measured
# (test/durations.json, `make durations`; tools/test_shards.py); pytest's own temporary folders go under
# build/pytest/<shard>.
PYTEST_SHARDS ?= 6
PYTEST_STAGES := $(addprefix pytest-,$(shell seq $(PYTEST_SHARDS)))
.PHONY: $(PYTEST_STAGES) durations
pytest: $(PYTEST_STAGES)
$(PYTEST_STAGES): pytest-%: build fixtures
	$(STAGE_START)
	$(FRESH_TMP)
	@mkdir -p build/pytest
	TMPDIR=$(STAGE_TMP) OMP_NUM_THREADS=$(STAGE_THREADS) $(PY) -m pytest -q -p no:cacheprovider \
	  --basetemp=$(CURDIR)/build/pytest/$* --stage $*/$(PYTEST_SHARDS) $(RECORD) test
	$(NOTHING_LEFT)
	$(STAGE_END)

# The pytest stages as `make test` runs them, side by side, each test's and each module's seconds recorded;
# test/durations.json is then made anew from them (only after a run in which every stage passed).
durations:
	rm -rf build/durations && mkdir -p build/durations
	@$(PARALLEL) $(PYTEST_STAGES) RECORD='--record-durations=$(CURDIR)/build/durations/$$*.json'
	$(PY) -m tools.test_shards write build/durations/*.json
	$(PY) -m tools.test_shards show $(PYTEST_SHARDS)

# The check modules of the full runner's two suites, each in its own process with its own scratch working
# folder (the checks leave files there), HOME and temporary folder (where each check class makes the
# private folder it fetches its samples into).
# `python -m tests.ostrel_test_suite` runs the same checks one after another.
SUITE_MODULES := unit_tests.test_model_benchmarks_print \
  $(addprefix unit_tests.test_inferencers.,test_onnx_inferencer test_openvino_inferencer test_keras_inferencer \
    test_tensorflow_inferencer test_torchscript_inferencer test_tflite_inferencer test_pytorch_inferencer) \
  e2e_tests.test_ostrel_manager
SUITE_STAGES := $(addprefix suite-,$(SUITE_MODULES))
.PHONY: $(SUITE_STAGES)
suites: $(SUITE_STAGES)
$(SUITE_STAGES): suite-%: build fixtures
	$(STAGE_START)
	rm -rf build/suites/$* && mkdir -p build/suites/$*/home
	$(call DECLINE_USAGE_REPORTS,build/suites/$*/home)
	$(FRESH_TMP)
	cd build/suites/$* && HOME=$(CURDIR)/build/suites/$*/home TMPDIR=$(STAGE_TMP) OMP_NUM_THREADS=$(STAGE_THREADS) \
	  $(CURDIR)/$(PY) -m unittest -v tests.$*
	$(NOTHING_LEFT)
	$(STAGE_END)

# The sample generator leaves nothing in the temporary folder when it builds, too: two TensorRT samples are
# rebuilt (each worker makes a home folder there).
TMP_CHECK := build/tmp-check
tmp-check: build fixtures
	$(STAGE_START)
	rm -rf $(TMP_CHECK) && mkdir -p $(TMP_CHECK)/samples
	cp -a $(SAMPLES)/. $(TMP_CHECK)/samples  # the content: .samples may be a link
	rm $(TMP_CHECK)/samples/trt/dynamic_batch.pkl $(TMP_CHECK)/samples/trt/five_inputs.pkl
	$(FRESH_TMP)
	TMPDIR=$(STAGE_TMP) $(PY) -m tools.samples --out $(TMP_CHECK)/samples >/dev/null
	$(NOTHING_LEFT)
	$(STAGE_END)

# The installation suite: fresh virtual environments get the package's wheel and the requirement files
# of verification/installation_tests; packages come from pip's cache and indexes, every pip call has a time
# limit.
install-check: build
	$(STAGE_START)
	rm -rf build/install-check && mkdir -p build/install-check/home
	$(call DECLINE_USAGE_REPORTS,build/install-check/home)
	cd verification/installation_tests && PIP_CACHE_DIR=$$($(PIP) cache dir 2>/dev/null || echo $(CURDIR)/build/pip-cache) \
	  HOME=$(CURDIR)/build/install-check/home OSTREL_WHEEL_DIR=$(CURDIR)/$(WHEEL_DIR) OSTREL_PIP_TIME_LIMIT=600 \
	  TMPDIR=$(CURDIR)/build/install-check timeout 1800 $(CURDIR)/$(PY) -m tests.ostrel_installation_test_suite
	$(STAGE_END)

bench: build fixtures
	@for b in bench/*; do [ -x "$$b" ] || continue; echo "== $$b"; PATH=$(CURDIR)/$(VENV)/bin:$$PATH "$$b"; done

clean:
	rm -rf build compile_commands.json
