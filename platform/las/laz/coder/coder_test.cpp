/*
 * Tests the arithmetic coder and the integer compressor by round trip. random_ops builds a skewed
 * random sequence of modelled and raw operations, and encode runs it through ArithmeticEncoder
 * with fresh models, then ends the stream. decode_matching replays the same sequence through
 * ArithmeticDecoder. Its fresh models have the same sizes and are used in the same order, because
 * both sides adapt their models as they go. Further tests check truncated input, garbage input and
 * IntegerCompressor values and k.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "las/laz/coder/arithmetic_decoder.hpp"
#include "las/laz/coder/arithmetic_encoder.hpp"
#include "las/laz/coder/integer_compressor.hpp"
#include "las/laz/coder/models.hpp"

namespace las::laz {
namespace {

// One coded value: which operation, the model index or width, and the value.
struct Op {
  // param is the symbol model's index for symbol, the bit width for raw_bits, and unused
  // otherwise.
  enum Kind { bit, symbol, raw_bit, raw_bits, raw_short, raw_int, raw_int64 } kind;
  unsigned param;
  std::uint64_t value;
};

// A skewed random sequence, so that models adapt and long intervals and carries occur.
std::vector<Op> random_ops(std::uint32_t seed, std::size_t count, const std::vector<unsigned>& symbol_counts) {
  std::mt19937_64 rng(seed);
  std::vector<Op> ops;
  for (std::size_t i = 0; i < count; ++i) {
    const auto kind = static_cast<Op::Kind>(rng() % 7);
    switch (kind) {
      case Op::bit:
        // A 1 comes about one time in ten, which pushes the bit model's probability toward zero.
        ops.push_back({kind, 0, rng() % 10 == 0 ? 1u : 0u});
        break;
      case Op::symbol: {
        const unsigned m = rng() % symbol_counts.size();
        const unsigned n = symbol_counts[m];
        // Three times in four the symbol is min(n - 1, 3), so one symbol dominates; with n = 2
        // that symbol is 1.
        ops.push_back({kind, m, rng() % 4 == 0 ? rng() % n : std::min(n - 1, 3u)});
        break;
      }
      case Op::raw_bit:
        ops.push_back({kind, 0, rng() & 1});
        break;
      case Op::raw_bits: {
        const unsigned bits = 1 + rng() % 32;
        // The mask keeps the value within `bits` bits; at 32 bits it is 2^32 - 1, computed in 64
        // bits to avoid a shift of 32.
        ops.push_back({kind, bits, rng() & ((std::uint64_t{1} << bits) - 1)});
        break;
      }
      case Op::raw_short:
        ops.push_back({kind, 0, rng() & 0xFFFF});
        break;
      case Op::raw_int:
        ops.push_back({kind, 0, rng() & 0xFFFFFFFF});
        break;
      case Op::raw_int64:
        ops.push_back({kind, 0, rng()});
        break;
    }
  }
  return ops;
}

std::vector<SymbolModel> make_models(const std::vector<unsigned>& symbol_counts) {
  std::vector<SymbolModel> models;
  for (unsigned n : symbol_counts) models.emplace_back(n);
  return models;
}

std::vector<std::uint8_t> encode(const std::vector<Op>& ops, const std::vector<unsigned>& symbol_counts) {
  std::vector<std::uint8_t> out;
  // The encoder appends to `out`; done ends the stream with the bytes the decoder's look-ahead
  // needs.
  ArithmeticEncoder enc(out);
  BitModel bit_model;
  auto models = make_models(symbol_counts);
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::bit:
        enc.encode_bit(bit_model, op.value);
        break;
      case Op::symbol:
        enc.encode_symbol(models[op.param], op.value);
        break;
      case Op::raw_bit:
        enc.write_bit(op.value);
        break;
      case Op::raw_bits:
        enc.write_bits(op.param, op.value);
        break;
      case Op::raw_short:
        enc.write_short(op.value);
        break;
      case Op::raw_int:
        enc.write_int(op.value);
        break;
      case Op::raw_int64:
        enc.write_int64(op.value);
        break;
    }
  }
  enc.done();
  return out;
}

// Decodes `ops` back from `bytes`; returns how many matched before the first difference.
std::size_t decode_matching(const std::vector<Op>& ops, const std::vector<unsigned>& symbol_counts,
                            ArithmeticDecoder& dec) {
  BitModel bit_model;
  auto models = make_models(symbol_counts);
  // init reads the stream's first four bytes, so it must come before the first decode.
  dec.init();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    std::uint64_t got = 0;
    switch (op.kind) {
      case Op::bit:
        got = dec.decode_bit(bit_model);
        break;
      case Op::symbol:
        got = dec.decode_symbol(models[op.param]);
        break;
      case Op::raw_bit:
        got = dec.read_bit();
        break;
      case Op::raw_bits:
        got = dec.read_bits(op.param);
        break;
      case Op::raw_short:
        got = dec.read_short();
        break;
      case Op::raw_int:
        got = dec.read_int();
        break;
      case Op::raw_int64:
        got = dec.read_int64();
        break;
    }
    // Models have adapted to every earlier value, so the first mismatch makes every later result
    // meaningless.
    if (got != op.value) return i;
  }
  return ops.size();
}

TEST(ArithmeticCoder, DecodesWhatWasEncodedAndConsumesExactlyTheStream) {
  // Two symbols (searched without a table), then sizes decoded through tables, up to the largest.
  const std::vector<unsigned> symbol_counts{2, 3, 16, 17, 64, 256, 516, 2048};
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    // A count of 0 gives a stream holding only the bytes that done writes.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{20000}}) {
      const auto ops = random_ops(seed, count, symbol_counts);
      const auto bytes = encode(ops, symbol_counts);
      ArithmeticDecoder dec(bytes);
      EXPECT_EQ(decode_matching(ops, symbol_counts, dec), ops.size()) << "seed " << seed << " count " << count;
      EXPECT_FALSE(dec.failed());
      // The decoder must consume exactly the encoded bytes, no more and no fewer.
      EXPECT_EQ(dec.position(), bytes.size()) << "seed " << seed << " count " << count;
    }
  }
}

TEST(ArithmeticCoder, EncoderAppendsOneStreamAfterAnother) {
  const std::vector<unsigned> symbol_counts{5, 300};
  const auto first_ops = random_ops(7, 3000, symbol_counts);
  const auto second_ops = random_ops(8, 3000, symbol_counts);
  const auto first = encode(first_ops, symbol_counts);
  const auto second = encode(second_ops, symbol_counts);

  std::vector<std::uint8_t> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  // The decoder gets only the second stream's bytes, starting at its offset in the joined buffer,
  // and must give back the second sequence.
  ArithmeticDecoder dec(std::span<const std::uint8_t>(joined).subspan(first.size()));
  EXPECT_EQ(decode_matching(second_ops, symbol_counts, dec), second_ops.size());
}

TEST(ArithmeticDecoder, ReadingPastTheEndFailsInsteadOfOverrunning) {
  const std::vector<unsigned> symbol_counts{40};
  const auto ops = random_ops(11, 5000, symbol_counts);
  const auto bytes = encode(ops, symbol_counts);
  // Keeping 0 or 3 bytes starves init's four-byte read; half the stream, and all but the last
  // byte, run out partway through.
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    const std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + keep);
    ArithmeticDecoder dec(truncated);
    // The matched count is ignored; only the failure flag and the position bound are checked.
    decode_matching(ops, symbol_counts, dec);
    EXPECT_TRUE(dec.failed()) << "kept " << keep;
    EXPECT_LE(dec.position(), truncated.size());
  }
}

TEST(ArithmeticDecoder, GarbageDecodesToValidSymbols) {
  // All 0xFF starts the decoder at the top of its interval and keeps it
  // there, beyond where a valid stream can be; random bytes go anywhere.
  std::mt19937 rng(1);
  std::vector<std::uint8_t> random(100000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  for (const auto& garbage : {std::vector<std::uint8_t>(100000, 0xFF), random}) {
    for (unsigned symbols : {300u, 7u}) {
      ArithmeticDecoder dec(garbage);
      dec.init();
      SymbolModel model(symbols);
      // The loop ends when a read past the end sets failed; until then every symbol must be below
      // the model's count, and 5 raw bits below 32.
      while (!dec.failed()) {
        ASSERT_LT(dec.decode_symbol(model), symbols);
        ASSERT_LT(dec.read_bits(5), 32u);
      }
    }
  }
}

struct IntegerCase {
  // The same bits, contexts, bits_high and range build both the compressor and the decompressor.
  unsigned bits, contexts, bits_high;
  std::uint32_t range;
  std::int64_t low, high;  // the values coded lie in [low, high]
};

TEST(IntegerCompressor, RoundTripsValuesAndBitCounts) {
  // The cases cover the full 32-bit range, narrow ranges, 16, 8 and 18 bits, a bits_high of 4, and
  // bits 0 with ranges of 1000 and 1024.
  const IntegerCase cases[] = {
      {32, 3, 8, 0, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
      {32, 1, 8, 0, -1000, 1000},
      {16, 4, 8, 0, 0, 0xFFFF},
      {8, 6, 8, 0, 0, 255},
      {32, 2, 4, 0, -(1 << 24), 1 << 24},
      {18, 1, 8, 0, 0, (1 << 18) - 1},
      {0, 1, 8, 1000, 0, 999},
      {0, 2, 8, 1024, 0, 1023},
  };
  for (const auto& c : cases) {
    std::mt19937_64 rng(c.bits * 131 + c.range);
    std::vector<std::array<std::int32_t, 3>> values;  // pred, real, context
    for (int i = 0; i < 5000; ++i) {
      // The span is worked out in 64 bits so that the full int32 range fits: max - min = 2^32 - 1,
      // and + 1 gives 2^32.
      const auto span = static_cast<std::uint64_t>(c.high - c.low);
      auto pick = [&] { return static_cast<std::int32_t>(c.low + static_cast<std::int64_t>(rng() % (span + 1))); };
      const std::int32_t pred = pick();
      // Mostly near the prediction, sometimes anywhere, sometimes at the ends.
      std::int32_t real = pick();
      // Every third value lies within -3 to +3 of the prediction, clamped into [low, high].
      if (i % 3 == 0) real = static_cast<std::int32_t>(std::clamp<std::int64_t>(pred + (i % 7) - 3, c.low, c.high));
      // Every eleventh value sits at one end of the range, which overrides the line above.
      if (i % 11 == 0) real = static_cast<std::int32_t>(i % 2 ? c.low : c.high);
      values.push_back({pred, real, static_cast<std::int32_t>(rng() % c.contexts)});
    }
    std::vector<std::uint8_t> bytes;
    std::vector<unsigned> ks;
    {
      // This scope ends the encoder before the bytes are decoded.
      ArithmeticEncoder enc(bytes);
      IntegerCompressor ic(c.bits, c.contexts, c.bits_high, c.range);
      for (const auto& [pred, real, context] : values) {
        ic.compress(enc, pred, real, context);
        // k is recorded after each value, and the decompressor must report the same k after
        // decoding it.
        ks.push_back(ic.k());
      }
      enc.done();
    }
    ArithmeticDecoder dec(bytes);
    dec.init();
    IntegerDecompressor id(c.bits, c.contexts, c.bits_high, c.range);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& [pred, real, context] = values[i];
      ASSERT_EQ(id.decompress(dec, pred, context), real) << "bits " << c.bits << " range " << c.range << " at " << i;
      ASSERT_EQ(id.k(), ks[i]);
    }
    // A good stream neither runs past its end nor leaves bytes unread.
    EXPECT_FALSE(dec.failed());
    EXPECT_EQ(dec.position(), bytes.size());
  }
}

}  // namespace
}  // namespace las::laz
