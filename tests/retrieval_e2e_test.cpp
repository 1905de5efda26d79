// The whole retrieval on generated tables: the known-answer closure, every
// reachable code end to end on the real program, and fresh-run equivalence
// of one context reused over several observations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <filesystem>
#include <limits>

#include "driver/context.h"
#include "driver/geometry.h"
#include "driver/observation.h"
#include "driver/result_format.h"
#include "driver/retrieval.h"
#include "inversion/solutions.h"
#include "lut/read_look.h"
#include "support/scratch.h"
#include "support/synth.h"

namespace {

using namespace ocean;
using testing_support::Truth;
namespace row = ocean::row;

// Fixture that generates and loads the tables once for the whole suite, because they are the same
// for the tests that share them. A test that needs different tables builds its own copy and leaves
// tables_ as it is.
class Retrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::ScratchDir;
    testing_support::install_tables(dir_->path());
    // release() gives up the unique_ptr's ownership so that the tables can live in a plain static
    // pointer. TearDownTestSuite has to hand them back to TablesDeleter, not to a plain delete.
    tables_ = allocate_tables().release();
    const LoadStatus s = read_look(*tables_, dir_->path());
    ASSERT_TRUE(s.ok) << s.message;
  }
  static void TearDownTestSuite() {
    TablesDeleter{}(tables_);
    delete dir_;
  }

  // Starts from a new context on every call, so the result cannot depend on an earlier
  // observation. This is the reference for the reuse test.
  static std::unique_ptr<RunContext> retrieve_in_process(const ObservationRecord& obs) {
    auto ctx = std::make_unique<RunContext>();
    retrieve(*tables_, obs, *ctx);
    return ctx;
  }

  // Runs the program on obs in a scratch directory with the generated tables.
  struct ProgramRun {
    int status;
    std::string out, err, line;
    int q, qc;
  };
  // If the result file does not have its full length, line stays empty and q and qc stay 0. Since
  // 0 is also a real code, check line or status as well.
  static ProgramRun run_program(const ObservationRecord& obs) {
    testing_support::ScratchDir d;
    testing_support::install_tables(d.path());
    testing_support::write_file(d.file("ocean_input.csv"), testing_support::observation_file(obs));
    const auto r = testing_support::run_program(OCEAN_RETRIEVAL_EXE, {}, d.path());
    ProgramRun p{r.status, r.out, r.err, "", 0, 0};
    const std::string content = testing_support::read_file(d.file("ocean_retrieval.csv"));
    // 80 header characters, a newline, 115 characters of result and a newline make 197, so the
    // result line starts at offset 81.
    if (content.size() == 197) {
      p.line = content.substr(81, 115);
      // Four angles and seven thicknesses take 8 characters each with their commas (88), the two
      // modes 2 each (92), weight and error 8 each (108). Hence q is at 108 and, after its comma,
      // qc at 112. stoi skips the leading blanks.
      p.q = std::stoi(p.line.substr(108, 3));
      p.qc = std::stoi(p.line.substr(112, 3));
    }
    return p;
  }

  static testing_support::ScratchDir* dir_;
  static Tables* tables_;
};
testing_support::ScratchDir* Retrieval::dir_ = nullptr;
Tables* Retrieval::tables_ = nullptr;

// Grid geometry and grid wind speed, glint angle well above 40 degrees.
Truth truth(int ismall, int ibig, float weight, float tau550) {
  // cos 36 cos 24 + sin 36 sin 24 cos 120 is about 0.62, a glint angle near 52 degrees.
  return Truth{36.0f, 24.0f, 120.0f, 6.0f, ismall, ibig, weight, tau550};
}

// Builds reflectances from a known mode pair, weight and thickness, then requires the retrieval to
// give them back. Both steps use the same tables, so the tolerances can be tight.
TEST_F(Retrieval, ClosureFindsWhatMadeTheObservation) {
  const Truth cases[] = {
      truth(1, 1, 0.5f, 0.3f), truth(2, 4, 0.25f, 0.8f), truth(4, 2, 0.75f, 1.5f),
      truth(3, 5, 0.6f, 0.5f), truth(1, 3, 0.7f, 0.4f),  truth(4, 5, 0.1f, 2.5f),
  };
  for (const Truth& t : cases) {
    const ObservationRecord obs = testing_support::synthesise(*tables_, t);
    const auto ctx = retrieve_in_process(obs);
    const ReportedTable& a = ctx->ave_array;
    SCOPED_TRACE("pair " + std::to_string(t.ismall) + "," + std::to_string(t.ibig) + " w " +
                 std::to_string(t.weight) + " tau " + std::to_string(t.tau550));
    EXPECT_EQ(a(row::small_mode, 1), static_cast<float>(t.ismall));
    // Truth counts the big modes from 1, the report counts them after the four small ones: ibig 4
    // is reported as 8.
    EXPECT_EQ(a(row::big_mode, 1), static_cast<float>(t.ibig + 4));
    EXPECT_NEAR(a(row::small_weight, 1), t.weight, 3.0f / 1024.0f);
    // The offset + 1 selects the 550 nm band, the second of the seven. The tolerance is relative:
    // 0.003 at thickness 0.3, 0.025 at 2.5.
    EXPECT_NEAR(a(row::tau_total + 1, 1), t.tau550, 0.01f * t.tau550);
    EXPECT_LT(a(row::fit_error, 1), 0.1f);  // percent
    const ResultRecord r = result_record(*ctx);
    EXPECT_EQ(r.isml, t.ismall);
    EXPECT_EQ(r.ibig, t.ibig + 4);
    EXPECT_GE(ctx->one.qcontrol, 0);
  }
}

// The rejected observation sits in the middle on purpose. It must not show remains of the first
// retrieval, and the third run must not show remains of the rejection.
TEST_F(Retrieval, OneContextGivesWhatFreshRunsGive) {
  const ObservationRecord retrieved = testing_support::synthesise(*tables_, truth(2, 3, 0.4f, 0.6f));
  ObservationRecord rejected = retrieved;
  rejected.mthet0 = 86.0f;
  auto reused = std::make_unique<RunContext>();
  std::string lines[3];
  const ObservationRecord* sequence[3] = {&retrieved, &rejected, &retrieved};
  for (int i = 0; i < 3; ++i) {
    retrieve(*tables_, *sequence[i], *reused);
    lines[i] = format_result_line(result_record(*reused));
    const auto fresh = retrieve_in_process(*sequence[i]);
    EXPECT_EQ(lines[i], format_result_line(result_record(*fresh))) << i;
    // Compares all bytes of the context, so a stale value is caught even when it never reaches the
    // result line.
    EXPECT_EQ(0, std::memcmp(reused.get(), fresh.get(), sizeof(RunContext))) << i;
  }
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_NE(lines[1].find(" 0.0000, 0.0000,0,0, 0.0000, 0.0000, -6,  0"), std::string::npos) << lines[1];
  // The program itself writes the same line.
  const ProgramRun p = run_program(retrieved);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.line, lines[0]);
}

// What the program reports for an observation, end to end.
struct CodeCase {
  const char* what;
  ObservationRecord obs;
  int q, qc;
  bool retrieved;  // retrieved fields non-zero
  bool console;    // the weak-signal console line on standard output
};

// With an empty table_dir the standard tables are installed; otherwise the eight files of that
// directory are hard-linked, which needs both directories on one file system.
void expect_program_reports(const CodeCase& c, const std::string& table_dir = "") {
  SCOPED_TRACE(c.what);
  testing_support::ScratchDir d;
  if (table_dir.empty()) {
    testing_support::install_tables(d.path());
  } else {
    for (int big = 0; big <= 1; ++big)
      for (int iws = 1; iws <= 4; ++iws) {
        const std::string name = table_file_name(big != 0, iws);
        std::filesystem::create_hard_link(table_dir + "/" + name, d.file(name));
      }
  }
  testing_support::write_file(d.file("ocean_input.csv"), testing_support::observation_file(c.obs));
  const auto r = testing_support::run_program(OCEAN_RETRIEVAL_EXE, {}, d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.console ? std::string(kLowSignalMessage) + "\n" : std::string());
  const std::string content = testing_support::read_file(d.file("ocean_retrieval.csv"));
  // Has to stop here on a wrong length, since substr throws when the content is shorter than 81
  // characters.
  ASSERT_EQ(content.size(), 197u);
  const std::string line = content.substr(81, 115);
  EXPECT_EQ(std::stoi(line.substr(108, 3)), c.q) << line;
  EXPECT_EQ(std::stoi(line.substr(112, 3)), c.qc) << line;
  const std::string zeros = " 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000, 0.0000,0,0, 0.0000, 0.0000,";
  // The zeros cover offsets 32 to 107, from the first thickness up to just before q. One non-zero
  // field among them is enough to count as retrieved.
  EXPECT_EQ(line.substr(32, zeros.size()) == zeros, !c.retrieved) << line;
}

// ObservationRecord at a geometry of the glint region: sun and view zenith 20,
// relative azimuth 0 (glint angle near 0), or one with a glint angle just
// inside (30, 40].
ObservationRecord with_ratio(ObservationRecord o, float r1_over_r3) {
  // o is a copy, so the caller's observation stays usable for other cases. Only band 1 changes.
  o.ref_meas[0] = r1_over_r3 * o.ref_meas[2];
  return o;
}

TEST_F(Retrieval, EveryCodeEndToEnd) {
  const ObservationRecord good = testing_support::synthesise(*tables_, truth(2, 3, 0.4f, 0.6f));
  ObservationRecord misfit = good;
  // The factors run 1.00, 1.05, 1.10 and repeat, a zigzag over the bands that no mode pair follows
  // closely.
  for (int b = 0; b < 7; ++b) misfit.ref_meas[b] *= 1.0f + 0.05f * static_cast<float>(b % 3);
  ObservationRecord thick = good;
  thick.ref_meas[3] *= 8.0f;
  const ObservationRecord glint = testing_support::synthesise(*tables_, Truth{20.0f, 20.0f, 0.0f, 6.0f, 2, 3, 0.4f, 0.3f});
  const ObservationRecord glint_thick =
      testing_support::synthesise(*tables_, Truth{20.0f, 20.0f, 0.0f, 6.0f, 2, 3, 0.4f, 1.5f});
  const ObservationRecord glint_band_thick =
      testing_support::synthesise(*tables_, Truth{20.0f, 20.0f, 120.0f, 6.0f, 2, 3, 0.4f, 1.5f});
  // Glint angle between 30 and 40 degrees: sun and view zenith 20, azimuth 120.
  const ObservationRecord glint_band = testing_support::synthesise(*tables_, Truth{20.0f, 20.0f, 120.0f, 6.0f, 2, 3, 0.4f, 0.3f});
  ObservationRecord rejected = good;
  rejected.mthet0 = 86.0f;
  const ObservationRecord faint = testing_support::synthesise(*tables_, truth(2, 3, 0.4f, 0.02f));
  const float ray4 = testing_support::rayleigh_band4(*tables_, good);
  ObservationRecord dark = good;
  // Scaled from the Rayleigh value of the tables themselves, so it stays below the 1.1 limit if
  // the generated tables change.
  dark.ref_meas[3] = 0.9f * ray4;
  ObservationRecord faint_missing = faint;
  faint_missing.ref_meas[6] = 99999.0f;
  ObservationRecord missing = good;
  // A value well above 99999 must count as missing too, not just 99999 itself.
  missing.ref_meas[4] = 1e6f;
  ObservationRecord missing_band1 = good;
  missing_band1.ref_meas[0] = 99999.0f;  // band 1 is not tested; a ratio of thousands sets no flag

  {
    // Checks the precondition of the glint band cases: outside (30, 40] they would exercise a
    // different branch than their names say.
    RunContext probe{};
    compute_geometry(glint_band.mthet0, glint_band.azm0, glint_band.mthet, glint_band.azm, probe.mphi,
                     probe.mscatt, probe.mglint);
    ASSERT_GT(probe.mglint, 30.0f);
    ASSERT_LE(probe.mglint, 40.0f);
  }

  // q and qc alone do not identify an outcome: 0 and 3 appear for a good retrieval, for the gate
  // closed in the glint and for a missing value. The retrieved flag tells them apart.
  const CodeCase cases[] = {
      {"retrieved, several good solutions", good, 0, 3, true, false},
      {"retrieved, no good pair", misfit, 8, 1, true, false},
      {"reported thickness above 5", thick, -9, 0, true, false},
      {"off-glint ratio flag", with_ratio(good, 0.5f), 14, 2, true, false},
      {"in-glint ratio flag, weak signal over the glint", with_ratio(glint_thick, 0.9f), 12, 0, true, true},
      {"in-glint ratio flag, band 4 below 1.1 x Rayleigh", with_ratio(glint, 0.9f), 12, 0, false, false},
      {"in-glint ratio flag, thin: limited to -0.02", with_ratio(glint_band, 0.9f), -8, 0, true, false},
      {"in-glint ratio flag, thick", with_ratio(glint_band_thick, 0.9f), 12, 0, true, false},
      {"gate closed in the glint", glint, 0, 3, false, false},
      {"gate closed in the glint band", glint_band, 10, 1, false, false},
      {"geometry outside the tables", rejected, -6, 0, false, false},
      {"band 4 below 1.1 x Rayleigh", dark, 20, 3, false, false},
      {"weak signal, retrieved: console line", faint, 0, 3, true, true},
      {"weak signal with a missing value", faint_missing, 3, 1, false, false},
      {"missing value", missing, 0, 3, false, false},
      {"band 1 is never missing", missing_band1, 0, 3, true, false},
  };
  for (const auto& c : cases) expect_program_reports(c);
}

TEST_F(Retrieval, SlightlyNegativeReportedThicknessIsCodeNine) {
  // Tables whose no-aerosol point lies at -0.05 (written into the no-aerosol
  // blocks of the last small-mode file, which decide it): a weak signal then
  // retrieves a thickness just below zero.
  testing_support::ScratchDir d;
  testing_support::install_tables(d.path());
  const std::string path = d.file("small_v4c1.dat.v6");
  std::string text = testing_support::read_file(path);
  size_t pos = 0;
  for (int line = 1, block = 0; block < 7 && pos < text.size(); ++line) {
    const size_t end = text.find('\n', pos);
    // Lines count from 1 and the blocks are 599 lines apart, so the edited lines are 8, 607, 1206
    // and so on to 3602.
    if (line == 8 + 599 * block) {
      // The new text is exactly as long as the six characters it replaces. This keeps the fixed
      // columns in place and leaves end, found before the edit, valid.
      text.replace(pos + 69, 6, "-.0500");
      ++block;
    }
    pos = end + 1;
  }
  testing_support::write_file(path, text);
  auto tables = allocate_tables();
  ASSERT_TRUE(read_look(*tables, d.path()).ok);
  // Proves that the edit landed in the intended field before the search below relies on it.
  ASSERT_EQ(tables->tauas(1, 2, 1), -0.05f);

  const ObservationRecord base = testing_support::synthesise(*tables, truth(2, 3, 0.4f, 0.02f));
  const float ray4 = testing_support::rayleigh_band4(*tables, base);
  auto ctx = std::make_unique<RunContext>();
  // Scans band 4 upwards from about 1.1 times Rayleigh, where the gate opens, in steps small
  // enough to meet the narrow range of thickness. The first hit is enough; finding none fails the
  // test.
  for (float f = 1.10f; f < 1.5f; f += 0.002f) {
    ObservationRecord o = base;
    o.ref_meas[3] = f * ray4;
    retrieve(*tables, o, *ctx);
    if (ctx->one.qcontrol != 9) continue;
    const float t550 = ctx->ave_array(row::tau_total + 1, 2);
    EXPECT_GT(t550, -0.01f);
    EXPECT_LT(t550, 0.0f);
    // Passes the edited directory, because the standard tables would not give this code.
    expect_program_reports({"thickness in (-0.01, 0)", o, 9, 0, true, true}, d.path());
    return;
  }
  FAIL() << "no weak-signal observation gave a thickness in (-0.01, 0)";
}

TEST_F(Retrieval, AnyReflectancesGiveAValidLine) {
  // Extreme, negative, infinite and not-a-number reflectances at geometries
  // the screening lets through: every run completes with a known code and a
  // 115-character line (the sanitizer build checks for undefined behaviour).
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.05f, -0.2f, 1.0f, 3e38f, -3e38f, 99998.0f, 99999.0f,
                          inf, -inf, nan, 1e-45f};
  const ObservationRecord base = testing_support::synthesise(*tables_, truth(2, 3, 0.4f, 0.6f));
  auto ctx = std::make_unique<RunContext>();
  uint32_t s = 1;
  for (int i = 0; i < 400; ++i) {
    ObservationRecord o = base;
    for (int b = 0; b < 7; ++b) {
      // A fixed seed and unsigned arithmetic, which wraps by definition, give the same
      // observations on every run.
      s = s * 1664525u + 1013904223u;
      // The top four bits are below 10 in 10 of 16 cases, so on average a little over four of the
      // seven bands are replaced.
      if ((s >> 28) < 10) o.ref_meas[b] = values[(s >> 8) % (sizeof values / sizeof values[0])];
    }
    // Comes after the replacement so that the ratio of 0.5, which sets the off-glint flag for
    // ordinary values, also meets extreme values in band 3.
    if (i % 3 == 0) o.ref_meas[0] = 0.5f * o.ref_meas[2];
    // i is a multiple of 5 and there are 15 values, so the wind component takes 0, -0.2 and 99999
    // in turn.
    if (i % 5 == 0) o.ugrd = values[i % (sizeof values / sizeof values[0])];
    retrieve(*tables_, o, *ctx);
    const int q = ctx->one.qcontrol;
    // These are the eleven codes that the two tests above expect. A new code needs an entry here
    // and a case there.
    EXPECT_TRUE(q == -9 || q == -8 || q == -6 || q == 0 || q == 3 || q == 8 || q == 9 || q == 10 || q == 12 ||
                q == 14 || q == 20)
        << q;
    EXPECT_EQ(format_result_line(result_record(*ctx)).size(), 115u);
  }
}

}  // namespace
