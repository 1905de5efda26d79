/*
 * Turns the model of one wind speed into the full text of one table file. file_text() works out
 * the geometries once, then has band_values() refill one buffer per mode and band, and Writer
 * spells that buffer and the mode's counts as blocks through FileText. The flags that say where
 * true values must replace decoys are derived from the loop nesting mode, band, optical thickness,
 * so loops and flags must change together.
 */
#include "blocks.h"

#include <memory>
#include <stdexcept>

#include "radiative.h"
#include "spelling.h"

namespace tablegen {

namespace {

// Borrows the model, the options and the output, so all three must outlive it.
struct Writer {
  const Model& m;
  const FormatOptions& f;
  FileText& out;
  bool big;
  int iws;  // 1..4

  // final marks the last block that writes a given table entry; there the true count k goes out
  // even with decoys on. A caller that never passes true for an entry leaves a decoy in the loaded
  // tables.
  int64_t maybe_decoy(bool final, int64_t k, int width, int d, uint64_t salt) const {
    return f.decoys && !final ? decoy(k, width, d, salt) : k;
  }

  // Solar-zenith grid lines.
  void thet0_lines(bool final) {
    // Inclusive columns: the first field is 6 wide, the others 5. Counts are tenths, so 120 stands
    // for 12.0, and values 8 to 11 reuse the first four fields on the second line.
    static constexpr int first1[7] = {12, 23, 33, 43, 53, 63, 73}, last1[7] = {17, 27, 37, 47, 57, 67, 77};
    out.begin("  THET0");
    for (int i = 0; i < 7; ++i)
      out.real(first1[i], last1[i], maybe_decoy(final, kThet0Tenths[i], last1[i] - first1[i] + 1, 1, i), 1);
    out.end();
    out.begin("  THET0");
    for (int i = 7; i < 11; ++i)
      out.real(first1[i - 7], last1[i - 7],
               maybe_decoy(final, kThet0Tenths[i], last1[i - 7] - first1[i - 7] + 1, 1, i), 1);
    out.end();
  }

  // View-zenith grid lines.
  void thet_lines(bool final) {
    // The first field is 4 columns wide here but 5 (columns 9 to 13) on the next two lines, which
    // therefore write it outside the loop.
    static constexpr int first[7] = {10, 19, 29, 39, 49, 59, 69}, last[7] = {13, 23, 33, 43, 53, 63, 73};
    // ith counts from 1: val(8, 5) is 420 tenths, or 42.0 degrees, and val(16, 5) ends the grid at
    // 90.0.
    auto val = [&](int ith, int w) { return maybe_decoy(final, thet_tenths(ith), w, 1, ith); };
    out.begin("  THET");
    for (int i = 0; i < 7; ++i) out.real(first[i], last[i], val(i + 1, last[i] - first[i] + 1), 1);
    out.end();
    out.begin("  THET");
    out.real(9, 13, val(8, 5), 1);
    for (int i = 1; i < 7; ++i) out.real(first[i], last[i], val(i + 8, 5), 1);
    out.end();
    out.begin("  THET");
    out.real(9, 13, val(15, 5), 1);
    out.real(19, 23, val(16, 5), 1);
    out.end();
  }

  // Eleven-value lines.
  void eleven(const char* label, const int64_t (&v)[kNth0]) {
    out.begin(label);
    for (int i = 0; i < 7; ++i) out.real(10 + 10 * i, 19 + 10 * i, v[i], 3);
    out.end();
    out.begin(label);
    for (int i = 7; i < 11; ++i) out.real(10 + 10 * (i - 7), 19 + 10 * (i - 7), v[i], 3);
    out.end();
  }

  // The indexes of extra follow the order in which fluxes() fills it, so a change there must be
  // made here too.
  void flux_lines(const Fluxes& fx) {
    eleven(" TDIRECT", fx.extra[0]);
    eleven(" TDIFFUS", fx.extra[1]);
    eleven(" SPHALB", fx.extra[2]);
    eleven(" SEAALB", fx.extra[3]);
    eleven(" FLUX_R", fx.r);
    eleven(" FLUX_T", fx.t);
  }

  // 11 solar-zenith sections of one block; thet is read from the first,
  // jphi from every one (the last section of a file's last block decides).
  void sections(const BandValues& bv, int t, bool final_grids, bool final_jphi_block) {
    for (int i0 = 0; i0 < kNth0; ++i0) {
      out.skipped("  SOLAR ZENITH SECTION");
      if (i0 == 0) {
        thet_lines(final_grids);
      } else {
        // Three lines take the place of the three grid lines, so the rows of every section start
        // at the same offset.
        out.skipped("  VIEW ZENITH GRID AS IN THE FIRST SECTION");
        out.skipped("");
        out.skipped("  AZIMUTH  REFLECTANCE BY VIEW ZENITH");
      }
      const bool final_jphi = final_jphi_block && i0 == kNth0 - 1;
      for (int ip = 0; ip < kNphi; ++ip) {
        // Decoy azimuths are off by 1 to 5 degrees: ip = 7 gives 84 + 1 + 2 = 87 in place of 84.
        const int32_t jphi = f.decoys && !final_jphi ? jphi_degrees(ip + 1) + 1 + ip % 5 : jphi_degrees(ip + 1);
        const auto& row = bv.v[t][i0];
        out.begin();
        out.integer(1, 4, jphi);
        // One azimuth takes three lines of 7, 7 and 2 view zeniths; the last two fields are 11
        // columns wide instead of 10.
        for (int i = 0; i < 7; ++i) out.real(6 + 10 * i, 15 + 10 * i, row[i][ip], 3);
        out.end();
        out.begin();
        for (int i = 7; i < 14; ++i) out.real(6 + 10 * (i - 7), 15 + 10 * (i - 7), row[i][ip], 3);
        out.end();
        out.begin();
        out.real(6, 16, row[14][ip], 3);
        out.real(17, 27, row[15][ip], 3);
        out.end();
      }
    }
  }

  void noaerosol_block(int iwav, const BandValues& bv) {
    const bool last_file = iws == kNws;
    out.skipped(" MOLECULAR ATMOSPHERE OVER THE ROUGH SEA, NO AEROSOL");
    out.begin("  WAVELENGTH IN MICRONS");
    // Never final, because the aerosol blocks carry the same band's wavelength again.
    out.real(32, 37, maybe_decoy(false, kWave4[iwav - 1], 6, 4, iwav), 4);
    out.end();
    out.skipped(" SURFACE: COX AND MUNK SLOPES, FOAM, WATER-LEAVING LIGHT");
    out.skipped(" ATMOSPHERE: MOLECULAR SCATTERING ONLY");
    out.skipped("");
    out.skipped(" OPTICAL THICKNESS");
    out.skipped(" ---------------------------------------------");
    out.begin("  MOLECULAR OPTICAL THICKNESS", 1, "AEROSOL THICKNESS", 42);
    out.real(32, 37, rayleigh_tau_count(iwav), 4);
    out.real(70, 75, maybe_decoy(last_file, 0, 6, 4, iwav), 4);
    out.end();
    out.skipped("");
    out.skipped(" FLUX TERMS BY SOLAR ZENITH");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    thet0_lines(false);
    flux_lines(fluxes_noaerosol(iwav, kWindSpeed[iws - 1]));
    out.skipped(" REFLECTANCE TIMES COS(SOLAR ZENITH) OVER PI");
    sections(bv, 0, false, false);
  }

  void aerosol_block(int icase, int iwav, int itau, const BandValues& bv) {
    const ModeProps& p = m.props[big][iws - 1][icase - 1];
    const int b = iwav - 1;
    // True for the last wind of either family, so a test for the very last file also needs big.
    const bool last_file = iws == kNws;
    const bool last_of_band = itau == kNtau;                  // band properties
    // Relies on file_text() running itau fastest and icase slowest. For icase 2, iwav 7, itau 6
    // this is true while last_block is still false.
    const bool last_of_mode = last_of_band && iwav == kNwav;  // moments, ccn
    const bool last_block = last_of_mode && icase == mode_count(big);
    // iwav * 17 + itau peaks at 125, below 131, so each block of a file has its own base salt:
    // icase 2, iwav 3, itau 4 gives 262 + 51 + 4 = 317.
    const uint64_t salt = static_cast<uint64_t>(icase * 131 + iwav * 17 + itau);
    out.skipped(big ? " AEROSOL BLOCK, BIG MODE" : " AEROSOL BLOCK, SMALL MODE");
    out.begin("  WAVELENGTH IN MICRONS");
    // The test leaves out iwav on purpose of the per-band entry: each band's wavelength is settled
    // by its last thickness in the last big mode.
    out.real(32, 37, maybe_decoy(big && last_file && icase == kNbig && itau == kNtau, kWave4[b], 6, 4, salt), 4);
    out.end();
    out.skipped(" LOG-NORMAL SIZE DISTRIBUTION");
    out.skipped("");
    out.skipped(" ---------------------------------------------");
    out.begin("  MEDIAN RADIUS IN MICRONS", 1, "LN OF STANDARD DEVIATION", 42);
    // mode_props() gives rg and sigma the same counts at every wind, so they are settled in the
    // last wind's file; the moments below grow with the wind and are settled once per file.
    out.real(32, 37, maybe_decoy(last_file && last_of_mode, p.rg, 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_file && last_of_mode, p.sigma, 6, 4, salt + 1), 4);
    out.end();
    out.skipped("");
    out.begin("  EFFECTIVE RADIUS IN MICRONS");
    out.real(32, 37, p.reff, 4);
    out.end();
    out.begin("  MOMENTS ONE AND TWO", 1, "PER THOUSAND", 45);
    out.real(26, 37, maybe_decoy(last_of_mode, p.moments[0], 12, 4, salt), 4);
    out.real(64, 75, maybe_decoy(last_of_mode, p.moments[1], 12, 4, salt + 1), 4);
    out.end();
    out.begin("  MOMENTS THREE AND FOUR", 1, "PER THOUSAND", 45);
    out.real(26, 37, maybe_decoy(last_of_mode, p.moments[2], 12, 4, salt + 2), 4);
    out.real(64, 75, maybe_decoy(last_of_mode, p.moments[3], 12, 4, salt + 3), 4);
    out.end();
    out.begin("  SINGLE SCATTERING ALBEDO", 1, "ASYMMETRY FACTOR", 42);
    out.real(32, 37, maybe_decoy(last_of_band, p.omega[b], 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_of_band, p.assym[b], 6, 4, salt + 1), 4);
    out.end();
    out.begin("  CCN PER PARTICLE", 1, "BACKSCATTERING RATIO", 42);
    out.real(32, 37, big ? p.ccn : maybe_decoy(last_of_mode, p.ccn, 6, 4, salt), 4);
    out.real(70, 75, maybe_decoy(last_of_band, p.backsc[b], 6, 4, salt + 1), 4);
    out.end();
    out.begin("  SCATTERING", 1, "EXTINCTION", 45);
    out.real(26, 37, p.scat[b], 4);
    out.real(64, 75, maybe_decoy(last_of_band, p.ext[b], 12, 4, salt + 2), 4);
    out.end();
    out.skipped("");
    out.skipped(" OPTICAL THICKNESS");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    out.skipped("");
    out.begin("  MOLECULAR OPTICAL THICKNESS", 1, "AEROSOL THICKNESS", 42);
    out.real(32, 37, rayleigh_tau_count(iwav), 4);
    // itau starts at 2, so slots 1 to 5 are printed here; slot 0 belongs to the block without
    // aerosol.
    out.real(70, 75, maybe_decoy(last_file, p.tau[b][itau - 1], 6, 4, salt), 4);
    out.end();
    out.skipped("");
    out.skipped(" FLUX TERMS BY SOLAR ZENITH");
    out.skipped(" ---------------------------------------------");
    out.skipped("");
    thet0_lines(big && last_file && last_block);
    flux_lines(fluxes_mode(p, iwav, itau, kWindSpeed[iws - 1]));
    out.skipped(" REFLECTANCE TIMES COS(SOLAR ZENITH) OVER PI");
    // The azimuth flag omits big, so the last small-mode file also ends on true azimuths, while
    // the view grid is settled in the last big-mode file alone.
    sections(bv, itau - 1, big && last_file && last_block, last_file && last_block);
  }
};

// Runs after the line count check in file_text(), which thus covers the table lines alone.
void extra_lines(FileText& out) {
  out.raw_line(" LINES AFTER THE LAST BLOCK: NEVER READ");
  out.raw_line("  WAVELENGTH IN MICRONS         9.9999");
  out.raw_line("90.0    0.123 BAD     0.789     x.yz      1.5-3");
  out.raw_line("");
  for (int i = 0; i < 20; ++i) out.raw_line("  THET0:  ***       12.0      24.0      36.0      48.0      54.0      60.0");
  out.raw_line("  LAST LINE HAS NO LINE END");
  out.raw_text("  12   0.001     0.002");
}

uint64_t format_seed(uint32_t seed, bool big, int iws, const FormatOptions& f) {
  // One bit per option, placed above the family bit and the wind index and below the seed, so no
  // two combinations collide: seed 1, decoys alone, big, iws 3 gives 1048576 + 16384 + 128 + 3.
  uint64_t bits = (f.implied_decimals ? 1u : 0u) | (f.exponents ? 2u : 0u) | (f.inner_blanks ? 4u : 0u) |
                  (f.crlf ? 8u : 0u) | (f.noisy_skipped ? 16u : 0u) | (f.extra_lines ? 32u : 0u) |
                  (f.decoys ? 64u : 0u);
  return (static_cast<uint64_t>(seed) << 20) ^ (bits << 8) ^ (big ? 128u : 0u) ^ static_cast<uint64_t>(iws);
}

}  // namespace

std::string file_text(const Model& m, bool big, int iws, uint32_t seed, const FormatOptions& format) {
  std::string text;
  text.reserve(big ? 7u << 20 : 6u << 20);
  FileText out(format, format_seed(seed, big, iws, format), text);
  Writer w{m, format, out, big, iws};
  const double wind = kWindSpeed[iws - 1];
  auto geo = std::make_unique<Geometries>();
  make_geometries(m, wind, *geo);
  auto bv = std::make_unique<BandValues>();
  // Null props make band_values() fill slot 0, the one slot these blocks print.
  if (!big)
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      band_values(m, *geo, wind, nullptr, iwav, *bv);
      w.noaerosol_block(iwav, *bv);
    }
  for (int icase = 1; icase <= mode_count(big); ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      // One call covers all thicknesses of a mode and band, hence its place outside the itau loop.
      band_values(m, *geo, wind, &m.props[big][iws - 1][icase - 1], iwav, *bv);
      for (int itau = 2; itau <= kNtau; ++itau) w.aerosol_block(icase, iwav, itau, *bv);
    }
  if (out.lines() != (big ? kBigFileLines : kSmallFileLines)) throw std::logic_error("table file line count");
  if (format.extra_lines) extra_lines(out);
  return text;
}

}  // namespace tablegen
