/*
 * Writes one LAS or LAZ file through a State held behind a pointer, so that a moved writer keeps
 * its file and stream where they are. create checks the header, picks a plain or compressed stream
 * and writes the header with zero counts followed by the VLRs. write_records converts records of
 * another layout, then append counts them and passes them to the stream. finish ends the stream
 * once, writes the EVLRs after the points and rewrites the header at offset 0. mark and rewind
 * save and restore the counts, the bounds and the stream's position.
 */
#include "las/writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "io/file.hpp"
#include "las/format/header_codec.hpp"
#include "las/laz/chunks/compressed_stream.hpp"
#include "las/points/plain_stream.hpp"
#include "las/points/point.hpp"

namespace las {

// Everything a writer owns; the header builder accumulates the counts and bounds that finish
// writes out.
struct Writer::State {
  State(io::OutputFile file, HeaderBuilder header) : file(std::move(file)), header(std::move(header)) {}

  io::OutputFile file;
  HeaderBuilder header;
  RecordLayout layout;
  std::unique_ptr<PointStreamWriter> stream;
  // Converted records, kept between calls to save the allocation.
  std::vector<std::uint8_t> scratch;
  // Where the point data ended when finishing began; the stream is finished once.
  std::optional<std::uint64_t> points_end;
  bool closed = false;

  // Counts the records by return and widens the bounds, then hands them to the stream.
  std::expected<void, Error> append(std::span<const std::uint8_t> records);
  // Converts records of another layout into scratch, as far as they convert.
  std::expected<void, Error> convert(const RecordLayout& from, std::span<const std::uint8_t> records);
  std::expected<void, Error> finish();
};

std::expected<void, Error> Writer::State::append(std::span<const std::uint8_t> records) {
  const std::size_t length = layout.record_length();
  // Extended formats keep the return number in 4 bits, legacy ones in 3: byte 0x0D counts as
  // return 5 in format 1 and as return 13 in format 6.
  const std::uint8_t return_mask = layout.format.is_extended() ? 0x0F : 0x07;
  // A transform is monotonic in the raw value, so the bounds are those of the
  // raw extremes: two coordinates an axis, not one a record.
  constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  // Each extreme starts at the opposite limit, so the first record replaces both.
  RecordLayout::RawXyz low{highest, highest, highest};
  RecordLayout::RawXyz high{lowest, lowest, lowest};
  for (const std::uint8_t* r = records.data(); r != records.data() + records.size(); r += length) {
    const RecordLayout::RawXyz raw = RecordLayout::raw_coordinates(r);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      low[axis] = std::min(low[axis], raw[axis]);
      high[axis] = std::max(high[axis], raw[axis]);
    }
    // Return n counts in slot n-1 and 0 counts nowhere: 0x1F in an extended format adds to slot
    // 14.
    if (const std::uint8_t number = r[14] & return_mask; number != 0) ++header.number_of_points_by_return[number - 1];
  }
  // With no records, low and high still hold their starting limits, which must not reach the
  // bounds.
  if (!records.empty()) {
    // Both extremes go through the transform; with a negative scale the highest raw value gives
    // the smallest coordinate, and grow accepts either.
    header.bounds.grow(layout.coordinates(low));
    header.bounds.grow(layout.coordinates(high));
  }
  header.number_of_points += records.size() / length;
  return stream->write(records);
}

std::expected<void, Error> Writer::State::convert(const RecordLayout& from, std::span<const std::uint8_t> records) {
  return convert_records(from, records, layout, scratch);
}

std::expected<void, Error> Writer::State::finish() {
  // Only the first attempt finishes the stream and records where the points end; a retry after a
  // later failure starts from building the header.
  if (!points_end) {
    if (auto finished = stream->finish(); !finished) return finished;
    points_end = file.position();
  }
  auto built = header.build();
  if (!built) return std::unexpected(built.error());
  // The EVLRs follow the point data; the header, written last over the one from creation, is
  // encoded with where the points end.
  if (auto written = file.write_at(*points_end, encode_evlrs(*built)); !written) return written;
  if (auto written = file.write_at(0, encode_header(*built, *points_end)); !written) return written;
  return file.close();
}

std::expected<Writer, Error> Writer::create(const std::string& path, const Header& header, bool compressed) {
  auto file = io::OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  return create(std::move(*file), header, compressed);
}

std::expected<Writer, Error> Writer::create(io::OutputFile file, const Header& header, bool compressed) {
  HeaderBuilder builder(header);
  // A Header was checked when it was built, or is what a file holds: its
  // global encoding is written as it stands.
  builder.pass_global_encoding = true;
  builder.compressed = compressed;
  // Counts and bounds come only from the records written, whatever the given header held.
  builder.number_of_points = 0;
  builder.number_of_points_by_return = {};
  builder.bounds = Bounds{};
  if (auto checked = builder.build(); !checked) {
    // A refused header leaves no file behind.
    file.remove();
    return std::unexpected(checked.error());
  }
  auto state = std::make_unique<State>(std::move(file), std::move(builder));
  state->layout = {state->header.point_format, state->header.transforms.x, state->header.transforms.y,
                   state->header.transforms.z};
  // Every later failure in create removes the file as well.
  const auto fail = [&](Error error) -> std::expected<Writer, Error> {
    state->file.remove();
    return std::unexpected(std::move(error));
  };
  if (compressed) {
    auto stream = create_compressed_stream(state->file, state->header);
    if (!stream) return fail(stream.error());
    state->stream = std::move(*stream);
  } else {
    state->stream = std::make_unique<PlainStreamWriter>(state->file);
  }
  auto built = state->header.build();
  if (!built) return fail(built.error());
  // Encoded with 0 in place of where the points end; finish rewrites it with the real position.
  auto head = encode_header(*built, 0);
  const auto vlrs = encode_vlrs(*built);
  head.insert(head.end(), vlrs.begin(), vlrs.end());
  if (auto written = state->file.write(head); !written) return fail(written.error());
  return Writer(std::move(state));
}

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // This writer's own file is finished before it takes over the other's state.
    finish_unclosed();
    state_ = std::move(other.state_);
  }
  return *this;
}

Writer::~Writer() { finish_unclosed(); }

void Writer::finish_unclosed() noexcept {
  // A moved-from writer has no state left to finish.
  if (!state_ || state_->closed) return;
  try {
    (void)close();
  } catch (...) {
    // Out of memory while finishing: the file stays as it is.
  }
}

RecordLayout Writer::layout() const { return state_->layout; }

std::expected<void, Error> Writer::write_records(const RecordLayout& layout, std::span<const std::uint8_t> records) {
  if (state_->closed) return std::unexpected(Error("the writer is closed"));
  if (layout.format.id > PointFormat::kMaxId) {
    return std::unexpected(Error("point format " + std::to_string(layout.format.id) + " is not supported"));
  }
  // The length is that of the given layout: 30 bytes of 20-byte records are refused.
  if (records.size() % layout.record_length() != 0) {
    return std::unexpected(Error("the records (" + std::to_string(records.size()) + " bytes) are not a whole number of " +
                                 std::to_string(layout.record_length()) + "-byte records"));
  }
  // Records in the writer's own layout go to the stream without a copy.
  if (layout == state_->layout) return state_->append(records);
  const auto converted = state_->convert(layout, records);
  // Whatever convert put in scratch is appended even when it failed, and its error is returned
  // afterwards; this is how the records before the failing one stay written. A failure of append
  // takes precedence.
  if (auto appended = state_->append(state_->scratch); !appended) return appended;
  return converted;
}

// The header doc limits rewinding to regular files; a pipe or device is not truncatable.
bool Writer::can_rewind() const { return !state_->closed && state_->file.truncatable(); }

Writer::Mark Writer::mark() {
  const HeaderBuilder& h = state_->header;
  return {h.number_of_points, h.number_of_points_by_return, h.bounds, state_->stream->mark()};
}

std::expected<void, Error> Writer::rewind(const Mark& mark) {
  // Once finishing began the stream is done, so a writer whose close failed still refuses to
  // rewind.
  if (state_->closed || state_->points_end) return std::unexpected(Error("the writer is closed"));
  // The stream goes back first; if it cannot, the counts and bounds stay as they were.
  if (auto rewound = state_->stream->rewind(mark.stream); !rewound) return rewound;
  HeaderBuilder& h = state_->header;
  h.number_of_points = mark.number_of_points;
  h.number_of_points_by_return = mark.number_of_points_by_return;
  h.bounds = mark.bounds;
  return {};
}

std::expected<void, Error> Writer::close() {
  // A second close does nothing and succeeds.
  if (state_->closed) return {};
  auto finished = state_->finish();
  // Only success closes, so a failed close can be tried again, as the destructor does.
  if (finished) state_->closed = true;
  return finished;
}

}  // namespace las
