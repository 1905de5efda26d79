#!/bin/sh
# Installs the build tools and test libraries when they are missing
# (Debian packages; needs root or sudo).
#   tools/install-deps.sh [--fuzz]
set -e
missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
# The Python package (for /usr/bin/python3), its tests and its type check.
[ -f /usr/include/pybind11/pybind11.h ] || missing="$missing pybind11-dev"
[ -d /usr/lib/python3/dist-packages/pybind11 ] || missing="$missing python3-pybind11"
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || missing="$missing python3-dev"
[ -d /usr/lib/python3/dist-packages/numpy ] || missing="$missing python3-numpy"
[ -d /usr/lib/python3/dist-packages/xarray ] || missing="$missing python3-xarray"
[ -d /usr/lib/python3/dist-packages/dask ] || missing="$missing python3-dask"
[ -d /usr/lib/python3/dist-packages/distributed ] || missing="$missing python3-distributed"
[ -d /usr/lib/python3/dist-packages/pytest ] || missing="$missing python3-pytest"
[ -d /usr/lib/python3/dist-packages/mypy ] || missing="$missing python3-mypy"
# The granule product and the grid: netCDF-4, HDF5 through h5netcdf and h5py,
# Zarr and its codecs, and pictures.
[ -d /usr/lib/python3/dist-packages/netCDF4 ] || missing="$missing python3-netcdf4"
[ -d /usr/lib/python3/dist-packages/h5netcdf ] || missing="$missing python3-h5netcdf"
[ -d /usr/lib/python3/dist-packages/h5py ] || missing="$missing python3-h5py"
[ -d /usr/lib/python3/dist-packages/zarr ] || missing="$missing python3-zarr"
[ -d /usr/lib/python3/dist-packages/numcodecs ] || missing="$missing python3-numcodecs"
[ -d /usr/lib/python3/dist-packages/matplotlib ] || missing="$missing python3-matplotlib"
[ -f /usr/include/libdeflate.h ] || missing="$missing libdeflate-dev"
[ -f /usr/include/blosc.h ] || missing="$missing libblosc-dev"
# The tests read the written products with the field's tools: GDAL (its
# Python bindings and gdalinfo/gdalwarp/gdalmdiminfo), rioxarray, cdo, NCO
# and ncdump.
[ -d /usr/lib/python3/dist-packages/osgeo ] || missing="$missing python3-gdal"
command -v gdalmdiminfo >/dev/null 2>&1 || missing="$missing gdal-bin"
[ -d /usr/lib/python3/dist-packages/rioxarray ] || missing="$missing python3-rioxarray"
command -v cdo >/dev/null 2>&1 || missing="$missing cdo"
command -v ncrcat >/dev/null 2>&1 || missing="$missing nco"
command -v ncdump >/dev/null 2>&1 || missing="$missing netcdf-bin"
# The land mask test makes its mask with GMT from the GSHHG coastlines, and
# the coast buffer uses scipy's k-d tree.
command -v gmt >/dev/null 2>&1 || missing="$missing gmt"
[ -d /usr/share/gmt-gshhg ] || missing="$missing gmt-gshhg-low"
[ -d /usr/lib/python3/dist-packages/scipy ] || missing="$missing python3-scipy"
# And satpy reads and resamples them, with pyresample (and pyorbital, which
# satpy depends on).
[ -d /usr/lib/python3/dist-packages/satpy ] || missing="$missing python3-satpy"
[ -d /usr/lib/python3/dist-packages/pyresample ] || missing="$missing python3-pyresample"
[ -d /usr/lib/python3/dist-packages/pyorbital ] || missing="$missing python3-pyorbital"
# The validation reads the sun photometers' text files with pandas.
[ -d /usr/lib/python3/dist-packages/pandas ] || missing="$missing python3-pandas"
# The winds of weather models' fields: GRIB through cfgrib and ecCodes
# (python3-eccodes comes with it; the tests make their fields from ecCodes'
# GRIB2 sample), and ecCodes' tools (grib_ls, grib_set) to look at them.
[ -d /usr/lib/python3/dist-packages/cfgrib ] || missing="$missing python3-cfgrib"
command -v grib_set >/dev/null 2>&1 || missing="$missing libeccodes-tools"
# With --fuzz also what the fuzz build needs: clang with its sanitizer and
# libFuzzer runtimes, and the Python that writes the seed corpora.
if [ "${1:-}" = "--fuzz" ]; then
  command -v clang++ >/dev/null 2>&1 || missing="$missing clang"
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 || missing="$missing libclang-rt-dev"
  [ -x /usr/bin/python3 ] || missing="$missing python3"
fi
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi
