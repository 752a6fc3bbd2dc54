/*
 * Reads, writes, builds and checks the LASzip VLR payload: a 34-byte fixed part, then one 6-byte
 * entry (type, size, version) for each item. parse and serialize use the same field order and
 * widths, so a parsed struct serializes back to the same layout. for_point_format builds the item
 * list a writer emits for a point format. check_point_format compares a parsed list with the one
 * the format requires. Both use the same format_items and item_size tables, so they agree on what
 * a format's items are. find ties these together for a header: it takes the first matching VLR,
 * parses it and checks it.
 */
#include "las/laz/chunks/laszip_vlr.hpp"

#include <algorithm>
#include <string>

#include "las/format/bytes.hpp"

namespace las::laz {

namespace {

// The fixed fields add up to 34 bytes: compressor 2, coder 2, major and minor version 1 each,
// revision 2, options 4, chunk size 4, the two special EVLR fields 8 each, item count 2.
constexpr std::size_t fixed_part = 34;
// Each item entry is three uint16 fields: type, size, version.
constexpr std::size_t item_part = 6;

// The vector grows by the width of T, and the value is stored in the new tail, so one-byte fields
// such as the version bytes take exactly one byte.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  out.resize(out.size() + sizeof value);
  store(out.data() + out.size() - sizeof value, value);
}

// The item types a point format consists of, without extra bytes.
std::vector<ItemType> format_items(std::uint8_t format) {
  using enum ItemType;
  // Formats above 10 give an empty list, which both callers report as "cannot be compressed". The
  // order matters, because check_point_format compares items position by position.
  switch (format) {
    case 0:
      return {point10};
    case 1:
      return {point10, gpstime11};
    case 2:
      return {point10, rgb12};
    case 3:
      return {point10, gpstime11, rgb12};
    case 4:
      return {point10, gpstime11, wavepacket13};
    case 5:
      return {point10, gpstime11, rgb12, wavepacket13};
    case 6:
      return {point14};
    case 7:
      return {point14, rgb14};
    case 8:
      return {point14, rgbnir14};
    case 9:
      return {point14, wavepacket14};
    case 10:
      return {point14, rgbnir14, wavepacket14};
    default:
      return {};
  }
}

// Sizes of the fixed-size item types; byte items have no fixed size, so the default gives 0, and
// the callers pass only types from format_items.
std::uint16_t item_size(ItemType type) {
  using enum ItemType;
  switch (type) {
    case point10:
      return 20;
    case gpstime11:
      return 8;
    case rgb12:
      return 6;
    case wavepacket13:
      return 29;
    case point14:
      return 30;
    case rgb14:
      return 6;
    case rgbnir14:
      return 8;
    case wavepacket14:
      return 29;
    default:
      return 0;
  }
}

}  // namespace

Error codec_error(std::string_view what) { return Error(std::string("laszip error: ") + std::string(what)); }

// The type groups from SHORT to DOUBLE fall to the default, so parse refuses them whatever their
// version (the test's "item type 5" case).
bool LaszipItem::is_known() const {
  switch (type) {
    case ItemType::point10:
    case ItemType::gpstime11:
    case ItemType::rgb12:
    case ItemType::byte:
      return version == 1 || version == 2;
    case ItemType::wavepacket13:
      return version == 1;
    case ItemType::point14:
    case ItemType::rgb14:
    case ItemType::rgbnir14:
    case ItemType::wavepacket14:
    case ItemType::byte14:
      return version == 3 || version == 4;
    default:
      return false;
  }
}

std::string_view item_type_name(ItemType type) {
  using enum ItemType;
  // The switch covers every enumerator; the return after it handles values cast from file data
  // that match none.
  switch (type) {
    case byte:
      return "BYTE";
    case short_:
      return "SHORT";
    case int_:
      return "INT";
    case long_:
      return "LONG";
    case float_:
      return "FLOAT";
    case double_:
      return "DOUBLE";
    case point10:
      return "POINT10";
    case gpstime11:
      return "GPSTIME11";
    case rgb12:
      return "RGB12";
    case wavepacket13:
      return "WAVEPACKET13";
    case point14:
      return "POINT14";
    case rgb14:
      return "RGB14";
    case rgbnir14:
      return "RGBNIR14";
    case wavepacket14:
      return "WAVEPACKET14";
    case byte14:
      return "BYTE14";
  }
  return "unknown";
}

std::expected<LaszipVlr, Error> LaszipVlr::parse(std::span<const std::uint8_t> data) {
  // The length is checked first so that every fixed-field load below stays inside data.
  if (data.size() < fixed_part) {
    return std::unexpected(
        codec_error(std::string("the LASzip VLR is too short (") + std::to_string(data.size()) + " bytes)"));
  }
  LaszipVlr vlr;
  const auto compressor = load<std::uint16_t>(data.data() + 0);
  // Compressor 0 (none) and values above 3 are refused before the cast, so vlr.compressor only
  // holds 1 to 3.
  if (compressor < 1 || compressor > 3) {
    return std::unexpected(codec_error(std::string("unknown compressor ") + std::to_string(compressor)));
  }
  vlr.compressor = static_cast<Compressor>(compressor);
  vlr.coder = load<std::uint16_t>(data.data() + 2);
  if (vlr.coder != 0) return std::unexpected(codec_error(std::string("unknown coder ") + std::to_string(vlr.coder)));
  vlr.version_major = data[4];
  vlr.version_minor = data[5];
  vlr.version_revision = load<std::uint16_t>(data.data() + 6);
  vlr.options = load<std::uint32_t>(data.data() + 8);
  vlr.chunk_size = load<std::uint32_t>(data.data() + 12);
  vlr.special_evlr_count = load<std::int64_t>(data.data() + 16);
  vlr.special_evlr_offset = load<std::int64_t>(data.data() + 24);
  const auto item_count = load<std::uint16_t>(data.data() + 32);
  // The size must match exactly. For example, 3 items need 34 + 6 * 3 = 52 bytes; 46 or 58 bytes
  // fail. A uint16 count times 6 cannot overflow size_t.
  if (data.size() != fixed_part + item_part * item_count) {
    return std::unexpected(codec_error(std::string("the LASzip VLR has ") + std::to_string(data.size()) +
                                       " bytes but " + std::to_string(item_count) + " items need " +
                                       std::to_string(fixed_part + item_part * item_count)));
  }
  for (std::size_t i = 0; i < item_count; ++i) {
    const std::size_t at = fixed_part + item_part * i;
    // The three loads follow the entry's field order (type, size, version), which is also
    // LaszipItem's member order for the aggregate initialization.
    LaszipItem item{static_cast<ItemType>(load<std::uint16_t>(data.data() + at)),
                    load<std::uint16_t>(data.data() + at + 2), load<std::uint16_t>(data.data() + at + 4)};
    // The first unsupported item ends the parse; nothing is returned for the items before it.
    if (!item.is_known()) {
      return std::unexpected(codec_error(std::string("item type ") + std::to_string(static_cast<unsigned>(item.type)) +
                                         " version " + std::to_string(item.version) + " is not supported"));
    }
    vlr.items.push_back(item);
  }
  return vlr;
}

// The fields are written in the order and widths parse reads them, so parse(serialize()) gives
// back an equal struct.
std::vector<std::uint8_t> LaszipVlr::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(fixed_part + item_part * items.size());
  append_le(out, static_cast<std::uint16_t>(compressor));
  append_le(out, coder);
  append_le(out, version_major);
  append_le(out, version_minor);
  append_le(out, version_revision);
  append_le(out, options);
  append_le(out, chunk_size);
  append_le(out, special_evlr_count);
  append_le(out, special_evlr_offset);
  append_le(out, static_cast<std::uint16_t>(items.size()));
  for (const auto& item : items) {
    append_le(out, static_cast<std::uint16_t>(item.type));
    append_le(out, item.size);
    append_le(out, item.version);
  }
  return out;
}

std::expected<LaszipVlr, Error> LaszipVlr::for_point_format(std::uint8_t format, std::uint16_t extra_bytes,
                                                            std::uint32_t chunk_size) {
  const auto types = format_items(format);
  if (types.empty())
    return std::unexpected(
        codec_error(std::string("point format ") + std::to_string(format) + " cannot be compressed"));
  LaszipVlr vlr;
  vlr.chunk_size = chunk_size;
  // Formats 6 to 10 use the layered compressor and version 3 items. Formats 0 to 5 use version 2,
  // except WAVEPACKET13, which is_known accepts only as version 1.
  const bool extended = format >= 6;
  vlr.compressor = extended ? Compressor::layered_chunked : Compressor::pointwise_chunked;
  for (ItemType type : types) {
    const std::uint16_t version = extended ? 3 : (type == ItemType::wavepacket13 ? 1 : 2);
    vlr.items.push_back({type, item_size(type), version});
  }
  // Extra bytes become one trailing byte item of that size. For example, format 2 with 3 extra
  // bytes gives POINT10 20, RGB12 6, BYTE 3, which makes 29-byte records.
  if (extra_bytes != 0) {
    vlr.items.push_back({extended ? ItemType::byte14 : ItemType::byte, extra_bytes, std::uint16_t(extended ? 3 : 2)});
  }
  return vlr;
}

std::expected<LaszipVlr, Error> LaszipVlr::find(const Header& header) {
  const auto& vlrs = header.vlrs();
  // Only the first VLR that is_record accepts is used; later ones are ignored even when the first
  // fails to parse or check.
  const auto found = std::find_if(vlrs.begin(), vlrs.end(), is_record);
  if (found == vlrs.end()) return std::unexpected(Error("laszip vlr not found"));
  auto vlr = parse(found->data);
  if (!vlr) return std::unexpected(vlr.error());
  const PointFormat& format = header.point_format();
  // The header's record length is checked against the sum of the item sizes, so the items must
  // cover the whole record.
  if (auto fits = vlr->check_point_format(format.id, static_cast<std::uint16_t>(format.record_length())); !fits) {
    return std::unexpected(fits.error());
  }
  return vlr;
}

Vlr LaszipVlr::record() const {
  // The payload is the fresh serialize() output, wrapped under the fixed user id, record id and
  // description.
  return Vlr{0, std::string(user_id), record_id, std::string(description), serialize()};
}

std::expected<void, Error> LaszipVlr::check_point_format(std::uint8_t format, std::uint16_t record_length) const {
  auto mismatch = [&](std::string_view why) {
    return std::unexpected(codec_error(std::string("the LASzip VLR does not match point format ") +
                                       std::to_string(format) + " with record length " + std::to_string(record_length) +
                                       ": " + std::string(why)));
  };
  const auto types = format_items(format);
  if (types.empty()) return mismatch("the format cannot be compressed");
  const bool extended = format >= 6;
  // Formats 6 to 10 must use the layered compressor, and formats 0 to 5 must use any other;
  // compressors 1 and 2 both pass for the older formats.
  if ((compressor == Compressor::layered_chunked) != extended) {
    return mismatch(std::string("compressor ") + std::to_string(static_cast<unsigned>(compressor)) +
                    " does not fit the format");
  }
  std::size_t i = 0;
  for (ItemType type : types) {
    // Type and size are compared here; versions were already limited by parse. A POINT10 of 19
    // bytes fails with the same message as a wrong type.
    if (i >= items.size() || items[i].type != type || items[i].size != item_size(type)) {
      return mismatch(std::string("item ") + std::to_string(i + 1) + " should be " + std::string(item_type_name(type)));
    }
    ++i;
  }
  // At most one item may follow the format's own: a byte item of the format's family, and it must
  // be last. Its size is covered by the record length check below.
  if (i < items.size()) {
    const ItemType extra = extended ? ItemType::byte14 : ItemType::byte;
    if (items[i].type != extra || i + 1 != items.size()) return mismatch("unexpected items after the point's own");
  }
  // For example, format 1 items POINT10 20, GPSTIME11 8, BYTE 2 sum to 30, so a header record
  // length of 31 fails here.
  if (record_length != this->record_length()) {
    return mismatch(std::string("the items make records of ") + std::to_string(this->record_length()) + " bytes");
  }
  return {};
}

std::size_t LaszipVlr::record_length() const {
  // The sum is taken in size_t, so many large items cannot wrap a 16-bit total.
  std::size_t sum = 0;
  for (const auto& item : items) sum += item.size;
  return sum;
}

}  // namespace las::laz
