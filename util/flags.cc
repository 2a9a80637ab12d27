/*
 * Keeps the declared options in a list and writes parsed values straight into the callers'
 * variables. Declaring sets the defaults, so it has to come before parse, which looks up each name
 * and stops at the first error; options before that one have already been stored.
 */
#include "util/flags.h"

#include <algorithm>

void FlagSet::addString(std::string name, std::string* target, std::string defaultValue,
                        std::string usage) {
  *target = defaultValue;
  flags_.push_back(Flag{std::move(name), target, std::move(defaultValue), std::move(usage)});
}

void FlagSet::addBool(std::string name, bool* target, std::string usage) {
  *target = false;
  // A switch has no text target; the set onOff pointer is what parse and usage tell it by.
  flags_.push_back(Flag{std::move(name), nullptr, "", std::move(usage), target});
}

// The pointer is good only until another option is declared, since the vector may move its
// elements.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& flag : flags_)
    if (flag.name == name) return &flag;
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::error, "bad flag syntax: " + arg};

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives "b=c". "-a=" gives an empty value, which still
    // counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    Flag* flag = find(name);
    if (!flag) {
      // Looked at only after find fails, so a program may declare its own "h" or "help".
      if (name == "help" || name == "h") return {Outcome::help, ""};
      return {Outcome::error, "flag provided but not defined: -" + name};
    }
    if (flag->onOff) {
      if (!hasValue || value == "true" || value == "1")
        *flag->onOff = true;
      else if (value == "false" || value == "0")
        *flag->onOff = false;
      else
        return {Outcome::error, "invalid boolean value \"" + value + "\" for -" + name};
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {Outcome::error, "flag needs an argument: -" + name};
      // Taken whatever it looks like, even with a leading dash; the increment keeps the loop from
      // reading it as an option.
      value = args[++i];
    }
    *flag->target = value;
  }
  return {Outcome::parsed, ""};
}

std::string FlagSet::usage() const {
  // Sorting pointers leaves flags_ in order of declaration.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    text += "  -" + flag->name + (flag->onOff ? "\n" : " string\n");
    // An empty default goes unsaid, as in the usage text's own words.
    text += "    \t" + flag->usage;
    if (!flag->defaultValue.empty()) text += " (default \"" + flag->defaultValue + "\")";
    text += "\n";
  }
  return text;
}
