#include "command_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"

namespace karvik_cli {

std::optional<double> parse_number(const std::string& word) {
  if (word.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || errno == ERANGE) return std::nullopt;
  return value;
}

CommandLine::CommandLine(std::string command) : command_(std::move(command)) {
  // Unknown options stay among the remaining words, for paths() to name.
  app_.allow_extras();
  positionals_ = app_.add_option("PATHS")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
}

void CommandLine::flag(const std::string& name, bool& given) { app_.add_flag(name, given); }

void CommandLine::add_recorded(const std::string& name, std::size_t max) {
  Recorded& recorded = options_[name];
  recorded.own_words = max;
  // Up to `max` words that are no options, none required: an option that lacks
  // its words is named by value() and numbers(), not by CLI11. The callback
  // runs as each occurrence is parsed.
  recorded.option = app_.add_option(name,
                                    [&recorded](const CLI::results_t&) {
                                      ++recorded.occurrences;
                                      return true;
                                    })
                        ->expected(0, static_cast<int>(max))
                        ->trigger_on_parse();
}

void CommandLine::value_option(const std::string& name) { add_recorded(name, 1); }

void CommandLine::numbers_option(const std::string& name, std::size_t max) { add_recorded(name, max); }

std::optional<int> CommandLine::parse(std::vector<std::string> words) {
  // The words after "--" are positionals, kept apart: CLI11 would take a "--"
  // right after an option's numbers for the end of those numbers only.
  const auto separator = std::find(words.begin(), words.end(), "--");
  if (separator != words.end()) {
    after_separator_.assign(separator + 1, words.end());
    words.erase(separator, words.end());
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the words from the back
  try {
    app_.parse(std::move(words));
  } catch (const CLI::CallForHelp&) {
    std::fputs(usage(command_), stdout);
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(command_, error.what());
  }
  return std::nullopt;
}

std::optional<std::string> CommandLine::repeated(const std::string& name, const Recorded& recorded) {
  if (recorded.occurrences > 1) return name + " is given more than once";
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> CommandLine::value(const std::string& name) const {
  const Recorded& recorded = options_.at(name);
  if (const auto error = repeated(name, recorded)) return std::unexpected(*error);
  if (recorded.occurrences == 0) return std::nullopt;
  // Without a word after it, CLI11 gives the option an empty one.
  const std::vector<std::string>& words = recorded.option->results();
  if (words.empty() || words.front().empty()) return std::unexpected(name + " needs a value");
  return words.front();
}

std::expected<std::optional<std::vector<double>>, std::string> CommandLine::numbers(const std::string& name,
                                                                                     std::size_t min,
                                                                                     std::size_t max) {
  Recorded& recorded = options_.at(name);
  if (const auto error = repeated(name, recorded)) return std::unexpected(*error);
  if (recorded.occurrences == 0) return std::nullopt;
  std::vector<double> values;
  for (const std::string& word : recorded.option->results()) {
    const auto number = parse_number(word);
    if (!number) break;
    values.push_back(*number);
  }
  if (values.size() < min || (min != max && values.size() != min && values.size() != max)) {
    const std::string count = min == max ? std::to_string(min) : std::to_string(min) + " or " + std::to_string(max);
    return std::unexpected(name + " takes " + count + " numbers, got " + std::to_string(values.size()));
  }
  recorded.own_words = values.size();
  return values;
}

std::expected<std::vector<std::string>, std::string> CommandLine::paths() const {
  // What CLI11 left over are unknown options.
  if (const auto unknown = app_.remaining(); !unknown.empty()) return std::unexpected("unknown option " + unknown.front());
  // In the order given: the positionals, and the words an option took beyond its own.
  std::map<const CLI::Option*, std::size_t> own_words{{positionals_, 0}};
  for (const auto& [name, recorded] : options_) own_words[recorded.option] = recorded.own_words;
  std::map<const CLI::Option*, std::size_t> seen;
  std::vector<std::string> words;
  for (const CLI::Option* option : app_.parse_order()) {
    const std::size_t at = seen[option]++;
    const auto own = own_words.find(option);
    if (own != own_words.end() && at >= own->second) words.push_back(option->results()[at]);
  }
  words.insert(words.end(), after_separator_.begin(), after_separator_.end());
  return words;
}

}  // namespace karvik_cli
