/*
 * Reads a LAS header, its VLRs and its EVLRs from a file into a Header, and turns a Header back
 * into the header, VLR and EVLR bytes. read_header checks the signature and version, reads up to
 * 375 bytes and then the whole stated header size, and decodes the fields at the fixed offsets in
 * `at`. It then walks the VLRs between the header and the point data, and the EVLRs from their
 * stated start to the end of the file. Each length the file states is compared with the bytes left
 * before anything is read by it. On writing, sizes, offsets and legacy counts are derived from the
 * Header, so point_data_offset, encode_header and encode_vlrs agree on one layout.
 */
#include "las/format/header_codec.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "las/format/bytes.hpp"

namespace las {
namespace {

// VLR header: reserved (2), user id (16), record id (2), data length (2), description (32) = 54;
// the EVLR header widens the length to 8 bytes, which moves the description to 28 and gives 60.
constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::size_t kEvlrHeaderSize = 60;
// Legacy counts are 32-bit fields; a count above this is written as 0 there.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Byte offsets of the header fields.
namespace at {
constexpr std::size_t kFileSourceId = 4;
constexpr std::size_t kGlobalEncoding = 6;
constexpr std::size_t kGuid = 8;
constexpr std::size_t kVersion = 24;
constexpr std::size_t kSystemIdentifier = 26;
constexpr std::size_t kGeneratingSoftware = 58;
constexpr std::size_t kCreationDay = 90;
constexpr std::size_t kCreationYear = 92;
constexpr std::size_t kHeaderSize = 94;
constexpr std::size_t kPointDataOffset = 96;
constexpr std::size_t kNumberOfVlrs = 100;
constexpr std::size_t kPointFormat = 104;
constexpr std::size_t kRecordLength = 105;
constexpr std::size_t kLegacyCount = 107;
constexpr std::size_t kLegacyByReturn = 111;
// Scales are three doubles for x, y, z at 131, 139 and 147, and offsets follow at 155; bounds are
// six doubles from 179 in the order max x, min x, max y, min y, max z, min z.
constexpr std::size_t kScale = 131;
constexpr std::size_t kOffset = 155;
constexpr std::size_t kMaxX = 179;
// 227 is where the 1.0 to 1.2 header ends; 1.3 adds the 8-byte waveform start (235), and 1.4 adds
// the EVLR start, the EVLR count, the 64-bit count and 15 by-return counts (375).
constexpr std::size_t kWaveformStart = 227;
constexpr std::size_t kEvlrStart = 235;
constexpr std::size_t kEvlrCount = 243;
constexpr std::size_t kCount = 247;
constexpr std::size_t kByReturn = 255;
}  // namespace at

// Fixed-size text fields keep their bytes up to the trailing NULs.
std::string read_text(const std::uint8_t* at, std::size_t size) {
  // Only trailing NULs go, interior ones stay: "ab\0c\0\0" of size 6 gives "ab\0c", and an all-NUL
  // field gives an empty string.
  std::size_t length = size;
  while (length > 0 && at[length - 1] == 0) --length;
  return std::string(reinterpret_cast<const char*>(at), length);
}

// Copies at most `size` bytes; callers pass zero-filled buffers, so a shorter text ends up
// NUL-padded.
void write_text(std::uint8_t* at, const std::string& text, std::size_t size) {
  std::memcpy(at, text.data(), std::min(text.size(), size));
}

// Renders the four signature bytes for an error message: printable ASCII stays, and anything else
// becomes \x plus two lowercase hex digits. Backslash and quote are escaped too because the
// message puts the text in quotes.
std::string signature_text(const std::uint8_t* bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

// The VLRs fill [begin, end); what follows the last one is kept as padding.
std::expected<std::uint64_t, Error> read_vlrs(const io::InputFile& file, std::uint32_t count, std::uint64_t begin,
                                              std::uint64_t end, std::vector<Vlr>& vlrs) {
  // Returns the position just past the last VLR; position never exceeds `end`, so `end - position`
  // cannot wrap.
  std::uint64_t position = begin;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto runs_past = [&] {
      return Error("VLR " + std::to_string(i + 1) + " of " + std::to_string(count) +
                   " runs past the start of the point data at byte " + std::to_string(end));
    };
    // Example: end 400 and position 375 leave 25 bytes, fewer than a 54-byte VLR header.
    if (end - position < kVlrHeaderSize) return std::unexpected(runs_past());
    std::uint8_t head[kVlrHeaderSize];
    if (auto read = file.read_at(position, head); !read) return std::unexpected(read.error());
    const std::uint16_t length = load<std::uint16_t>(head + 20);
    // The remaining bytes are compared with the length, rather than adding the length to position,
    // so a large length cannot overflow.
    if (end - position - kVlrHeaderSize < length) return std::unexpected(runs_past());
    Vlr vlr{load<std::uint16_t>(head), read_text(head + 2, 16), load<std::uint16_t>(head + 18),
            read_text(head + 22, 32), std::vector<std::uint8_t>(length)};
    if (auto read = file.read_at(position + kVlrHeaderSize, vlr.data); !read) return std::unexpected(read.error());
    vlrs.push_back(std::move(vlr));
    // Bounded by the check above, so position stays at or below `end`.
    position += kVlrHeaderSize + length;
  }
  return position;
}

std::expected<void, Error> read_evlrs(const io::InputFile& file, std::uint32_t count, std::uint64_t begin,
                                      std::vector<Vlr>& evlrs) {
  // EVLRs may run to the end of the file; nothing follows them that needs a bound.
  const std::uint64_t end = file.size();
  std::uint64_t position = begin;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto runs_past = [&] {
      return Error("EVLR " + std::to_string(i + 1) + " of " + std::to_string(count) +
                   " runs past the end of the file at byte " + std::to_string(end));
    };
    // `position > end` is tested first because `begin` comes from the file and the subtraction
    // after it would wrap.
    if (position > end || end - position < kEvlrHeaderSize) return std::unexpected(runs_past());
    std::uint8_t head[kEvlrHeaderSize];
    if (auto read = file.read_at(position, head); !read) return std::unexpected(read.error());
    const std::uint64_t length = load<std::uint64_t>(head + 20);
    if (end - position - kEvlrHeaderSize < length) return std::unexpected(runs_past());
    // The 64-bit length is turned into an in-memory size before allocating; when memory_size gives
    // no value, the EVLR is refused instead.
    const auto held = memory_size(length);
    if (!held) {
      return std::unexpected(Error("EVLR " + std::to_string(i + 1) + " of " + std::to_string(count) + " holds " +
                                   std::to_string(length) + " bytes, more than this machine can hold in memory"));
    }
    Vlr evlr{load<std::uint16_t>(head), read_text(head + 2, 16), load<std::uint16_t>(head + 18),
             read_text(head + 28, 32), std::vector<std::uint8_t>(*held)};
    if (auto read = file.read_at(position + kEvlrHeaderSize, evlr.data); !read) return std::unexpected(read.error());
    evlrs.push_back(std::move(evlr));
    position += kEvlrHeaderSize + length;
  }
  return {};
}

// Bytes the VLRs take when written: two VLRs with 10 and 0 data bytes take 54 + 10 + 54 = 118.
std::uint64_t vlrs_size(const Header& header) {
  std::uint64_t size = 0;
  for (const Vlr& vlr : header.vlrs()) size += kVlrHeaderSize + vlr.data.size();
  return size;
}

}  // namespace

std::expected<FileHeader, Error> read_header(const io::InputFile& file) {
  std::uint8_t start[4];
  if (file.size() < sizeof start) {
    return std::unexpected(Error("the file is too short to be a LAS file (" + std::to_string(file.size()) + " bytes)"));
  }
  if (auto read = file.read_at(0, start); !read) return std::unexpected(read.error());
  if (std::memcmp(start, "LASF", 4) != 0) {
    return std::unexpected(Error("the file signature is not 'LASF': '" + signature_text(start) + "'"));
  }
  // 375 is the largest header a supported version defines, so one read covers every fixed field; a
  // file below 227 bytes cannot hold even the smallest header.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 375)));
  if (bytes.size() < 227) {
    return std::unexpected(Error("the header is truncated: the file has " + std::to_string(file.size()) + " bytes"));
  }
  if (auto read = file.read_at(0, bytes); !read) return std::unexpected(read.error());

  HeaderFields f;
  f.version = {bytes[at::kVersion], bytes[at::kVersion + 1]};
  if (!f.version.is_supported()) return std::unexpected(Error("version " + f.version.text() + " is not supported"));
  const std::uint16_t header_size = load<std::uint16_t>(&bytes[at::kHeaderSize]);
  // A stated header size below the version's own would put fixed fields inside the VLRs.
  if (header_size < f.version.header_size()) {
    return std::unexpected(Error("the header is too small (" + std::to_string(header_size) + " bytes)"));
  }
  // A header larger than the bytes read so far is read again whole, so its padding can be kept.
  if (header_size > bytes.size()) {
    bytes.resize(header_size);
    if (auto read = file.read_at(0, bytes); !read) return std::unexpected(read.error());
  }

  const std::uint8_t format_byte = bytes[at::kPointFormat];
  // Either top bit marks compression and the low six bits are the format id: 0x83 gives compressed
  // format 3.
  f.compressed = (format_byte & 0xC0) != 0;
  f.point_format.id = format_byte & 0x3F;
  if (!f.version.supports(f.point_format)) {
    return std::unexpected(
        Error("version " + f.version.text() + " does not support format " + std::to_string(f.point_format.id)));
  }
  const std::uint16_t record_length = load<std::uint16_t>(&bytes[at::kRecordLength]);
  if (record_length < f.point_format.base_length()) {
    return std::unexpected(Error("the point record length " + std::to_string(record_length) + " is shorter than format " +
                                 std::to_string(f.point_format.id) + " needs (" +
                                 std::to_string(f.point_format.base_length()) + " bytes)"));
  }
  // A record length of the format's base length plus 6 yields 6 extra bytes; the check above keeps
  // this from going below zero.
  f.point_format.extra_bytes = record_length - f.point_format.base_length();

  f.file_source_id = load<std::uint16_t>(&bytes[at::kFileSourceId]);
  f.global_encoding = load<std::uint16_t>(&bytes[at::kGlobalEncoding]);
  std::memcpy(f.guid.data(), &bytes[at::kGuid], f.guid.size());
  f.system_identifier = read_text(&bytes[at::kSystemIdentifier], 32);
  f.generating_software = read_text(&bytes[at::kGeneratingSoftware], 32);
  f.creation_day_of_year = load<std::uint16_t>(&bytes[at::kCreationDay]);
  f.creation_year = load<std::uint16_t>(&bytes[at::kCreationYear]);
  f.transforms = {{load<double>(&bytes[at::kScale]), load<double>(&bytes[at::kOffset])},
                  {load<double>(&bytes[at::kScale + 8]), load<double>(&bytes[at::kOffset + 8])},
                  {load<double>(&bytes[at::kScale + 16]), load<double>(&bytes[at::kOffset + 16])}};
  // Max and min are interleaved in the file, so max comes from offsets +0, +16, +32 and min from
  // +8, +24, +40.
  f.bounds.max = {load<double>(&bytes[at::kMaxX]), load<double>(&bytes[at::kMaxX + 16]),
                  load<double>(&bytes[at::kMaxX + 32])};
  f.bounds.min = {load<double>(&bytes[at::kMaxX + 8]), load<double>(&bytes[at::kMaxX + 24]),
                  load<double>(&bytes[at::kMaxX + 40])};

  // The 32-bit legacy counts are read first; a 1.4 file whose 64-bit fields are all zero keeps
  // these values.
  f.number_of_points = load<std::uint32_t>(&bytes[at::kLegacyCount]);
  for (int i = 0; i < 5; ++i) f.number_of_points_by_return[i] = load<std::uint32_t>(&bytes[at::kLegacyByReturn + 4 * i]);
  std::uint64_t evlr_start = 0;
  std::uint32_t evlr_count = 0;
  if (f.version.minor >= 3) f.waveform_start = load<std::uint64_t>(&bytes[at::kWaveformStart]);
  if (f.version.minor >= 4) {
    evlr_start = load<std::uint64_t>(&bytes[at::kEvlrStart]);
    evlr_count = load<std::uint32_t>(&bytes[at::kEvlrCount]);
    // Legacy fields are zero for the formats and counts they cannot hold.
    if (const auto count = load<std::uint64_t>(&bytes[at::kCount]); count != 0) f.number_of_points = count;
    std::array<std::uint64_t, 15> by_return{};
    for (int i = 0; i < 15; ++i) by_return[i] = load<std::uint64_t>(&bytes[at::kByReturn + 8 * i]);
    if (std::any_of(by_return.begin(), by_return.end(), [](std::uint64_t n) { return n != 0; })) {
      f.number_of_points_by_return = by_return;
    }
  }
  // Example: a 1.2 header stating 300 bytes keeps the 73 bytes from 227 to 300; equal sizes keep
  // none.
  f.header_padding.assign(bytes.begin() + f.version.header_size(), bytes.begin() + header_size);

  const std::uint64_t offset = load<std::uint32_t>(&bytes[at::kPointDataOffset]);
  // The point data must start between the end of the header and the end of the file; both VLR
  // reading and the padding size depend on it.
  if (offset < header_size) {
    return std::unexpected(Error("the point data starts at byte " + std::to_string(offset) + ", inside the header (" +
                                 std::to_string(header_size) + " bytes)"));
  }
  if (offset > file.size()) {
    return std::unexpected(Error("the point data starts at byte " + std::to_string(offset) +
                                 ", past the end of the file (" + std::to_string(file.size()) + " bytes)"));
  }
  // The VLRs are read from the end of the header up to the point data; the bytes left between the
  // last one and the point data become the padding.
  const auto vlrs_end = read_vlrs(file, load<std::uint32_t>(&bytes[at::kNumberOfVlrs]), header_size, offset, f.vlrs);
  if (!vlrs_end) return std::unexpected(vlrs_end.error());
  f.vlr_padding.resize(static_cast<std::uint32_t>(offset - *vlrs_end));  // below the 32-bit point data offset
  // The padding is kept byte for byte so that encode_vlrs writes it back and the point data offset
  // stays the same.
  if (auto read = file.read_at(*vlrs_end, f.vlr_padding); !read) return std::unexpected(read.error());

  std::uint64_t limit = file.size();
  // With EVLRs present the point data ends where they begin; without them it may run to the end of
  // the file.
  if (evlr_count > 0) {
    if (evlr_start < offset || evlr_start > file.size()) {
      return std::unexpected(Error("the EVLRs start at byte " + std::to_string(evlr_start) +
                                   ", outside the file after the point data (" + std::to_string(offset) + " to " +
                                   std::to_string(file.size()) + ")"));
    }
    limit = evlr_start;
  }
  // Points running into the EVLRs are a broken header; points running past the
  // end of the file are a truncated file, which fails when the reading gets there.
  if (!f.compressed && evlr_count > 0 && f.number_of_points > (limit - offset) / record_length) {
    return std::unexpected(short_point_data(f.number_of_points, record_length, limit - offset));
  }
  // With no EVLRs the loop runs zero times and evlr_start is not used.
  if (auto read = read_evlrs(file, evlr_count, evlr_start, f.evlrs); !read) return std::unexpected(read.error());
  return FileHeader{Header::as_read(std::move(f)), offset, limit};
}

Error short_point_data(std::uint64_t points, std::size_t record_length, std::uint64_t available) {
  return Error("the header announces " + std::to_string(points) + " points of " + std::to_string(record_length) +
               " bytes, but the file holds " + std::to_string(available) + " bytes of point data");
}

// Mirrors the read layout: a 1.2 header without padding and with one 10-byte VLR puts the points
// at 227 + 54 + 10 = 291.
std::uint64_t point_data_offset(const Header& header) {
  const HeaderFields& f = header.fields();
  return f.version.header_size() + f.header_padding.size() + vlrs_size(header) + f.vlr_padding.size();
}

std::vector<std::uint8_t> encode_header(const Header& header, std::uint64_t evlr_start) {
  const HeaderFields& f = header.fields();
  // Zero-filled so that text fields come out NUL-padded and fields the version lacks stay 0.
  std::vector<std::uint8_t> bytes(f.version.header_size(), 0);
  std::memcpy(bytes.data(), "LASF", 4);
  store<std::uint16_t>(&bytes[at::kFileSourceId], f.file_source_id);
  store<std::uint16_t>(&bytes[at::kGlobalEncoding], f.global_encoding);
  std::memcpy(&bytes[at::kGuid], f.guid.data(), f.guid.size());
  bytes[at::kVersion] = f.version.major;
  bytes[at::kVersion + 1] = f.version.minor;
  write_text(&bytes[at::kSystemIdentifier], f.system_identifier, 32);
  write_text(&bytes[at::kGeneratingSoftware], f.generating_software, 32);
  store<std::uint16_t>(&bytes[at::kCreationDay], f.creation_day_of_year);
  store<std::uint16_t>(&bytes[at::kCreationYear], f.creation_year);
  // The stated size counts the kept padding that is appended at the end.
  store<std::uint16_t>(&bytes[at::kHeaderSize], static_cast<std::uint16_t>(bytes.size() + f.header_padding.size()));
  store<std::uint32_t>(&bytes[at::kPointDataOffset], static_cast<std::uint32_t>(point_data_offset(header)));
  store<std::uint32_t>(&bytes[at::kNumberOfVlrs], static_cast<std::uint32_t>(f.vlrs.size()));
  // Only bit 7 marks compression here, even for a header read with bit 6.
  bytes[at::kPointFormat] = f.point_format.id | (f.compressed ? 0x80 : 0);
  store<std::uint16_t>(&bytes[at::kRecordLength], static_cast<std::uint16_t>(f.point_format.record_length()));

  // Legacy counts: what fits, and nothing for the extended formats of 1.4.
  const bool legacy = !f.point_format.is_extended() && f.number_of_points <= kMaxU32;
  store<std::uint32_t>(&bytes[at::kLegacyCount], legacy ? static_cast<std::uint32_t>(f.number_of_points) : 0);
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t n = f.number_of_points_by_return[i];
    store<std::uint32_t>(&bytes[at::kLegacyByReturn + 4 * i], legacy && n <= kMaxU32 ? static_cast<std::uint32_t>(n) : 0);
  }
  const Transform* transforms[] = {&f.transforms.x, &f.transforms.y, &f.transforms.z};
  for (int i = 0; i < 3; ++i) {
    store<double>(&bytes[at::kScale + 8 * i], transforms[i]->scale);
    store<double>(&bytes[at::kOffset + 8 * i], transforms[i]->offset);
  }
  // Same interleaved order that read_header decodes.
  const double bounds[] = {f.bounds.max.x, f.bounds.min.x, f.bounds.max.y, f.bounds.min.y, f.bounds.max.z, f.bounds.min.z};
  for (int i = 0; i < 6; ++i) store<double>(&bytes[at::kMaxX + 8 * i], bounds[i]);
  if (f.version.minor >= 3) store<std::uint64_t>(&bytes[at::kWaveformStart], f.waveform_start);
  if (f.version.minor >= 4) {
    // The EVLR start is 0 when there are none, whatever `evlr_start` the caller passes.
    store<std::uint64_t>(&bytes[at::kEvlrStart], f.evlrs.empty() ? 0 : evlr_start);
    store<std::uint32_t>(&bytes[at::kEvlrCount], static_cast<std::uint32_t>(f.evlrs.size()));
    store<std::uint64_t>(&bytes[at::kCount], f.number_of_points);
    for (int i = 0; i < 15; ++i) store<std::uint64_t>(&bytes[at::kByReturn + 8 * i], f.number_of_points_by_return[i]);
  }
  bytes.insert(bytes.end(), f.header_padding.begin(), f.header_padding.end());
  return bytes;
}

std::vector<std::uint8_t> encode_vlrs(const Header& header) {
  std::vector<std::uint8_t> bytes;
  // Reserves exactly the VLR bytes plus the padding.
  bytes.reserve(static_cast<std::size_t>(vlrs_size(header)) + header.fields().vlr_padding.size());
  for (const Vlr& vlr : header.vlrs()) {
    std::uint8_t head[kVlrHeaderSize] = {};
    store<std::uint16_t>(head, vlr.reserved);
    write_text(head + 2, vlr.user_id, 16);
    store<std::uint16_t>(head + 18, vlr.record_id);
    // Read VLRs have 16-bit lengths, and HeaderBuilder refuses more than 65535 data bytes, so the
    // cast keeps the size of such headers.
    store<std::uint16_t>(head + 20, static_cast<std::uint16_t>(vlr.data.size()));
    write_text(head + 22, vlr.description, 32);
    bytes.insert(bytes.end(), head, head + kVlrHeaderSize);
    bytes.insert(bytes.end(), vlr.data.begin(), vlr.data.end());
  }
  const auto& padding = header.fields().vlr_padding;
  // The padding goes last so the point data begins at point_data_offset.
  bytes.insert(bytes.end(), padding.begin(), padding.end());
  return bytes;
}

// Same layout as the VLRs but with the 8-byte length and the description at 28; no padding is
// kept, and the caller writes these bytes at the evlr_start it gave encode_header.
std::vector<std::uint8_t> encode_evlrs(const Header& header) {
  std::vector<std::uint8_t> bytes;
  for (const Vlr& evlr : header.evlrs()) {
    std::uint8_t head[kEvlrHeaderSize] = {};
    store<std::uint16_t>(head, evlr.reserved);
    write_text(head + 2, evlr.user_id, 16);
    store<std::uint16_t>(head + 18, evlr.record_id);
    store<std::uint64_t>(head + 20, evlr.data.size());
    write_text(head + 28, evlr.description, 32);
    bytes.insert(bytes.end(), head, head + kEvlrHeaderSize);
    bytes.insert(bytes.end(), evlr.data.begin(), evlr.data.end());
  }
  return bytes;
}

}  // namespace las
