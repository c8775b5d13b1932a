# velmora: make demo | make test | make test-unit | make build | make install | make deb
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
DEB_DIR ?= build-deb
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps deps-build deps-test deps-lint deps-fuzz deps-package configure build build-asan release \
        lint test test-unit demo bench fuzz install uninstall deb clean

all: build

# The Debian packages of scripts/packages.txt, by purpose; each target installs only its own.
deps:
	@scripts/install-deps
deps-build:
	@scripts/install-deps build
deps-test:
	@scripts/install-deps build test
deps-lint:
	@scripts/install-deps lint
deps-fuzz:
	@scripts/install-deps build fuzz
deps-package:
	@scripts/install-deps build package

# CMake runs once per build directory: after that ninja runs it again itself whenever a
# CMakeLists.txt changes. RECONFIGURE=1 runs it anyway (make test does, for the tests that
# GoogleTest, installed by the test set, brings in).
configure: deps-build
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(RECONFIGURE)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; fi

build: configure
	@ninja -C $(BUILD)

build-asan: deps-test
	@if [ ! -f $(ASAN_BUILD)/build.ninja ] || [ -n "$(RECONFIGURE)" ]; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null; fi
	@ninja -C $(ASAN_BUILD)

# The lint step, then every test, in the normal and in the sanitizer build, with a private
# D-Bus and gnome-keyring that are stopped afterwards.
test:
	@$(MAKE) --no-print-directory deps-test
	@$(MAKE) --no-print-directory build build-asan RECONFIGURE=1
	@$(MAKE) --no-print-directory lint
	@scripts/with-keyring scripts/run-tests $(BUILD) $(ASAN_BUILD)

# The format check over every C++ file and clang-tidy over src/, with the compile database of
# the normal build (about a minute on 15 cores).
lint: deps-lint configure
	@scripts/lint $(BUILD)

# The inner loop: the unit tests of the normal tree (label unit: neither whole commands nor the
# few that wait seconds by design), under the same private D-Bus and gnome-keyring.
test-unit:
	@$(MAKE) --no-print-directory deps-test
	@$(MAKE) --no-print-directory build
	@scripts/with-keyring ctest --test-dir $(BUILD) -L unit -j$$(nproc) --output-on-failure

# Signs in to the bundled loopback gateway and runs every command once (builds only the two
# programs it needs).
demo: configure
	@ninja -C $(BUILD) velmora velmora-demo-gateway
	@scripts/demo $(BUILD)

# Whole-process benchmarks of the helpers against their yardsticks (not part of make test).
bench: deps-test build
	@scripts/with-keyring bench/run $(BUILD)

# Every libFuzzer target (clang 16) for FUZZ_SECONDS, all at once.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	@scripts/fuzz $(FUZZ_SECONDS)

# The binary alone, optimised, without the tests (what make install installs).
release: deps-build
	@if [ ! -f $(RELEASE_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null; fi
	@ninja -C $(RELEASE_BUILD) velmora

# The stripped binary, its manual page and its completions (zsh and fish when share/ has
# them). PREFIX=$HOME/.local installs for one user, without root; uninstall removes exactly
# these files again.
BIN_FILE = $(DESTDIR)$(PREFIX)/bin/velmora
MAN_FILE = $(DESTDIR)$(PREFIX)/share/man/man1/velmora.1
BASH_FILE = $(DESTDIR)$(PREFIX)/share/bash-completion/completions/velmora
ZSH_FILE = $(DESTDIR)$(PREFIX)/share/zsh/site-functions/_velmora
FISH_FILE = $(DESTDIR)$(PREFIX)/share/fish/vendor_completions.d/velmora.fish

install: release
	install -Dm755 -s $(RELEASE_BUILD)/velmora "$(BIN_FILE)"
	install -Dm644 share/velmora.1 "$(MAN_FILE)"
	install -Dm644 share/velmora.bash "$(BASH_FILE)"
	install -Dm644 share/velmora.zsh "$(ZSH_FILE)"
	install -Dm644 share/velmora.fish "$(FISH_FILE)"

uninstall:
	rm -f "$(BIN_FILE)" "$(MAN_FILE)" "$(BASH_FILE)"
	rm -f "$(ZSH_FILE)" "$(FISH_FILE)"

# velmora_<version>-1_<arch>.deb and velmora-dbgsym_…deb in $(DEB_DIR), checked by lintian.
deb: deps-package
	@scripts/build-deb $(DEB_DIR)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(DEB_DIR) build-fuzz
