// Test databases built with the fixture generator (MaxMind's Perl writer and
// `openssl enc`), so that the reader under test never judges its own input.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace corvane::locate::testing {

inline const std::string kTestKey = "0123456789abcdefghijABCDEFGHIJ-_";
inline const std::string kTestIv = "iv.0123456789xyz";

using testkit::TempDir;
using testkit::WriteFile;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct DbOptions {
  int recordSize = 28;
  int ipVersion = 6;
  int randomNetworks = 0;
  int seed = 1;
  bool encrypt = false;  // also writes <output>.enc with the test key
};

// Writes the key file of the test key into dir and returns its path.
inline std::string WriteKeyFile(const TempDir& dir) {
  const std::string path = dir / "mmdb.key";
  WriteFile(path, kTestKey + "\n" + kTestIv + "\n");
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

// Runs the generator on a JSON description; fails the test when it fails.
inline std::string BuildDb(const TempDir& dir, const std::string& name, const std::string& json,
                           const DbOptions& o = {}) {
  const std::string input = dir / (name + ".json");
  const std::string output = dir / (name + ".mmdb");
  WriteFile(input, json);
  std::string cmd =
      "perl " + ShellQuote(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/make_mmdb.pl") +
      " --input " + ShellQuote(input) + " --output " + ShellQuote(output) + " --record-size " +
      std::to_string(o.recordSize) + " --ip-version " + std::to_string(o.ipVersion);
  if (o.randomNetworks > 0) {
    cmd += " --random-networks " + std::to_string(o.randomNetworks) + " --seed " +
           std::to_string(o.seed);
  }
  if (o.encrypt) {
    cmd += " --key-file " + ShellQuote(WriteKeyFile(dir)) + " --encrypted " +
           ShellQuote(output + ".enc");
  }
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    ADD_FAILURE() << "fixture generator failed (" << rc << "): " << cmd;
  }
  return output;
}

}  // namespace corvane::locate::testing
