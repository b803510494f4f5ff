# The front door. `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all run test build bootstrap configure fixtures test-unit test-api test-fixtures \
        test-asan test-tsan bench fmt clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)
	npm run --silent build:web

run: build
	./$(BUILD)/reelvane

# Test media (cached outside the clone, so repeated runs are quick).
fixtures: bootstrap
	@if [ -f tests/fixtures/generate.py ]; then python3 tests/fixtures/generate.py --out $(BUILD)/fixtures; fi

test: build fixtures
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	@if [ -f tests/fixtures/test_fixtures.py ]; then \
	  REELVANE_FIXTURES_DIR=$(CURDIR)/$(BUILD)/fixtures python3 -m unittest discover -s tests/fixtures -p 'test_*.py'; fi

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-api: build fixtures
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L api

# Sanitizer builds of the whole suite, in their own build trees.
test-asan: bootstrap fixtures
	$(MAKE) BUILD=build-asan CMAKE_FLAGS="-DRVN_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug" build
	ln -sfn $(CURDIR)/$(BUILD)/fixtures build-asan/fixtures
	cd build-asan && ctest --output-on-failure -j $(JOBS) -L unit

test-tsan: bootstrap fixtures
	$(MAKE) BUILD=build-tsan CMAKE_FLAGS="-DRVN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug" build
	ln -sfn $(CURDIR)/$(BUILD)/fixtures build-tsan/fixtures
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L unit

bench: build fixtures
	@if [ -x bench/run ]; then bench/run $(BUILD); fi

fmt:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan build-tsan
