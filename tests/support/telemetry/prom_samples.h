// A telemetry file as the Prometheus client's parser reads it (parse_prom.py):
// the samples by "name{label="value",...}" (labels sorted), or the parser's
// complaint.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::testkit {

// The result of ParseProm: when `ok` is false, `error` holds the parser's output or a reason, and
// `values` and `types` stay empty. Each key is the bare name, or name{label="value",...} when the
// sample has labels.
struct PromSamples {
  bool ok = false;
  std::string error;                         // the parser's complaint when not ok
  std::map<std::string, double> values;      // by sample key
  std::map<std::string, std::string> types;  // sample name to its family's type

  bool Has(const std::string& key) const { return values.count(key) > 0; }
  // Returns -1 for a missing key, so a sample that is really -1 can only be told apart from a
  // missing one with Has.
  double At(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? -1 : it->second;
  }
};

inline constexpr const char* kPromParser = "/usr/bin/python3";

// Both the interpreter must be executable and the prometheus_client module must import; the import
// check's error output is discarded.
inline bool PromParserAvailable() {
  return ::access(kPromParser, X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") == 0;
}

inline PromSamples ParseProm(const std::string& path) {
  PromSamples out;
  // The path is single-quoted for the shell, and 2>&1 merges the parser's stderr into the text
  // read below, so a failing parser's complaint becomes `error`.
  const std::string cmd = std::string(kPromParser) + " " + CORVANE_SOURCE_DIR +
                          "/tests/support/telemetry/parse_prom.py '" + path + "' 2>&1";
  // The pclose deleter closes the pipe on any early return.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  if (!pipe) {
    out.error = "cannot run the parser";
    return out;
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) text.append(buf, n);
  // Released first so the deleter does not close the pipe a second time; any nonzero exit status
  // makes the whole output the error.
  const int status = ::pclose(pipe.release());
  if (status != 0) {
    out.error = text;
    return out;
  }
  // Parsing with exceptions off gives a discarded value on malformed JSON, which is not an array
  // and so is reported below.
  const auto samples = nlohmann::json::parse(text, nullptr, false);
  if (!samples.is_array()) {
    out.error = "parser output is not a list: " + text;
    return out;
  }
  for (const auto& s : samples) {
    std::string key = s.at("name").get<std::string>();
    if (!s.at("labels").empty()) {
      key += '{';
      bool first = true;
      // nlohmann::json objects keep keys in a std::map by default, so labels come out sorted:
      // {"b":"2","a":"1"} gives name{a="1",b="2"}.
      for (const auto& [label, value] : s.at("labels").items()) {  // sorted by nlohmann
        if (!first) key += ',';
        first = false;
        key += label + "=\"" + value.get<std::string>() + "\"";
      }
      key += '}';
    }
    out.values[key] = s.at("value").get<double>();
    // Keyed by the bare name, so every labelled sample of one family writes the same entry.
    out.types[s.at("name").get<std::string>()] = s.at("type").get<std::string>();
  }
  out.ok = true;
  return out;
}

}  // namespace corvane::testkit
