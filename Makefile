# The two commands that do everything on a fresh machine: `make run` and `make test`.
.PHONY: run test build serve windows bench fuzz deps clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# Starts the server in the foreground on 127.0.0.1:8765, data beside the program.
serve: build
	@./build/bin/odonix-server

# Starts the product as a user does: through the Launcher, which unpacks and
# verifies the application in the user's data folder, starts the server in the
# background on 127.0.0.1:8765 and opens the browser (without a desktop it
# prints the address). The server keeps running after the Launcher exits.
run: build
	@./build/bin/odonix

# The Windows product, cross-compiled with MinGW-w64: build-win/bin/odonix.exe,
# the Launcher carrying odonix-server.exe, the licences of its libraries and
# the web client. The libraries are built from source once per machine and
# version, cached outside the clone (scripts/winlibs/build).
windows: deps
	@grep -qs '^CMAKE_HOME_DIRECTORY.*/launcher$$' build-win/CMakeCache.txt && rm -rf build-win || true
	@winlibs="$$(bash scripts/winlibs/build)" && \
	  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/launcher/mingw-w64.cmake \
	    -DODONIX_WINLIBS="$$winlibs" -DODONIX_TESTS=OFF >/dev/null && \
	  cmake --build build-win

# The Windows product is part of the tests: built here, run under Wine.
test: build windows
	@ctest --preset default

bench:
	@bash scripts/install-deps --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@bash bench/run.sh $(BENCH)

fuzz:
	@bash scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash tests/fuzz/run.sh

clean:
	rm -rf build build-bench build-fuzz build-win
