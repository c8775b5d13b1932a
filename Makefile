# velmora: make demo | make test | make build | make install
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build build-asan test demo bench fuzz install clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@ninja -C $(BUILD)

ASAN_BUILD ?= build-asan

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
	@ninja -C $(ASAN_BUILD)

# Every test, in the normal and in the sanitizer build, with a private D-Bus and
# gnome-keyring that are stopped afterwards.
test: build build-asan
	@scripts/with-keyring scripts/run-tests $(BUILD) $(ASAN_BUILD)

# The binary, its bash completion and its manual page.
install:
	@[ -x $(BUILD)/velmora ] || $(MAKE) build
	install -Dm755 $(BUILD)/velmora $(DESTDIR)$(PREFIX)/bin/velmora
	install -Dm644 share/velmora.bash $(DESTDIR)$(PREFIX)/share/bash-completion/completions/velmora
	install -Dm644 share/velmora.1 $(DESTDIR)$(PREFIX)/share/man/man1/velmora.1

# Signs in to the bundled loopback gateway and runs every command once (builds only the two
# programs it needs).
demo: configure
	@ninja -C $(BUILD) velmora velmora-demo-gateway
	@scripts/demo $(BUILD)

# Whole-process benchmarks of the helpers against their yardsticks (not part of make test).
bench: build
	@scripts/with-keyring bench/run $(BUILD)

# Every libFuzzer target (clang 16) for FUZZ_SECONDS, all at once.
FUZZ_SECONDS ?= 60
fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
