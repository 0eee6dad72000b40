# Top-level entry points. `make test` installs what is missing (Debian 12),
# configures, builds with AddressSanitizer + UBSan and runs every test.

BUILD      ?= build
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
FUZZTIME   ?= 60
JOBS       ?= $(shell nproc)

# Debian packages the build, the tests and the benchmarks need.
PACKAGES := build-essential cmake ninja-build pkg-config \
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libopenjp2-7-dev libraw-dev \
  libicu-dev libcurl4-openssl-dev libwmf-dev libfreetype-dev libexpat1-dev \
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev fonts-dejavu-core \
  qt6-base-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3 \
  python3 python3-pil imagemagick libtiff-tools libjpeg-turbo-progs netpbm \
  icoutils libimage-exiftool-perl ghostscript poppler-utils qpdf \
  libopenjp2-tools libvips-tools pngcheck libraw-bin file img2pdf strace \
  lighttpd apache2-utils chromium chromium-driver python3-selenium ffmpeg

# Only the fuzzing build needs clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: deps configure build test bench fuzz demo clean

deps:
	@./tools/install-deps.sh $(PACKAGES)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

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
demo: configure
	./tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BENCHBUILD) $(FUZZBUILD)
