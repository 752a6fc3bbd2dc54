/*
 * Reads a tile's coordinate system from its LAS header and tallies the systems found across tiles.
 * coordinate_system_of looks up the WKT record first and the GeoTIFF key directory second,
 * checking VLRs before EVLRs. A small recursive parser turns WKT into an Element tree, and
 * wkt_epsg and wkt_name read from that tree. CrsTally groups tiles by CoordinateSystem::identity
 * in the order it first sees them. The first entry is the system chosen for the index, and a
 * second entry means the tiles conflict.
 */
#include "index/crs.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "text/utf8.hpp"

namespace karvik_core::index {
namespace {

constexpr std::string_view kProjection = "LASF_Projection";
constexpr std::uint16_t kWktRecord = 2112;
constexpr std::uint16_t kGeoKeyDirectoryRecord = 34735;
constexpr std::uint16_t kGeographicTypeKey = 2048;
constexpr std::uint16_t kProjectedTypeKey = 3072;
constexpr std::uint16_t kUserDefined = 32767;
// Deeper nesting than any real WKT: a bound against hostile input.
constexpr int kMaxDepth = 32;

// One WKT element: KEYWORD[value, value, CHILD[...], ...].
struct Element {
  std::string keyword;
  std::vector<std::string> values;  // quoted texts (unquoted) and bare tokens, in order
  std::vector<Element> children;
};

// Recursive descent over a string_view it does not own, so the text must outlive the parser; at_
// is the read cursor. Any text after the outermost closing bracket is ignored.
class WktParser {
 public:
  explicit WktParser(std::string_view text) : text_(text) {}

  std::optional<Element> parse() {
    skip_spaces();
    auto element = parse_element(0);
    return element;
  }

 private:
  void skip_spaces() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool at_end() const { return at_ >= text_.size(); }

  // Called with the cursor on the opening quote, and leaves it just past the closing one. A
  // doubled quote yields one quote, so "a""b" gives a"b. Reaching the end without a closing quote
  // fails.
  std::optional<std::string> parse_quoted() {
    std::string out;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '"') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '"') {
          out += '"';
          ++at_;
        } else {
          ++at_;
          return out;
        }
      } else {
        out += text_[at_];
      }
    }
    return std::nullopt;
  }

  // Stops at a bracket, a comma or whitespace, and may return an empty token, which callers must
  // check.
  std::string parse_token() {
    const std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != ']' && text_[at_] != ')' &&
           text_[at_] != '[' && text_[at_] != '(' && !std::isspace(static_cast<unsigned char>(text_[at_]))) {
      ++at_;
    }
    return std::string(text_.substr(begin, at_ - begin));
  }

  // Parses KEYWORD[ ... ] or KEYWORD( ... ); UNIT["metre",1] gives keyword UNIT with values metre
  // and 1. Separating commas are optional. An empty slot fails, so A[1,,2] gives none.
  std::optional<Element> parse_element(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Element element;
    element.keyword = parse_token();
    skip_spaces();
    if (element.keyword.empty() || at_end() || (text_[at_] != '[' && text_[at_] != '(')) return std::nullopt;
    // The closing character must match the opening one, so A[1) never closes and fails at the end
    // of the text.
    const char close = text_[at_] == '[' ? ']' : ')';
    ++at_;
    for (;;) {
      skip_spaces();
      if (at_end()) return std::nullopt;
      if (text_[at_] == close) {
        ++at_;
        return element;
      }
      if (text_[at_] == '"') {
        auto quoted = parse_quoted();
        if (!quoted) return std::nullopt;
        element.values.push_back(std::move(*quoted));
      } else {
        // A bare token followed by a bracket is the keyword of a child, so the cursor is rewound
        // to the mark and the child is parsed from its keyword.
        const std::size_t mark = at_;
        std::string token = parse_token();
        skip_spaces();
        if (!at_end() && (text_[at_] == '[' || text_[at_] == '(')) {
          at_ = mark;
          auto child = parse_element(depth + 1);
          if (!child) return std::nullopt;
          element.children.push_back(std::move(*child));
        } else if (!token.empty()) {
          element.values.push_back(std::move(token));
        } else {
          return std::nullopt;
        }
      }
      skip_spaces();
      if (!at_end() && text_[at_] == ',') ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Case is folded per byte with std::toupper, so only single-byte letters compare
// case-insensitively.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The whole text must be a decimal integer above zero: "4326" gives 4326, while "4326a", "0" and
// "-1" give none.
std::optional<int> positive_code(std::string_view text) {
  int code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc() || end != text.data() + text.size() || code <= 0) return std::nullopt;
  return code;
}

// AUTHORITY is the WKT1 identifier element and ID the WKT2 one.
bool is_identifier(const Element& e) {
  return equals_ignoring_case(e.keyword, "AUTHORITY") || equals_ignoring_case(e.keyword, "ID");
}

// The last EPSG identifier among the element's own children.
std::optional<int> own_epsg(const Element& element) {
  std::optional<int> code;
  for (const Element& child : element.children) {
    if (is_identifier(child) && child.values.size() >= 2 && equals_ignoring_case(child.values[0], "EPSG")) {
      // A later identifier replaces an earlier one. AUTHORITY["EPSG","28992"] gives 28992, and the
      // authority name is matched without regard to case.
      if (auto found = positive_code(child.values[1])) code = found;
    }
  }
  return code;
}

// The payload as text: up to the first NUL, surrounding spaces removed.
std::string vlr_text(const std::vector<std::uint8_t>& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Without a NUL, find returns npos and the whole payload is kept.
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return to_utf8_lossy(text);
}

const las::Vlr* find_record(const las::Header& header, std::uint16_t record_id) {
  // VLRs are searched before EVLRs, and the first non-empty match wins; empty payloads are skipped
  // so a later record can still be used.
  for (const auto* records : {&header.vlrs(), &header.evlrs()}) {
    for (const las::Vlr& vlr : *records) {
      if (vlr.user_id == kProjection && vlr.record_id == record_id && !vlr.data.empty()) return &vlr;
    }
  }
  return nullptr;
}

}  // namespace

// An EPSG code takes precedence over the WKT, so two tiles with code 28992 but different WKT texts
// share one identity. The prefixes keep a code apart from a WKT text.
std::string CoordinateSystem::identity() const { return epsg ? "EPSG:" + std::to_string(*epsg) : "WKT:" + wkt; }

std::string CoordinateSystem::name() const {
  if (epsg) return "EPSG:" + std::to_string(*epsg);
  std::string own = wkt_name(wkt);
  // The WKT's own name comes from the root's first value; a WKT without one, or one that does not
  // parse, is described generically.
  return own.empty() ? "an unnamed WKT coordinate system" : "\"" + own + "\"";
}

// Adding zero tiles does nothing. For tiles without a system, the example is kept from the first
// call that gave a non-empty one: add(none, "", 3) then add(none, "/a.laz") leaves the count at 4
// with example "/a.laz". For a system, the example is the one from its first add, even when that
// was empty.
void CrsTally::add(const std::optional<CoordinateSystem>& crs, const std::string& example, std::size_t tiles) {
  if (tiles == 0) return;
  if (!crs) {
    if (without_example_.empty()) without_example_ = example;
    without_ += tiles;
    return;
  }
  const std::string identity = crs->identity();
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.identity == identity; });
  if (entry == entries_.end()) {
    // Each new entry starts at zero tiles and is counted by the shared line below it.
    entries_.push_back({identity, *crs, 0, example});
    entry = entries_.end() - 1;
  }
  entry->tiles += tiles;
}

std::optional<CoordinateSystem> CrsTally::chosen() const {
  return entries_.empty() ? std::nullopt : std::optional(entries_.front().crs);
}

std::optional<std::string> CrsTally::conflict() const {
  if (entries_.size() < 2) return std::nullopt;
  std::string text = "the tiles have different coordinate systems, and an index holds one: ";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // With several systems the separators produce "A and B" or "A, B and C".
    if (i > 0) text += i + 1 == entries_.size() ? " and " : ", ";
    text += e.crs.name() + " (" + std::to_string(e.tiles) + (e.tiles == 1 ? " tile" : " tiles") +
            (e.example.empty() ? ", in the index" : ", e.g. " + to_utf8_lossy(e.example)) + ")";
  }
  return text;
}

std::optional<std::string> CrsTally::without_note() const {
  if (without_ == 0) return std::nullopt;
  const std::string example = without_example_.empty() ? "in the index" : "e.g. " + to_utf8_lossy(without_example_);
  // With no entries, no system was chosen, so every counted tile falls under the undefined system.
  if (entries_.empty()) return "No tile has a coordinate system (" + example + "); the index has an undefined one";
  return std::to_string(without_) + (without_ == 1 ? " tile has" : " tiles have") + " no coordinate system (" +
         example + "); indexed as " + entries_.front().crs.name();
}

// The root's own identifier comes first. For a compound system only its first non-identifier child
// is tried, and if that child has no EPSG code the result is none.
std::optional<int> wkt_epsg(std::string_view wkt) {
  const auto root = WktParser(wkt).parse();
  if (!root) return std::nullopt;
  if (auto code = own_epsg(*root)) return code;
  if (equals_ignoring_case(root->keyword, "COMPD_CS") || equals_ignoring_case(root->keyword, "COMPOUNDCRS")) {
    for (const Element& child : root->children) {
      if (!is_identifier(child)) return own_epsg(child);
    }
  }
  return std::nullopt;
}

std::string wkt_name(std::string_view wkt) {
  const auto root = WktParser(wkt).parse();
  // PROJCS["X",...] gives X; WKT that fails to parse, or a root without values, gives an empty
  // string.
  return root && !root->values.empty() ? root->values.front() : std::string();
}

// The directory is a series of 16-bit words: a 4-word header whose word 3 is the key count, then 4
// words per key (key id, location, count, value). The count is capped by what the payload holds,
// so 22 bytes (11 words) allow (11-4)/4 = 1 key even if the header claims 5.
std::optional<int> geotiff_epsg(std::span<const std::uint8_t> directory) {
  const auto word = [&](std::size_t i) {
    std::uint16_t value;
    std::memcpy(&value, directory.data() + 2 * i, 2);
    return value;
  };
  const std::size_t words = directory.size() / 2;
  if (words < 4) return std::nullopt;
  const std::size_t keys = std::min<std::size_t>(word(3), (words - 4) / 4);
  std::optional<int> geographic, projected;
  for (std::size_t k = 0; k < keys; ++k) {
    const std::size_t at = 4 + 4 * k;
    // Location 0: the value is the entry's own last word.
    if (word(at + 1) != 0) continue;
    const std::uint16_t value = word(at + 3);
    // 32767 is user-defined; higher values are private, no EPSG codes.
    if (value == 0 || value >= kUserDefined) continue;
    if (word(at) == kProjectedTypeKey) projected = value;
    if (word(at) == kGeographicTypeKey) geographic = value;
  }
  // The projected key wins over the geographic one whatever their order; among repeats of the same
  // key, the last valid one counts.
  return projected ? projected : geographic;
}

std::optional<CoordinateSystem> coordinate_system_of(const las::Header& header) {
  CoordinateSystem crs;
  if (const las::Vlr* wkt = find_record(header, kWktRecord)) {
    crs.wkt = vlr_text(wkt->data);
    if (!crs.wkt.empty()) crs.epsg = wkt_epsg(crs.wkt);
  }
  // The GeoTIFF keys are consulted only when the WKT gave no code. A file can therefore yield a
  // WKT with a code from the keys, a WKT alone, or a code alone.
  if (const las::Vlr* keys = find_record(header, kGeoKeyDirectoryRecord); keys && !crs.epsg) {
    crs.epsg = geotiff_epsg(keys->data);
  }
  if (!crs.epsg && crs.wkt.empty()) return std::nullopt;
  return crs;
}

}  // namespace karvik_core::index
