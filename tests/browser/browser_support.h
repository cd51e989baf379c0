// What the browser tests share: exact byte sums and their texts as the page writes them, the page
// loaded in chromium (through page.mjs), and a wait that keeps a test's clock inside one bucket.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane::browser {

// Sums of 64-bit counters pass 2^64; 128 bits hold any sum a test makes.
using Sum = unsigned __int128;

Sum ParseSum(std::string_view digits);
std::string ToString(Sum v);
// 1234567 -> "1,234,567".
std::string GroupDigits(Sum v);
// The page's text of a byte count: "512 B", "1.50 KiB", two decimals rounded half up in the
// largest binary unit the count fills.
std::string FormatBytes(Sum v);

// Loads `url` in headless chromium and returns what page.mjs saw (see there). The screenshot
// goes to <build>/tests/browser/screenshots/<name>.png, and the log says so.
nlohmann::json LoadPage(const std::string& url, const std::string& name);

// The wall clock in Unix seconds.
int64_t UnixNow();

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};
// One request to 127.0.0.1:`port`.
HttpReply HttpGet(int port, const std::string& target);
HttpReply HttpPostJson(int port, const std::string& target, const std::string& body);

}  // namespace corvane::browser
