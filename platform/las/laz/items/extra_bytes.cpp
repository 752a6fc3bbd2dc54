/*
 * Decodes extra bytes in version 1 through an 8-bit integer decompressor and in version 2 through
 * per-byte symbol models, and encodes version 2. Each keeps the previous point's bytes as the
 * prediction for the next point.
 */
#include "las/laz/items/extra_bytes.hpp"

#include "las/laz/items/item_tools.hpp"

namespace las::laz {

ExtraBytesDecoderV1::ExtraBytesDecoderV1(const std::uint8_t* first, std::size_t count)
    : last_(first, first + count), bytes_(8, static_cast<unsigned>(count)) {}

void ExtraBytesDecoderV1::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  for (std::size_t i = 0; i < last_.size(); ++i) {
    // Each byte is predicted from its own previous value, and only the low 8 bits of the result
    // are kept.
    last_[i] = static_cast<std::uint8_t>(bytes_.decompress(dec, last_[i], static_cast<unsigned>(i)));
    item[i] = last_[i];
  }
}

ExtraBytesDecoderV2::ExtraBytesDecoderV2(const std::uint8_t* first, std::size_t count)
    : last_(first, first + count), models_(count, SymbolModel(256)) {}

void ExtraBytesDecoderV2::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  for (std::size_t i = 0; i < last_.size(); ++i) {
    last_[i] = fold_u8(last_[i] + static_cast<int>(dec.decode_symbol(models_[i])));
    item[i] = last_[i];
  }
}

ExtraBytesEncoderV2::ExtraBytesEncoderV2(const std::uint8_t* first, std::size_t count)
    : last_(first, first + count), models_(count, SymbolModel(256)) {}

void ExtraBytesEncoderV2::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  for (std::size_t i = 0; i < last_.size(); ++i) {
    enc.encode_symbol(models_[i], fold_u8(int{item[i]} - int{last_[i]}));
    last_[i] = item[i];
  }
}

}  // namespace las::laz
