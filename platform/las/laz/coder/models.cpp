#include "las/laz/coder/models.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace las::laz {

void BitModel::update() {
  // Halve the counts once they reach the limit, keeping bit 1 possible.
  bit_count_ += update_cycle_;
  if (bit_count_ > max_count) {
    bit_count_ = (bit_count_ + 1) >> 1;
    bit_0_count_ = (bit_0_count_ + 1) >> 1;
    if (bit_0_count_ == bit_count_) ++bit_count_;
  }
  const std::uint32_t scale = 0x80000000u / bit_count_;
  bit_0_prob_ = (bit_0_count_ * scale) >> (31 - length_shift);
  update_cycle_ = std::min<std::uint32_t>((5 * update_cycle_) >> 2, 64);
  bits_until_update_ = update_cycle_;
}

SymbolModel::SymbolModel(unsigned symbols)
    : symbols_(symbols),
      last_symbol_(symbols - 1),
      update_cycle_(symbols),
      entries_(symbols + 1) {
  assert(symbols >= 2 && symbols <= 2048);
  entries_.back() = {std::numeric_limits<std::uint32_t>::max(), 0};
  if (symbols > 2) {
    // Two entries a symbol: a decode rarely scans beyond its entry.
    unsigned table_bits = 2;
    while (symbols > (1u << (table_bits - 1))) ++table_bits;
    table_size_ = 1u << table_bits;
    table_shift_ = length_shift - table_bits;
  }
  update();
  update_cycle_ = (symbols + 6) >> 1;
  symbols_until_update_ = update_cycle_;
}

void SymbolModel::update() {
  total_count_ += update_cycle_;
  if (total_count_ > max_count) {
    total_count_ = 0;
    for (auto& entry : coded()) {
      entry.count = (entry.count + 1) >> 1;
      total_count_ += entry.count;
    }
  }
  const std::uint32_t scale = 0x80000000u / total_count_;
  std::uint32_t sum = 0;
  for (auto& entry : coded()) {
    entry.start = (scale * sum) >> (31 - length_shift);
    sum += entry.count;
  }
  if (!decoder_table_.empty()) fill_decoder_table();
  update_cycle_ = std::min((5 * update_cycle_) >> 2, (symbols_ + 6) << 3);
  symbols_until_update_ = update_cycle_;
}

void SymbolModel::make_decoder_table() {
  decoder_table_.assign(table_size_ + 1, 0);
  fill_decoder_table();
}

void SymbolModel::fill_decoder_table() {
  // Entry t > 0 of the table: the last symbol whose interval starts below t,
  // which is the number of symbols that start below t, less one. Counting
  // where each symbol starts and summing the counts up takes no branch per
  // symbol, as walking the runs of equal entries would.
  std::uint16_t* table = decoder_table_.data();
  std::fill(table, table + table_size_ + 1, std::uint16_t{0});
  for (const Entry& entry : coded()) ++table[(entry.start >> table_shift_) + 1];
  unsigned below = 0;
  for (unsigned t = 1; t <= table_size_; ++t) {
    below += table[t];
    table[t] = static_cast<std::uint16_t>(below - 1);
  }
}

}  // namespace las::laz
