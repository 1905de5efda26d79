// The decimal-number grammar shared by the table fields and the observation
// lists: pure conversion of a span of characters.
//
// A number is an optional sign, a mantissa of digits with at most one point
// and at least one digit, and an optional exponent: E, e, D or d followed by
// an optionally signed integer, or a sign followed by digits right after the
// mantissa (1.25-3 is 1.25e-3). Blanks (spaces) anywhere are passed over, and
// a text of blanks alone reads as zero. A mantissa with a point is taken as
// written; one without a point has its last `implied_decimals` digits as the
// fraction, with leading zeros implied when it has fewer ('5' with 3 implied
// decimals is 0.005). The value is mantissa * 10^exponent rounded once to the
// nearest float (ties to even); a magnitude beyond the float range gives
// infinity, one below half the least subnormal zero, keeping the sign.
//
// An integer is an optional sign and digits within the int32 range, blanks
// passed over the same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace ocean {

// Outcome of a conversion. On failure, `stop` is the offset in the text where
// it stopped being a number: the character that cannot stand where it stands,
// or, for a text that ends too early (a lone sign, an exponent without
// digits), its last non-blank character.
struct DecimalStatus {
  bool ok = true;
  int stop = 0;
};

DecimalStatus read_decimal(std::string_view text, int implied_decimals, float& value);
DecimalStatus read_decimal_int(std::string_view text, int32_t& value);

}  // namespace ocean
