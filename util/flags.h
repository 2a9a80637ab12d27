// A small command-line option parser.
//
// Options are text values with defaults, or switches. One or two leading dashes; the
// value joined with "=" or given as the next argument. Parsing stops at the
// first argument that is not an option, or after "--"; later arguments are
// ignored. A repeated option keeps its last value.
#pragma once

#include <string>
#include <vector>

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares an option; *target receives the default now and the given
  // value on parse. The target must outlive the FlagSet's use.
  void addString(std::string name, std::string* target, std::string defaultValue,
                 std::string usage);

  // A switch: "-name" alone sets it, "-name=false" (or 0) clears it; it
  // never takes the next argument. Off by default.
  void addBool(std::string name, bool* target, std::string usage);

  enum class Outcome { parsed, help, error };
  struct ParseResult {
    Outcome outcome;
    std::string message;  // for error: the one-line reason, without line end
  };
  // args excludes the program name.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:" and two lines per option, in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string* target;
    std::string defaultValue;
    std::string usage;
    bool* onOff = nullptr;  // set for a switch
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
};
