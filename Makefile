# The two commands that do everything on a fresh machine: `make run` and `make test`.
.PHONY: run test build serve bench fuzz deps clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# Starts the server in the foreground on 127.0.0.1:8765, data beside the program.
serve: build
	@./build/bin/odonix-server

run: serve

test: build
	@ctest --preset default

bench:
	@bash scripts/install-deps --bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@bash bench/run.sh

fuzz:
	@bash scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash tests/fuzz/run.sh

clean:
	rm -rf build build-bench build-fuzz
