# Top-level entry points.
#   make test     installs what is missing (Debian 12), configures, builds with
#                 AddressSanitizer + UBSan and runs every test (ccache is used
#                 when installed; CI=true makes a missing test tool fail).
#   make demo     builds a Release tree and serves a demo search on 127.0.0.1.
#   make install  builds a Release tree and installs it under $(DESTDIR)$(PREFIX);
#                 each program is renamed over the one before (a running
#                 search never sees one half written: cmake/LumoraInstall.cmake).
#   make uninstall removes what the last `make install` put down, and the
#                 folders it made when they are left empty.

BUILD      ?= build
RELBUILD   ?= build-release
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
FUZZTIME   ?= 60
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=

# What the build and the programs need (also the demo's web server and the
# picture maker it uses for its sample pictures).
BUILD_PACKAGES := build-essential cmake ninja-build pkg-config \
  zlib1g-dev libdeflate-dev libjpeg62-turbo-dev libpng-dev libopenjp2-7-dev libraw-dev \
  libicu-dev libcurl4-openssl-dev libwmf-dev libfreetype-dev libexpat1-dev \
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev \
  qt6-base-dev libsqlite3-dev fonts-dejavu-core ghostscript \
  python3 imagemagick lighttpd

# What only the tests, the benchmarks and the reference tools need.
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev sqlite3 \
  python3-pil libtiff-tools libjpeg-turbo-progs netpbm \
  icoutils libimage-exiftool-perl poppler-utils qpdf \
  libopenjp2-tools libvips-tools pngcheck libraw-bin file img2pdf strace \
  apache2 apache2-utils chromium chromium-driver python3-selenium ffmpeg xvfb
# clang's AST counts the large classes' members (tools/check_class_sizes.py).
TEST_PACKAGES += clang
# ImageMagick's WMF coder (through libwmf): the reference for metafile drawing.
TEST_PACKAGES += libmagickcore-6.q16-6-extra
# The locale sources, from which the comma-decimal locale below is made.
TEST_PACKAGES += locales
# Keeps compiled objects between runs on a machine that keeps its cache.
BUILD_PACKAGES += ccache

# Locales the tests switch to: number texts must not follow a comma locale.
TEST_LOCALES := de_DE.UTF-8

# ccache finds objects compiled in another clone of the tree (CI's fresh clone,
# a worktree): paths below the tree are hashed relative to it.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

# The compiler launcher, when ccache is there (checked when the step runs,
# after deps may have installed it).
LAUNCHER = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# Only the fuzzing build needs clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-14-dev

# Release trees for the demo and the install: no tests, no sanitizers.
RELEASE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DLUMORA_SANITIZE=OFF -DLUMORA_TESTS=OFF

.PHONY: deps build-deps configure build test release bench fuzz demo install install-built uninstall clean

build-deps:
	@./tools/install-deps.sh $(BUILD_PACKAGES)

deps: build-deps
	@./tools/install-deps.sh $(TEST_PACKAGES)
	@./tools/install-deps.sh --locales $(TEST_LOCALES)

# The benchmarks are compiled here too (never run), so that a change which
# breaks one is caught by the test build rather than by the next measurement.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON -DLUMORA_BENCH=ON $(LAUNCHER)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

release: build-deps
	cmake -S . -B $(RELBUILD) -G Ninja $(RELEASE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELBUILD) -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_SANITIZE=OFF -DLUMORA_BENCH=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)
	./bench/run-all.sh $(BENCHBUILD)

# Builds the libFuzzer harnesses in fuzz/ and runs each for FUZZTIME seconds.
fuzz: deps
	@./tools/install-deps.sh $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target lumora_fuzzers
	./fuzz/run-all.sh $(FUZZBUILD) $(FUZZTIME) $(JOBS)

# Serves lumorafind over a generated demo catalogue on 127.0.0.1 until Ctrl-C.
demo: release
	./tools/demo.sh $(RELBUILD)

install: release
	$(MAKE) install-built

# Installs the tree in $(RELBUILD) as it is built (the install rule of
# `make install`, without the build; the README test installs its own tree).
install-built:
	DESTDIR="$(DESTDIR)" cmake --install $(RELBUILD) --prefix "$(PREFIX)"

# cmake --install lists every file it writes in install_manifest.txt.
uninstall:
	/usr/bin/python3 ./tools/uninstall.py $(RELBUILD)/install_manifest.txt "$(PREFIX)" "$(DESTDIR)"

clean:
	rm -rf $(BUILD) $(RELBUILD) $(BENCHBUILD) $(FUZZBUILD)
