// The loader: the eight table files read in ranges of blocks on several
// threads, put together in file order.
#include "lut/read_look.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "lut/block_reader.h"
#include "lut/line_source.h"
#include "os/cores.h"
#include "os/file.h"
#include "os/parallel.h"

namespace ocean {

std::string table_file_name(bool big, int iws) {
  return big ? "big_v" + std::to_string(iws) + "c1.dat.v8" : "small_v" + std::to_string(iws) + "c1.dat.v6";
}

namespace {

// ---------------------------------------------------------------------------
// Every file is read once, in ranges of consecutive blocks, a few for each
// thread, which the threads take one after the other in file order. A range
// starts at the byte where the file's first blocks put it: each block of a
// kind as long as the first of that kind (the first no-aerosol block, the
// first aerosol block), which is what the fixed line layout of the files
// gives when every field is spelt alike. Where a range did start is checked
// afterwards: it is right when it starts where the range before it ended
// (the first at the start of the file), for then every block before it has
// its fixed number of lines and it begins after exactly the lines a reading
// of one block after the other has read. From the first range that is not
// right (blocks of other lengths: other spellings or skipped lines, a
// damaged file), the rest of the file is read again, in order. Blocks write
// disjoint places of the tables; what several blocks rewrite (grids,
// wavelengths, mode properties) and the point-1 fill rules are put together
// afterwards, in file order, as a reading of one block after the other
// leaves them, and the failure reported is the first in file order.

// Ranges per thread: enough that a thread held up elsewhere delays the
// others little, few enough that the ranges stay many blocks long.
constexpr int kRangesPerThread = 3;

struct Range {
  int first_block = 0, end_block = 0;
  std::size_t start = 0;  // where its first block was read from
  std::size_t end = 0;    // just after the last line it read
  BlocksRead read;
};

struct TableFile {
  FileRecords records;
  int fd = -1;
  SourceFailure open_failure;
  // Bytes of the first no-aerosol block (small-mode files) and of the first
  // aerosol block; 0 when unknown.
  std::size_t no_aerosol_bytes = 0, aerosol_bytes = 0;
  std::vector<Range> ranges;
  Grids grids{};  // as a reading of the file leaves them

  bool big() const { return records.big; }
  // Where block b starts if every block of a kind is as long as the first.
  std::size_t layout_start(int b) const {
    if (big()) return static_cast<std::size_t>(b) * aerosol_bytes;
    if (b <= kNwav) return static_cast<std::size_t>(b) * no_aerosol_bytes;
    return kNwav * no_aerosol_bytes + static_cast<std::size_t>(b - kNwav) * aerosol_bytes;
  }
};

class ChunkedLoad {
 public:
  // The line sources are made before the threads, whose stacks may take
  // what room a limited address space has left.
  ChunkedLoad(Tables& t, const std::string& dir, int threads)
      : t_(t), sources_(make_sources(std::max(1, threads))), loop_(std::max(1, threads)) {
    const int ranges = kRangesPerThread * loop_.threads();
    for (int k = 0; k < 2 * kNws; ++k) {
      FileRecords& r = files_[k].records;
      r.big = k >= kNws;
      r.iws = k % kNws + 1;
      r.path = dir + "/" + table_file_name(r.big, r.iws);
      r.headers.resize(static_cast<std::size_t>(blocks_in_file(r.big)));
      const int blocks = blocks_in_file(r.big), n = std::min(ranges, blocks);
      files_[k].ranges.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        files_[k].ranges[static_cast<std::size_t>(i)].first_block = blocks * i / n;
        files_[k].ranges[static_cast<std::size_t>(i)].end_block = blocks * (i + 1) / n;
      }
    }
    ranges_ = files_[0].ranges.size();
  }
  ~ChunkedLoad() {
    for (TableFile& f : files_) File(f.fd).close();
  }

  LoadStatus run();

 private:
  void open_files();
  void measure(TableFile& f, LineSource& in);
  void read_range(TableFile& f, Range& r, std::size_t start, LineSource& in);
  void check(TableFile& f, LineSource& in);
  LoadStatus merge();
  static std::vector<std::unique_ptr<LineSource>> make_sources(int n) {
    std::vector<std::unique_ptr<LineSource>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<LineSource>());
    return v;
  }
  LineSource& source(int thread) { return *sources_[static_cast<std::size_t>(thread)]; }

  Tables& t_;
  std::vector<std::unique_ptr<LineSource>> sources_;  // one per thread
  ParallelLoop loop_;
  TableFile files_[2 * kNws];
  std::size_t ranges_ = 0;  // per file (every file has as many)
};

// Up to the first that cannot be opened: what follows it is never reported.
void ChunkedLoad::open_files() {
  for (TableFile& f : files_) {
    f.fd = open_table_file(f.records.path, f.open_failure);
    if (f.fd < 0) return;
  }
}

// The byte just after `lines` lines from offset from; 0 when there are not
// as many.
std::size_t offset_after_lines(int fd, std::size_t from, int lines, LineSource& in) {
  in.read_from(fd, from);
  in.skip(lines);
  return in.failed() ? 0 : in.offset();
}

void ChunkedLoad::measure(TableFile& f, LineSource& in) {
  if (f.big()) {
    f.aerosol_bytes = offset_after_lines(f.fd, 0, kAerosolLines, in);
    return;
  }
  f.no_aerosol_bytes = offset_after_lines(f.fd, 0, kNoAerosolLines, in);
  const std::size_t first_aerosol = f.layout_start(kNwav);
  const std::size_t end = offset_after_lines(f.fd, first_aerosol, kAerosolLines, in);
  f.aerosol_bytes = end > first_aerosol ? end - first_aerosol : 0;
}

void ChunkedLoad::read_range(TableFile& f, Range& r, std::size_t start, LineSource& in) {
  r.start = start;
  in.read_from(f.fd, start);
  in.number_lines_from(static_cast<int>(lines_before_block(f.big(), r.first_block)));
  read_blocks(t_, f.records, r.first_block, r.end_block, in, r.read);
  r.end = in.offset();
}

// Keeps the ranges that are right up to the first failure; from the first
// that is not, reads the rest of the file in order as one range.
void ChunkedLoad::check(TableFile& f, LineSource& in) {
  for (std::size_t k = 1; k < f.ranges.size(); ++k) {
    const Range& before = f.ranges[k - 1];
    if (before.read.failed) return;
    Range& r = f.ranges[k];
    if (r.start == before.end) continue;
    r.end_block = blocks_in_file(f.big());
    r.read = BlocksRead{};
    read_range(f, r, before.end, in);
    f.ranges.resize(k + 1);
    return;
  }
}

// In file order: the first failure, else the grids of each file as its last
// blocks left them, its records, and what follows the last file.
LoadStatus ChunkedLoad::merge() {
  for (TableFile& f : files_) {
    if (f.fd < 0) return source_status(f.records.path, f.open_failure);
    for (const Range& r : f.ranges) {
      if (r.read.failed) return r.read.status;
      merge_grids(f.grids, r.read);
    }
    apply_records(t_, f.records, f.grids);
  }
  apply_last_records(t_, files_[kNws - 1].records.point_one, files_[2 * kNws - 1].grids);
  return {};
}

LoadStatus ChunkedLoad::run() {
  open_files();
  loop_.run(2 * kNws, [&](std::size_t k, int thread) {
    if (files_[k].fd >= 0) measure(files_[k], source(thread));
  });
  loop_.run(2 * kNws * ranges_, [&](std::size_t c, int thread) {
    TableFile& f = files_[c / ranges_];
    Range& r = f.ranges[c % ranges_];
    if (f.fd >= 0) read_range(f, r, f.layout_start(r.first_block), source(thread));
  });
  loop_.run(2 * kNws, [&](std::size_t k, int thread) {
    if (files_[k].fd >= 0) check(files_[k], source(thread));
  });
  return merge();
}

}  // namespace

LoadStatus read_look(Tables& t, const std::string& dir, int workers) { return ChunkedLoad(t, dir, workers).run(); }

LoadStatus read_look(Tables& t, const std::string& dir) { return read_look(t, dir, available_cores()); }

}  // namespace ocean
