#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.hpp"
#include "commands.hpp"
#include "index/crs.hpp"
#include "las/format/number_text.hpp"
#include "las/laz/chunks/laszip_vlr.hpp"
#include "pointcloud/reader.hpp"
#include "text/utf8.hpp"

namespace karvik_cli {
namespace {

using las::number_text;
using karvik_core::to_utf8_lossy;

// What `info` shows of one file.
struct FileInfo {
  std::string path;
  las::Header header;
  // The chunk count as the reader gives it; shown as 0 when absent.
  std::optional<std::size_t> chunk_count;
  // Empty for an uncompressed file and for a compressed one without a LASzip VLR; both print
  // compression "none".
  std::optional<las::laz::LaszipVlr> laszip;
  std::optional<karvik_core::index::CoordinateSystem> crs;
};

// "EPSG:2994 (NAD83(HARN) / Oregon GIC Lambert (ft))", "EPSG:4326", or the WKT's name alone.
std::string crs_text(const std::optional<karvik_core::index::CoordinateSystem>& crs) {
  // Without an EPSG code the name stands alone; with one and an empty name only "EPSG:4326"-style
  // code is printed.
  if (!crs) return "none";
  const std::string name = karvik_core::index::wkt_name(crs->wkt);
  if (!crs->epsg) return name.empty() ? "a WKT without a name" : name;
  const std::string code = "EPSG:" + std::to_string(*crs->epsg);
  return name.empty() ? code : code + " (" + name + ")";
}

std::optional<las::laz::LaszipVlr> laszip_of(const las::Header& header) {
  // An uncompressed header is not searched for the VLR.
  if (!header.is_compressed()) return std::nullopt;
  auto vlr = las::laz::LaszipVlr::find(header);
  if (!vlr) return std::nullopt;
  return std::move(*vlr);
}

const char* compressor_name(las::laz::Compressor compressor) {
  switch (compressor) {
    case las::laz::Compressor::none:
      return "none";
    case las::laz::Compressor::pointwise:
      return "pointwise";
    case las::laz::Compressor::pointwise_chunked:
      return "pointwise chunked";
    // Every value other than the three named ones prints "layered chunked".
    default:
      return "layered chunked";
  }
}

// LAS 1.4 counts points for 15 returns, earlier versions for 5; both outputs read only that many
// entries of number_of_points_by_return.
std::size_t return_count(const las::Header& header) { return header.version() >= las::Version{1, 4} ? 15 : 5; }

std::string joined(std::initializer_list<double> values, const char* separator) {
  std::string out;
  // The separator goes before each value but the first: three values give "a b c" with two
  // separators.
  for (const double v : values) out += (out.empty() ? "" : separator) + number_text(v);
  return out;
}

// "  label              value"
void field(const char* label, const std::string& value) { std::printf("  %-19s %s\n", label, value.c_str()); }

void print_text(const FileInfo& info) {
  const las::Header& h = info.header;
  const auto& f = h.fields();
  const las::Transforms& t = h.transforms();
  std::printf("%s\n", to_utf8_lossy(info.path).c_str());
  field("LAS version", h.version().text());
  // The point format id followed by its record length in bytes.
  field("point format", std::to_string(h.point_format().id) + " (" + std::to_string(h.point_format().record_length()) +
                            "-byte records)");
  field("points", std::to_string(h.number_of_points()));
  std::string by_return;
  for (std::size_t i = 0; i < return_count(h); ++i) {
    by_return += (i ? " " : "") + std::to_string(f.number_of_points_by_return[i]);
  }
  field("points by return", by_return);
  field("scale x y z", joined({t.x.scale, t.y.scale, t.z.scale}, " "));
  field("offset x y z", joined({t.x.offset, t.y.offset, t.z.offset}, " "));
  const las::Bounds& b = h.bounds();
  field("min x y z", joined({b.min.x, b.min.y, b.min.z}, " "));
  field("max x y z", joined({b.max.x, b.max.y, b.max.z}, " "));
  field("system identifier", to_utf8_lossy(f.system_identifier));
  field("generating software", to_utf8_lossy(f.generating_software));
  field("coordinate system", to_utf8_lossy(crs_text(info.crs)));
  if (info.laszip) {
    const auto& z = *info.laszip;
    const std::size_t chunks = info.chunk_count.value_or(0);
    // For example "LAZ pointwise chunked, chunks of 50000, 12 chunks"; with variable chunks the
    // chunk size is replaced by "variable chunks".
    field("compression", std::string("LAZ ") + compressor_name(z.compressor) + ", " +
                             (z.variable_chunks() ? "variable chunks" : "chunks of " + std::to_string(z.chunk_size)) +
                             ", " + std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks"));
    std::string items;
    for (const auto& item : z.items) {
      items += (items.empty() ? "" : ", ") + std::string(las::laz::item_type_name(item.type)) + " v" +
               std::to_string(item.version) + " (" + std::to_string(item.size) + " bytes)";
    }
    field("LAZ items", items);
  } else {
    field("compression", "none");
  }
  // One loop serves VLRs and EVLRs; the label is chosen by comparing the pointer with the address
  // of h.vlrs().
  for (const auto* records : {&h.vlrs(), &h.evlrs()}) {
    field(records == &h.vlrs() ? "VLRs" : "EVLRs", std::to_string(records->size()));
    for (const las::Vlr& v : *records) {
      // Each record as user_id/record_id, its data size and its description.
      std::printf("    %s/%u, %zu bytes: %s\n", to_utf8_lossy(v.user_id).c_str(), unsigned{v.record_id}, v.data.size(),
                  to_utf8_lossy(v.description).c_str());
    }
  }
}

using Json = nlohmann::ordered_json;

// A JSON string of the bytes, those that are not UTF-8 replaced by U+FFFD.
Json text(std::string_view bytes) { return to_utf8_lossy(bytes); }

// A JSON string as nlohmann writes it, with \u00XX in place of its short escapes
// \b \t \n \f \r: info --json writes every control character that way.
std::string string_json(const Json& value) {
  const std::string json = value.dump();
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    static constexpr std::string_view kShort = "btnfr";
    static constexpr std::array<std::string_view, 5> kCodePoint{"\\u0008", "\\u0009", "\\u000a", "\\u000c", "\\u000d"};
    const char escaped = json[++i];  // a backslash never ends nlohmann's string
    const std::size_t at = kShort.find(escaped);
    if (at == std::string_view::npos) {
      out += '\\';
      out += escaped;
    } else {
      out += kCodePoint[at];
    }
  }
  return out;
}

// nlohmann's compact JSON, but floats go through number_text as every number
// users see, positional and shortest round-trip; NaN and infinities are null.
void write_json(const Json& value, std::string& out) {
  // Recurses itself instead of calling dump on the whole document, so floats nested at any depth
  // go through number_text and every key and string through string_json.
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) out += ',';
        out += string_json(member.key()) + ':';
        write_json(member.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (auto element = value.begin(); element != value.end(); ++element) {
        if (element != value.begin()) out += ',';
        write_json(*element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // JSON has no NaN or infinity.
      out += std::isfinite(number) ? number_text(number) : "null";
      break;
    }
    case Json::value_t::string:
      out += string_json(value);
      break;
    default:
      // Integers, booleans and null, written as nlohmann writes them.
      out += value.dump();
  }
}

Json json_records(const std::vector<las::Vlr>& records) {
  Json out = Json::array();
  for (const las::Vlr& v : records) {
    out.push_back({{"user_id", text(v.user_id)},
                   {"record_id", v.record_id},
                   {"size", v.data.size()},
                   {"description", text(v.description)}});
  }
  return out;
}

Json json_laz(const FileInfo& info) {
  // An uncompressed file, or one without a LASzip VLR, gets "laz": null.
  if (!info.laszip) return nullptr;
  const auto& z = *info.laszip;
  Json items = Json::array();
  for (const auto& item : z.items) {
    items.push_back({{"type", las::laz::item_type_name(item.type)}, {"size", item.size}, {"version", item.version}});
  }
  return {{"compressor", compressor_name(z.compressor)},
          {"chunk_size", z.variable_chunks() ? Json(nullptr) : Json(z.chunk_size)},
          {"chunk_count", info.chunk_count.value_or(0)},
          {"items", std::move(items)}};
}

Json json_crs(const std::optional<karvik_core::index::CoordinateSystem>& crs) {
  if (!crs) return nullptr;
  const std::string name = karvik_core::index::wkt_name(crs->wkt);
  // Each missing part is null: no EPSG code, an empty WKT name, an empty WKT.
  return {{"epsg", crs->epsg ? Json(*crs->epsg) : Json(nullptr)},
          {"name", name.empty() ? Json(nullptr) : text(name)},
          {"wkt", crs->wkt.empty() ? Json(nullptr) : text(crs->wkt)}};
}

void print_json(const FileInfo& info) {
  const las::Header& h = info.header;
  const auto& f = h.fields();
  const las::Transforms& t = h.transforms();
  const las::Bounds& b = h.bounds();
  Json by_return = Json::array();
  for (std::size_t i = 0; i < return_count(h); ++i) by_return.push_back(f.number_of_points_by_return[i]);
  // ordered_json keeps the keys in the order written here, so every line lists them the same way.
  const Json document = {
      {"path", text(info.path)},
      {"las_version", h.version().text()},
      {"point_format", h.point_format().id},
      {"record_length", h.point_format().record_length()},
      {"point_count", h.number_of_points()},
      {"points_by_return", std::move(by_return)},
      {"scale", {t.x.scale, t.y.scale, t.z.scale}},
      {"offset", {t.x.offset, t.y.offset, t.z.offset}},
      {"min", {b.min.x, b.min.y, b.min.z}},
      {"max", {b.max.x, b.max.y, b.max.z}},
      {"system_identifier", text(f.system_identifier)},
      {"generating_software", text(f.generating_software)},
      {"crs", json_crs(info.crs)},
      {"laz", json_laz(info)},
      {"vlrs", json_records(h.vlrs())},
      {"evlrs", json_records(h.evlrs())},
  };
  std::string line;
  write_json(document, line);
  std::printf("%s\n", line.c_str());
}

}  // namespace

int run_info(std::vector<std::string> words) {
  CommandLine command_line("info");
  bool as_json = false;
  command_line.flag("--json", as_json);
  if (const auto status = command_line.parse(std::move(words))) return *status;
  const auto paths = command_line.paths();
  if (!paths) return usage_error("info", paths.error());
  if (paths->empty()) return usage_error("info", "give at least one LAS or LAZ file");
  int status = 0;
  bool described = false;  // text descriptions are separated by an empty line
  for (const std::string& path : *paths) {
    auto reader = karvik_core::pointcloud::PointCloudReader::open(path);
    if (!reader) {
      // Flushing stdout first keeps the descriptions already printed ahead of the error when both
      // streams go to the same terminal or file.
      std::fflush(stdout);
      std::fprintf(stderr, "karvik: %s: %s\n", to_utf8_lossy(path).c_str(), reader.error().to_string().c_str());
      status = kFailure;
      continue;
    }
    const FileInfo info{path, reader->header(), reader->chunk_count(), laszip_of(reader->header()),
                        karvik_core::index::coordinate_system_of(reader->header())};
    if (as_json) {
      print_json(info);
    } else {
      if (described) std::printf("\n");
      print_text(info);
    }
    // Set only after a file was described, so a file that failed to open adds no empty line.
    described = true;
  }
  return status;
}

}  // namespace karvik_cli
