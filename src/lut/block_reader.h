// The table files' format: the blocks of one file, read line by line from a
// line source, every field to its fixed place in the tables, and what
// several blocks rewrite (grids, wavelengths, mode properties, the values of
// optical-thickness point 1) to records that the loader puts together in
// file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lut/array.h"
#include "lut/line_source.h"
#include "lut/read_look.h"
#include "lut/tables.h"

namespace ocean {

// Every block has a fixed number of lines: a small-mode file holds the
// no-aerosol blocks of bands 1..7, then the aerosol blocks of every mode,
// band and thickness point 2..6 (the point fastest); a big-mode file the
// aerosol blocks alone.
inline constexpr int kSectionLines = 1 + 3 + kNphi * 3;
inline constexpr int kNoAerosolLines = 27 + kNth0 * kSectionLines;
inline constexpr int kAerosolLines = 38 + kNth0 * kSectionLines;
inline constexpr int kAerosolPoints = kNtau - 1;
inline constexpr int kSmallBlocks = kNwav + kNsmall * kNwav * kAerosolPoints;
inline constexpr int kBigBlocks = kNbig * kNwav * kAerosolPoints;

inline int blocks_in_file(bool big) { return big ? kBigBlocks : kSmallBlocks; }

// Lines before the first line of block b.
inline std::size_t lines_before_block(bool big, int b) {
  if (big) return static_cast<std::size_t>(b) * kAerosolLines;
  if (b <= kNwav) return static_cast<std::size_t>(b) * kNoAerosolLines;
  return static_cast<std::size_t>(kNwav) * kNoAerosolLines + static_cast<std::size_t>(b - kNwav) * kAerosolLines;
}

// What the no-aerosol blocks of one small-mode file give the
// optical-thickness point 1 of every mode: tauas(1, iwav, 1) and the
// no-aerosol flux terms.
struct PointOne {
  Array<float, kNwav> tau;
  Array<float, kNwav, kNth0> albedo_r, albedo_t;
};

// The grids and wavelengths that every block rewrites.
struct Grids {
  Array<float, kNwav> wave;
  Array<float, 16> thet0;
  Array<float, kNth> thet;
  Array<int32_t, kNphi> jphi;
};

// The properties of a mode that every block of it gives again (the last
// block read decides them): size distribution, moments, the band's albedo,
// asymmetry, CCN, backscattering, extinction and the point's thickness.
struct ModeHeader {
  float rg, sigma;
  float moments[4];
  float albedo, assym, ccn, backsctt, ext;
  float tau;
};

// What the blocks of one table file rewrite, block by block.
struct FileRecords {
  bool big = false;
  int iws = 0;
  std::string path;
  PointOne point_one{};             // small-mode files
  std::vector<ModeHeader> headers;  // of each block (aerosol blocks)
};

// The outcome of reading some consecutive blocks of a file.
struct BlocksRead {
  Grids grids{};            // as the blocks left them
  unsigned bands = 0;       // the wavelengths they rewrote (bit iwav)
  bool read_grids = false;  // any block read
  bool failed = false;
  LoadStatus status;  // failed: the first failure among these blocks
};

// Reads blocks [b0, b1) of the file of f from in, which stands at the first
// line of b0 (numbered lines_before_block(b0) + 1), until the first failure.
void read_blocks(Tables& t, FileRecords& f, int b0, int b1, LineSource& in, BlocksRead& out);

// The grids and wavelengths that the blocks of part, read after those of
// grids, leave.
void merge_grids(Grids& grids, const BlocksRead& part);

// Puts the records of one file, whose blocks all read, into t: the mode
// properties block by block; for a small-mode file the point-1 values of
// its modes and phc from its azimuths (grids).
void apply_records(Tables& t, const FileRecords& f, const Grids& grids);

// What follows the last file: the point-1 values of the big modes from the
// last small-mode file, and the grids and wavelengths of the last file.
void apply_last_records(Tables& t, const PointOne& last_small, const Grids& last);

// The status of a load that failed as f tells (path: the table file).
LoadStatus source_status(const std::string& path, const SourceFailure& f);

}  // namespace ocean
