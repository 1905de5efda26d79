// ocean_retrieval: aerosol over the open ocean from one observation of
// reflected sunlight, with the eight lookup-table files.
//
//   auto tables = ocean::load_tables("tables/");
//   ocean::Retriever r(tables);
//   ocean::Result res = r.retrieve(obs);
//   std::cout << ocean::format_result_line(res) << '\n';
//
// or, for many observations on every core:
//
//   ocean::retrieve_many(*tables, observations, results);
//
// Every value is single precision and is, to the last bit, what the program
// ocean_retrieval writes for the same observation. The numerical work is
// compiled inside the library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ocean_retrieval/quantities.h"

namespace ocean {

// Library version, "MAJOR.MINOR.PATCH".
std::string_view version();

// ---------------------------------------------------------------------------
// Inputs and results

// One observation. Angles in degrees; the wind components as the input file
// has them; the reflectances of the bands 0.47 ... 2.13 um in order (99999 or
// more marks a missing value).
struct Observation {
  float solar_zenith = 0.0f, solar_azimuth = 0.0f, view_zenith = 0.0f, view_azimuth = 0.0f;
  float wind_u = 0.0f, wind_v = 0.0f;
  std::array<float, kBands> reflectance{};
};

// The outcome of one retrieval. When the retrieval did not run (retrieved is
// false) every retrieved value is zero, as in the result line, and spread and
// model_reflectance are NaN.
struct Result {
  // The values of the result line.
  float solar_zenith = 0.0f;      // TH0, as read
  float view_zenith = 0.0f;       // TH, as read
  float relative_azimuth = 0.0f;  // PHI
  float scattering_angle = 0.0f;  // SCAT
  std::array<float, kBands> aot{};  // T470 .. T2140
  int small_mode = 0;              // ISML (1..4)
  int big_mode = 0;                // IBIG as written (5..9)
  float small_mode_weighting = 0.0f;  // SMW
  float fitting_error = 0.0f;         // ERR, percent
  int error_code = 0;                 // Q
  int quality_level = 0;              // QC

  // Beyond the line.
  bool retrieved = false;          // the inversion ran
  bool low_signal_notice = false;  // ocean_retrieval would print its weak-signal line
  int good_solutions = 0;          // solutions with a fitting error of at most 3 %
  // Every reported quantity (see quantities.h), exactly the values the batch
  // program's --all-quantities writes.
  std::array<float, kQuantities> reported{};
  // Standard deviation of each quantity over the good solutions (NaN when
  // fewer than two are good or nothing was retrieved). The spread of the
  // solutions that fit, not an uncertainty estimate.
  std::array<float, kQuantities> spread{};
  // Modelled reflectance of the best-ranked solution per band, at its mode
  // pair and weighting (NaN when nothing was retrieved).
  std::array<float, kBands> model_reflectance{};

  // The noise ensemble (see EnsembleOptions), from the members that reported
  // a thickness (error codes 0 and 8): sample standard deviations of the
  // reported thickness per band, of the fine-mode fraction at 0.55 um and of
  // the small-mode weighting; the share of those members whose best (small,
  // big) pair is this result's own; and how many members they are. The
  // values are NaN (ensemble_retrieved 0) when no ensemble was asked for or
  // this retrieval did not run, and NaN when fewer than two members counted.
  std::array<float, kBands> aot_uncertainty{};
  float fmf_550_uncertainty = 0.0f;
  float small_mode_weighting_uncertainty = 0.0f;
  float pair_agreement = 0.0f;
  int ensemble_retrieved = 0;

  float value(Quantity q) const { return reported[index(q)]; }
  float spread_of(Quantity q) const { return spread[index(q)]; }
};

// ---------------------------------------------------------------------------
// Lookup tables

// The loaded tables (about 17.5 MB): read-only, safe to share between threads.
class Tables;

// A table load that failed. what() is the one-line diagnostic the programs
// print, naming the file, the kind of failure and where it happened.
class TableError : public std::runtime_error {
 public:
  enum class Kind {
    missing,      // the file does not exist
    open,         // it exists but cannot be opened
    read,         // reading failed (os_error tells why)
    end_of_file,  // it ends before line()
    bad_value,    // the field of line(), first_column()..last_column() is not a number
    not_regular,  // it is not a regular file (a FIFO, a device, a socket, a directory)
  };

  TableError(const std::string& message, Kind kind, std::filesystem::path file, int line, int first_column,
             int last_column, int os_error);

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  int line() const { return line_; }                  // 0 when no line is concerned
  int first_column() const { return first_column_; }  // bad_value only, else 0
  int last_column() const { return last_column_; }
  int os_error() const { return os_error_; }          // errno for open and read, else 0

 private:
  Kind kind_;
  std::filesystem::path file_;
  int line_, first_column_, last_column_, os_error_;
};

// Reads small_v1c1.dat.v6 .. small_v4c1.dat.v6 and big_v1c1.dat.v8 ..
// big_v4c1.dat.v8 from dir. Throws TableError on the first failure.
std::shared_ptr<const Tables> load_tables(const std::filesystem::path& dir);

// The eight file names, relative to the table directory, in reading order.
std::array<std::string, 8> table_file_names();

// ---------------------------------------------------------------------------
// Retrieval

// The retrieval repeated under the measurement's noise. Each member perturbs
// every band's reflectance to rho + sigma * z, with sigma =
// sqrt((relative_noise * rho)^2 + absolute_noise^2) of that band and z a
// standard normal draw (a missing value, 99999 or more, stays missing), and
// is retrieved as an observation is. The draws are a pure function of the
// observation's 13 values (their bits), the member's number and the seed:
// an observation's ensemble is the same bits wherever it stands among the
// others and whatever the threads. Members are made only for observations
// whose own retrieval ran, and cost one retrieval each.
struct EnsembleOptions {
  int members = 0;                              // 0: no ensemble
  std::array<float, kBands> relative_noise{};   // fraction of the reflectance, >= 0
  std::array<float, kBands> absolute_noise{};   // reflectance units, >= 0
  std::uint64_t seed = 0;
};

// Retrieves one observation at a time with one working context (about 19 KB).
// Not to be shared between threads: give each thread its own.
class Retriever {
 public:
  explicit Retriever(std::shared_ptr<const Tables> tables);
  ~Retriever();
  Retriever(Retriever&&) noexcept;
  Retriever& operator=(Retriever&&) noexcept;

  // Exactly what a fresh run of ocean_retrieval gives for obs.
  Result retrieve(const Observation& obs);
  // The same with the noise ensemble of obs, the same bits as retrieve_many
  // gives (std::invalid_argument for options retrieve_many refuses).
  Result retrieve(const Observation& obs, const EnsembleOptions& ensemble);

 private:
  struct Context;
  std::shared_ptr<const Tables> tables_;
  std::unique_ptr<Context> context_;
};

struct ManyOptions {
  unsigned threads = 0;  // 0: every core this process may run on
  // Called now and then (at most a few times a second, and once at the end)
  // from one thread at a time with the observations done so far.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Whether to compute Result::spread and Result::model_reflectance, about a
  // twentieth of the time of a retrieval; when false they are NaN and every
  // other value is the same.
  bool spread_and_model_reflectance = true;
  // The noise ensemble of each observation (none by default). Negative
  // members or noise, or noise that is not a number, are refused with
  // std::invalid_argument.
  EnsembleOptions ensemble;
  // Asked by every thread, before each observation and every 256 members of
  // an ensemble (a few milliseconds of work), whether to stop; called from
  // several threads at a time, so it is to be cheap and safe to call so.
  // Once it returns true anywhere, every thread stops at its next look and
  // the call throws Stopped; an exception it throws ends the call the same
  // way and is thrown to the caller. The results of a stopped call are
  // incomplete (some written, some not; store not called for the rest).
  std::function<bool()> stop;
};

// A call of retrieve_many or retrieve_each that ManyOptions::stop stopped.
class Stopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Retrieves observations[i] into results[i] (the spans have the same size,
// else std::invalid_argument) on several threads. The results do not depend
// on the thread count.
void retrieve_many(const Tables& tables, std::span<const Observation> observations, std::span<Result> results,
                   const ManyOptions& options = {});

// Retrieves observations 0 .. n-1 on several threads without holding them
// all at once: a thread fetches each observation it takes with
// observation(i, obs) and hands its result to store(i, result) before it
// takes the next. Both are called from several threads at a time, once for
// each i; an exception thrown by either stops the others and is thrown to the
// caller. For observations that come from elsewhere than an array of
// Observation (strided or converted data) and results that go elsewhere.
void retrieve_each(const Tables& tables, std::size_t n,
                   const std::function<void(std::size_t i, Observation& obs)>& observation,
                   const std::function<void(std::size_t i, const Result& result)>& store,
                   const ManyOptions& options = {});

// ---------------------------------------------------------------------------
// Simulation

// A mixture of one small and one big aerosol mode.
struct Mixture {
  int small_mode = 1;                 // 1..4
  int big_mode = 1;                   // 1..5 (IBIG less 4)
  float small_mode_weighting = 0.5f;  // 0..1
  float aot_550 = 0.2f;               // 0.55 um optical thickness
};

// The reflectances the tables give for mixture m at obs's geometry and wind
// (obs.reflectance is not read), by the mixing and interpolation of the
// retrieval's own spectral model: synthetic observations for tests and demos.
// Geometry a little beyond the tables is extrapolated from their edge cells
// (as the retrieval's own lookups would); NaN in every band when the tables
// cannot reach it at all (for example a solar zenith of 90 or a view zenith
// of 96) and when an angle, a wind component, the weighting or the
// thickness is not a number. Throws std::invalid_argument for a mode out of
// range.
std::array<float, kBands> simulate_reflectance(const Tables& tables, const Observation& obs, const Mixture& m);

// The optical thickness in each band of mixture m at a wind (the
// components as in an observation): the 0.55 um thickness split between
// the modes by the weighting and carried to each band by the modes'
// extinction at the wind speed, as the retrieval derives its own spectral
// thickness. The truth of synthetic observations. NaN where a wind
// component is not a number; throws std::invalid_argument for a mode out
// of range.
std::array<float, kBands> mixture_optical_thickness(const Tables& tables, float wind_u, float wind_v,
                                                    const Mixture& m);

// The reflectances without aerosol at obs's geometry and wind (NaN where
// the geometry or the wind makes simulate_reflectance NaN).
std::array<float, kBands> rayleigh_reflectance(const Tables& tables, const Observation& obs);

// ---------------------------------------------------------------------------
// Text

// A line or file of observations that does not read.
class InputError : public std::runtime_error {
 public:
  enum class Kind {
    bad_token,  // token() is not a number
    too_few,    // the line ends before the 13th number (token() is the line)
    empty,      // the file is empty
    read,       // the file cannot be opened or read (os_error tells why)
    too_long,   // line() is longer than the limit of an input line (1 MiB)
  };

  InputError(const std::string& message, Kind kind, long line, int column, std::string token, int os_error = 0);

  Kind kind() const { return kind_; }
  long line() const { return line_; }      // line of a file, from 1; 0 for a single line
  int column() const { return column_; }   // column of the bad token in its line, from 1; else 0
  const std::string& token() const { return token_; }
  int os_error() const { return os_error_; }

 private:
  Kind kind_;
  long line_;
  int column_;
  std::string token_;
  int os_error_;
};

// The 13 numbers of one observation line, read as the batch program reads
// each line of its input: separated by commas, semicolons, blanks or tabs; an
// empty value, or one after a slash, is 0; decimal text rounded once to the
// nearest float. Throws InputError.
Observation parse_observation_line(std::string_view line);

// Every observation of a text in the batch program's input format: the first
// line skipped, then one observation per line that is not blank. Throws
// InputError with the line number.
std::vector<Observation> parse_observations(std::string_view text);

// The same, read from a file in pieces: line 1 is passed over without being
// held, and a line longer than 1 MiB (the batch program's limit of an input
// line) is an InputError of kind too_long naming it.
std::vector<Observation> read_observations(const std::filesystem::path& path);

// The 80-character header of the result file (76 characters of names and 4
// blanks), without a line end.
std::string_view result_header();

// The 115-character result line of r, without a line end.
std::string format_result_line(const Result& r);

}  // namespace ocean
