# Convenience targets over CMake. `make demo` builds the program and runs it
# on a generated table set, then retrieves a synthetic granule on a local Dask
# cluster, moves it to another place and time, retrieves that too, grids
# both products, and validates them against stations and a ship drawn from
# the scenes' simulated truth; `make test` builds and runs the test suite.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test bench clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/bin/make_tables demo
	cp examples/ocean_input.csv demo/ocean_input.csv
	cd demo && ../$(BUILD)/bin/ocean_retrieval
	@cat demo/ocean_retrieval.csv
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval granule --make-demo demo/granule.nc \
	  --tables demo --size 512x512 --truth demo/granule_truth.nc
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval granule demo/granule.nc \
	  demo/granule_product.nc --tables demo --quicklook demo/granule_quicklook.png \
	  --land-mask demo/granule_land.nc --cloud-screen
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval granule --make-demo demo/granule_2.nc \
	  --tables demo --size 512x512 --seed 2 --position=-20,179.5 --time 2026-01-02T10:00:00Z \
	  --truth demo/granule_2_truth.nc
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval granule demo/granule_2.nc \
	  demo/granule_2_product.nc --tables demo --land-mask demo/granule_2_land.nc --cloud-screen
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval grid demo/granule_product.nc \
	  demo/granule_2_product.nc demo/grid.nc --resolution 0.25 --bounds=-30,25,170,-125 \
	  --quicklook demo/grid_quicklook.png
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval granule demo/granule.nc demo/granule_2.nc \
	  --output-dir demo/day --tables demo --cloud-screen --grid demo/day_grid.nc --resolution 0.25 \
	  --bounds=-30,25,170,-125 --sums
	@rm -rf demo/ground
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval.validate.demo demo/granule_truth.nc demo/ground
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval.validate.demo demo/granule_2_truth.nc demo/ground \
	  --seed 2
	@PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m ocean_retrieval validate demo/granule_product.nc \
	  demo/granule_2_product.nc --stations demo/ground/* demo/validation --workers 4

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DOCEAN_BENCH=ON -DOCEAN_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(MAKE) -s -C . bench-run BUILD=$(BUILD)-bench

bench-run:
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD)-bench demo
