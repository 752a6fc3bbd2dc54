#pragma once

#include <CLI/CLI.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace karvik_cli {

// The words of a subcommand, parsed by CLI11. Options are taken by their long
// names (--name VALUE or --name=VALUE) wherever they stand; what remains is
// positional (words after "--" always are). A word is an option's value unless
// it looks like an option: "-100" is a value (CLI11 takes '-' and a digit for a
// number), "-x" is an option.
// Errors are usage errors, in our words for the user; checking what was given
// is left to the command, so that it names the first mistake its way.
class CommandLine {
 public:
  explicit CommandLine(std::string command);

  void flag(const std::string& name, bool& given);
  // --name VALUE.
  void value_option(const std::string& name);
  // --name followed by up to `max` numbers.
  void numbers_option(const std::string& name, std::size_t max);
  // The exit status when the command ends here: 0 after --help (its usage on
  // stdout), kUsage after a usage error.
  std::optional<int> parse(std::vector<std::string> words);

  // The value of --name, if the option is present.
  std::expected<std::optional<std::string>, std::string> value(const std::string& name) const;
  // The numbers after --name, `min` or `max` of them; words given after them
  // are positionals.
  std::expected<std::optional<std::vector<double>>, std::string> numbers(const std::string& name, std::size_t min,
                                                                          std::size_t max);
  // The positional words, once numbers() has accepted every numbers option;
  // an unknown option is an error.
  std::expected<std::vector<std::string>, std::string> paths() const;

 private:
  // An option that counts how often it is given; CLI11 keeps the words of
  // its last occurrence, `max` at most.
  struct Recorded {
    CLI::Option* option = nullptr;
    std::size_t occurrences = 0;
    std::size_t own_words = 0;  // of its words, those it keeps: numbers() leaves the others to the positionals
  };
  void add_recorded(const std::string& name, std::size_t max);
  // The error of an option given more than once.
  static std::optional<std::string> repeated(const std::string& name, const Recorded& recorded);

  std::string command_;
  CLI::App app_;
  std::map<std::string, Recorded> options_;
  CLI::Option* positionals_ = nullptr;
  std::vector<std::string> after_separator_;
};

// The word as a number, when all of it is one ("12.5", "-3", "1e3", "nan").
std::optional<double> parse_number(const std::string& word);

}  // namespace karvik_cli
