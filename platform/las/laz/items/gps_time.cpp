/*
 * Codes each point's 64-bit GPS time as a difference from the last time, predicted as a whole
 * multiple of the last difference and coded in a context chosen by that multiplier. The version 1
 * decoder follows one sequence of times. Version 2 keeps four sequences, each with its own last
 * time, last difference and extreme counter, and a point may switch to another sequence or open a
 * new one from a full time. The version 2 encoder and decoder must choose the same symbols and
 * update the same state in the same order.
 */
#include "las/laz/items/gps_time.hpp"

#include "las/laz/items/item_tools.hpp"

namespace las::laz {

namespace {

// Version 2 symbols of the multiplier model: 0..multi_max - 1 a multiplier,
// then the negative multipliers down to multi_min, "unchanged", "full time"
// and three "switch to sequence last + i".
constexpr std::int32_t multi_max = 500;
constexpr std::int32_t multi_min = -10;
constexpr unsigned multi_unchanged = multi_max - multi_min + 1;
constexpr unsigned multi_full = multi_max - multi_min + 2;
// With multi_max 500 and multi_min -10, symbols 501 to 510 stand for -1 to -10. Symbol 511 is
// unchanged, 512 is full time, and 513 to 515 switch forward by one to three sequences, for 516
// symbols in all.
constexpr unsigned multi_symbols = multi_max - multi_min + 6;

// Version 1 symbols: multipliers up to v1_multi_max - 3, then "full time", "unchanged".
constexpr std::int32_t v1_multi_max = 512;

// The difference when it fits 32 bits.
bool fits_i32(std::int64_t diff) { return diff == static_cast<std::int32_t>(diff); }

// Subtracts in unsigned arithmetic, so far-apart times wrap modulo 2^64 instead of overflowing a
// signed value. fits_i32 then decides whether the difference can be used.
std::int64_t wrapping_diff(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_plus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Rounds half away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::int32_t quantize(float value) {
  return value >= 0 ? static_cast<std::int32_t>(value + 0.5f) : static_cast<std::int32_t>(value - 0.5f);
}

// Applies an extreme multiplier's difference once it has been seen four times running.
void count_extreme(std::int32_t& counter, std::int32_t& last_diff, std::int32_t diff) {
  // The counter rises once per call. The fourth call with no reset in between replaces the last
  // difference and restarts the count; a multiplier of 1 resets it.
  if (++counter > 3) {
    last_diff = diff;
    counter = 0;
  }
}

}  // namespace

GpsTimeDecoderV1::GpsTimeDecoderV1(const std::uint8_t* first) : last_time_(load<std::int64_t>(first)) {}

void GpsTimeDecoderV1::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  // With no last difference, the zero_diff symbol chooses: 0 keeps the time, 1 decodes a 32-bit
  // difference in context 0 and keeps it, and 2 reads the whole 64-bit time raw.
  if (last_diff_ == 0) {
    const unsigned multi = dec.decode_symbol(zero_diff_);
    if (multi == 1) {
      last_diff_ = time_.decompress(dec, 0, 0);
      last_time_ = wrapping_plus(last_time_, last_diff_);
    } else if (multi == 2) {
      last_time_ = static_cast<std::int64_t>(dec.read_int64());
    }
  } else {
    const auto multi = static_cast<std::int32_t>(dec.decode_symbol(multi_));
    // Symbols 0 to 509 are multipliers, 510 is a full time read raw, and 511 leaves the time
    // unchanged.
    if (multi < v1_multi_max - 2) {
      std::int32_t diff;
      if (multi == 1) {
        diff = time_.decompress(dec, last_diff_, 1);
        last_diff_ = diff;
        multi_extreme_counter_ = 0;
      } else if (multi == 0) {
        // Multiplier 0 predicts a quarter of the last difference (40 from 160) and counts as
        // extreme.
        diff = time_.decompress(dec, last_diff_ / 4, 2);
        count_extreme(multi_extreme_counter_, last_diff_, diff);
      } else {
        // Multipliers 2 to 9 use context 3, 10 to 49 use context 4, and 50 and up use context 5.
        // Symbol 509 also counts as extreme.
        const unsigned context = multi < 10 ? 3 : (multi < 50 ? 4 : 5);
        diff = time_.decompress(dec, wrapping_mul(multi, last_diff_), context);
        if (multi == v1_multi_max - 3) count_extreme(multi_extreme_counter_, last_diff_, diff);
      }
      last_time_ = wrapping_plus(last_time_, diff);
    } else if (multi < v1_multi_max - 1) {
      last_time_ = static_cast<std::int64_t>(dec.read_int64());
    }
  }
  store(item, last_time_);
}

template <typename Integer>
GpsTimeV2Context<Integer>::GpsTimeV2Context(const std::uint8_t* first) : multi(multi_symbols) {
  last_time[0] = load<std::int64_t>(first);
}

template struct GpsTimeV2Context<IntegerDecompressor>;
template struct GpsTimeV2Context<IntegerCompressor>;

void GpsTimeDecoderV2::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  decode_time(dec);
  store(item, c_.last_time[c_.last]);
}

void GpsTimeDecoderV2::decode_time(ArithmeticDecoder& dec) {
  auto& c = c_;
  auto full_time = [&] {
    // A full time takes the next of the four slots in turn, with 3 wrapping to 0, and overwrites
    // whatever sequence was there. Its high half is predicted from the current sequence's high
    // half before c.last moves, the same order the encoder uses.
    c.next = (c.next + 1) & 3;
    const auto high = static_cast<std::uint32_t>(
        c.time.decompress(dec, static_cast<std::int32_t>(static_cast<std::uint64_t>(c.last_time[c.last]) >> 32), 8));
    c.last_time[c.next] = static_cast<std::int64_t>((std::uint64_t{high} << 32) | dec.read_int());
    c.last = c.next;
    c.last_diff[c.last] = 0;
    c.multi_extreme_counter[c.last] = 0;
  };
  // A switch to another sequence is followed by that sequence's own code; a
  // corrupt stream cannot switch forever, as each switch consumes a symbol
  // and the stream's end stops the chunk.
  for (;;) {
    if (c.last_diff[c.last] == 0) {
      const unsigned multi = dec.decode_symbol(c.zero_diff);
      if (multi == 1) {
        c.last_diff[c.last] = c.time.decompress(dec, 0, 0);
        c.last_time[c.last] = wrapping_plus(c.last_time[c.last], c.last_diff[c.last]);
        c.multi_extreme_counter[c.last] = 0;
      } else if (multi == 2) {
        full_time();
      } else if (multi > 2) {
        // Symbols 3 to 5 switch forward by 1 to 3 sequences. Symbol 4 from sequence 3 gives (3 +
        // 2) & 3 = 1, and the loop then decodes the point again for that sequence.
        c.last = (c.last + multi - 2) & 3;
        if (!dec.failed()) continue;
      }
      return;
    }
    const unsigned multi = dec.decode_symbol(c.multi);
    std::int32_t& last_diff = c.last_diff[c.last];
    std::int32_t& counter = c.multi_extreme_counter[c.last];
    // The last difference itself is the prediction. Unlike version 1, the last difference is kept
    // rather than replaced by the decoded one.
    if (multi == 1) {
      c.last_time[c.last] = wrapping_plus(c.last_time[c.last], c.time.decompress(dec, last_diff, 1));
      counter = 0;
    } else if (multi < multi_unchanged) {
      std::int32_t diff;
      if (multi == 0) {
        // A ratio that rounded to 0 is coded from 0 in context 7 and counts toward replacing the
        // last difference.
        diff = c.time.decompress(dec, 0, 7);
        count_extreme(counter, last_diff, diff);
      } else if (multi < multi_max) {
        diff = c.time.decompress(dec, wrapping_mul(static_cast<std::int32_t>(multi), last_diff), multi < 10 ? 2 : 3);
      } else if (multi == multi_max) {
        diff = c.time.decompress(dec, wrapping_mul(multi_max, last_diff), 4);
        count_extreme(counter, last_diff, diff);
      } else {
        // Symbols 501 to 510 map to -1 to -10. Multipliers -1 to -9 use context 5, while -10
        // covers every ratio at or below it, uses context 6 and counts as extreme.
        const std::int32_t negative = multi_max - static_cast<std::int32_t>(multi);
        if (negative > multi_min) {
          diff = c.time.decompress(dec, wrapping_mul(negative, last_diff), 5);
        } else {
          diff = c.time.decompress(dec, wrapping_mul(multi_min, last_diff), 6);
          count_extreme(counter, last_diff, diff);
        }
      }
      c.last_time[c.last] = wrapping_plus(c.last_time[c.last], diff);
    } else if (multi == multi_full) {
      full_time();
    } else if (multi > multi_full) {
      // Symbols 513 to 515 switch forward by 1 to 3 sequences, as 3 to 5 do for zero_diff.
      c.last = (c.last + multi - multi_full) & 3;
      if (!dec.failed()) continue;
    }
    // Symbol 511, and a switch on a failed decoder, leave the time as it was.
    return;
  }
}

void GpsTimeEncoderV2::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  auto& c = c_;
  const auto time = load<std::int64_t>(item);
  for (;;) {
    const bool zero_last_diff = c.last_diff[c.last] == 0;
    if (time == c.last_time[c.last]) {
      if (zero_last_diff) {
        enc.encode_symbol(c.zero_diff, 0);
      } else {
        enc.encode_symbol(c.multi, multi_unchanged);
      }
      return;
    }
    const std::int64_t diff64 = wrapping_diff(time, c.last_time[c.last]);
    if (fits_i32(diff64)) {
      const auto diff = static_cast<std::int32_t>(diff64);
      std::int32_t& last_diff = c.last_diff[c.last];
      std::int32_t& counter = c.multi_extreme_counter[c.last];
      if (zero_last_diff) {
        enc.encode_symbol(c.zero_diff, 1);
        c.time.compress(enc, 0, diff, 0);
        last_diff = diff;
        counter = 0;
      } else {
        // The multiplier is the rounded ratio: a difference of 31 over a last difference of 10
        // gives 3, which predicts 30 in context 2.
        const std::int32_t multi = quantize(static_cast<float>(diff) / static_cast<float>(last_diff));
        if (multi == 1) {
          enc.encode_symbol(c.multi, 1);
          c.time.compress(enc, last_diff, diff, 1);
          counter = 0;
        } else if (multi > 0) {
          if (multi < multi_max) {
            enc.encode_symbol(c.multi, static_cast<unsigned>(multi));
            c.time.compress(enc, wrapping_mul(multi, last_diff), diff, multi < 10 ? 2 : 3);
          } else {
            enc.encode_symbol(c.multi, multi_max);
            c.time.compress(enc, wrapping_mul(multi_max, last_diff), diff, 4);
            count_extreme(counter, last_diff, diff);
          }
        } else if (multi < 0) {
          if (multi > multi_min) {
            enc.encode_symbol(c.multi, static_cast<unsigned>(multi_max - multi));
            c.time.compress(enc, wrapping_mul(multi, last_diff), diff, 5);
          } else {
            enc.encode_symbol(c.multi, static_cast<unsigned>(multi_max - multi_min));
            c.time.compress(enc, wrapping_mul(multi_min, last_diff), diff, 6);
            count_extreme(counter, last_diff, diff);
          }
        } else {
          // Reached when the ratio rounds to 0, that is, when |diff| is under half the last
          // difference.
          enc.encode_symbol(c.multi, 0);
          c.time.compress(enc, 0, diff, 7);
          count_extreme(counter, last_diff, diff);
        }
      }
      c.last_time[c.last] = time;
      return;
    }
    // Too far from this sequence: maybe close to another one.
    unsigned other = 1;
    while (other < 4 && !fits_i32(wrapping_diff(time, c.last_time[(c.last + other) & 3]))) ++other;
    // Switches to another sequence within 32-bit reach, tried in the order last + 1 to last + 3.
    // It uses the symbol the decoder maps back to the same offset, then loops to code the time
    // against that sequence.
    if (other < 4) {
      if (zero_last_diff) {
        enc.encode_symbol(c.zero_diff, other + 2);
      } else {
        enc.encode_symbol(c.multi, multi_full + other);
      }
      c.last = (c.last + other) & 3;
      continue;
    }
    // A new sequence, its time stored whole.
    if (zero_last_diff) {
      enc.encode_symbol(c.zero_diff, 2);
    } else {
      enc.encode_symbol(c.multi, multi_full);
    }
    // The high half is coded in context 8 against the current sequence's high half and the low
    // half is written raw, as the decoder's full_time reads them.
    c.time.compress(enc, static_cast<std::int32_t>(static_cast<std::uint64_t>(c.last_time[c.last]) >> 32),
                    static_cast<std::int32_t>(static_cast<std::uint64_t>(time) >> 32), 8);
    enc.write_int(static_cast<std::uint32_t>(time));
    c.next = (c.next + 1) & 3;
    c.last = c.next;
    c.last_diff[c.last] = 0;
    c.multi_extreme_counter[c.last] = 0;
    c.last_time[c.last] = time;
    return;
  }
}

}  // namespace las::laz
