# Thin entry points; the build itself is CMake (see CMakePresets.json).
.PHONY: deps build run test test-asan bench windows clean

deps:
	./tools/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

# The helper in the foreground, development mode; a demo SoftHSM2 token when
# no vendor token module is installed. Builds only what it runs: the helper
# and the test time-stamp service (the demo web app is Node.js, the demo
# token is made with SoftHSM2's and OpenSC's tools), not the tests,
# benchmarks and fuzz replays of `make build`.
RUN_TARGETS := quelvar-helper quelvar-test-tsa

run: deps
	cmake --preset default
	cmake --build --preset default --target $(RUN_TARGETS)
	./tools/run-helper.sh

test: build
	QUELVAR_SKIP_ALLOWED=.ci/allowed-skips ./tools/ctest-no-skips.sh --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	QUELVAR_SKIP_ALLOWED=.ci/allowed-skips ./tools/ctest-no-skips.sh --preset asan

bench: build
	./bench/run-all.sh

# The Windows programs and the installer, cross-built and checked under Wine:
# build/windows/quelvar.msi, build/mingw-packaged/{helper,launcher}/*.exe.
windows: deps
	./.ci/windows-helper.sh

clean:
	rm -rf build
