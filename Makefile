# Thin entry points; the build itself is CMake (see CMakePresets.json).
.PHONY: deps build run test test-asan bench windows clean

deps:
	./tools/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

# The helper in the foreground, development mode; a demo SoftHSM2 token when
# no vendor token module is installed.
run: build
	./tools/run-helper.sh

test: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

bench: build
	./bench/run-all.sh

# The Windows programs and the installer, cross-built and checked under Wine:
# build/windows/quelvar.msi, build/mingw-packaged/{helper,launcher}/*.exe.
windows: deps
	./.ci/windows-helper.sh

clean:
	rm -rf build
