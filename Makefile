# Thin wrapper over the CMake presets. `make check`, `make demo` and
# `make demo-target` install what is missing first (Debian packages only).
SHELL := /bin/bash
PRESETS := dev asan mipsel mipsel-static
JOBS ?= $(shell nproc)

.PHONY: all bootstrap check demo demo-target format format-check layout-check lint tidy release mipsel mipsel-static player dist fuzz bench clean $(addprefix check-,$(PRESETS) fuzz)

all: release

bootstrap:
	./scripts/bootstrap.sh

release mipsel mipsel-static: bootstrap
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	cmake --install build/$@ --strip

# The product: the static programs for the player, built, stripped and
# installed in build/mipsel-static/install (the same as `make mipsel-static`).
player: mipsel-static

# The install tarball for integrators, from the static build.
dist: player
	cmake --build --preset mipsel-static -j $(JOBS) --target dist
	@ls -l build/mipsel-static/beacond-*-mipsel-static.tar.gz

check: bootstrap format-check layout-check lint
	$(MAKE) --no-print-directory check-dev
	$(MAKE) --no-print-directory tidy
	@set -e; for p in $(filter-out dev,$(PRESETS)); do $(MAKE) --no-print-directory check-$$p; done
	$(MAKE) --no-print-directory check-fuzz
	$(MAKE) --no-print-directory release

$(addprefix check-,$(PRESETS) fuzz): check-%:
	cmake --preset $*
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(JOBS)

demo: bootstrap
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target beacond
	./scripts/demo.sh build/dev/bin/beacond

# The same with the target build running in the emulated MIPS player.
demo-target: bootstrap
	cmake --preset mipsel
	cmake --build --preset mipsel -j $(JOBS) --target beacond
	./scripts/demo_target.py build/mipsel/bin/beacond

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

# The README's "Layout": includes between subsystems point downwards, no
# circle inside one, no file over 450 lines or function over 60.
layout-check:
	python3 scripts/check_layout.py

# flake8 and shellcheck over every Python and shell file git tracks, and
# shellcheck over this Makefile's recipes (flake8's settings: .flake8).
lint:
	python3 scripts/lint.py

# clang-tidy on the host build's sources (configures dev when needed).
tidy:
	test -f build/dev/compile_commands.json || cmake --preset dev
	./scripts/tidy.sh build/dev

clean:
	rm -rf build
