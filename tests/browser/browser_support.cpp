/*
 * Helpers for the browser tests. Exact 128-bit byte sums are parsed from and written as decimal
 * text, digit by digit, then grouped or scaled to binary units as the page shows them. A page load
 * runs node on page.mjs through a shell pipe, logs the time taken and the screenshot path, and
 * parses the script's stdout as JSON. Single HTTP requests go to the collector on 127.0.0.1.
 */
#include "browser_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace corvane::browser {

namespace fs = std::filesystem;

Sum ParseSum(std::string_view digits) {
  // Any non-digit, including a sign or space, throws, so a malformed byte count from the page
  // fails the test loudly.
  if (digits.empty()) throw std::invalid_argument("empty byte count");
  Sum v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw std::invalid_argument(fmt::format("byte count {:?}", digits));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string ToString(Sum v) {
  std::string out;
  // do/while so that zero still yields "0".
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

std::string GroupDigits(Sum v) {
  const std::string digits = ToString(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right: with 7
    // digits, commas precede i = 1 and i = 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string FormatBytes(Sum v) {
  static constexpr std::array<const char*, 9> kUnits = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                        "PiB", "EiB", "ZiB", "YiB"};
  size_t unit = 0;
  Sum divisor = 1;
  // Stops at the largest unit the value fills, capped at YiB; 1536 stops at KiB with divisor 1024.
  while (unit + 1 < kUnits.size() && v >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  if (unit == 0) return ToString(v) + " B";
  // Rounds half up to hundredths: 1536 gives (153600 + 512) / 1024 = 150, printed as 1.50 KiB.
  Sum hundredths = (v * 100 + divisor / 2) / divisor;
  // Rounding can reach 1024.00 of a unit: 1048575 gives 102400 hundredths of KiB, so it moves up
  // and becomes 1.00 MiB.
  if (hundredths >= 102400 && unit + 1 < kUnits.size()) {
    divisor *= 1024;
    ++unit;
    hundredths = (v * 100 + divisor / 2) / divisor;
  }
  const auto frac = static_cast<unsigned>(hundredths % 100);
  return fmt::format("{}.{:02} {}", ToString(hundredths / 100), frac, kUnits[unit]);
}

namespace {

struct PipeCloser {
  void operator()(FILE* f) const {
    if (f) ::pclose(f);
  }
};

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // Each embedded single quote becomes '\'' so the shell reads the whole text as one literal word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

nlohmann::json LoadPage(const std::string& url, const std::string& name) {
  const fs::path shots = fs::path(BROWSER_OUTPUT_DIR) / "screenshots";
  fs::create_directories(shots);
  const fs::path shot = shots / (name + ".png");
  const fs::path script = fs::path(BROWSER_SCRIPT_DIR) / "page.mjs";
  if (!fs::exists(fs::path(BROWSER_SCRIPT_DIR) / "node_modules/puppeteer-core")) {
    throw std::runtime_error("puppeteer-core is not installed in " BROWSER_SCRIPT_DIR
                             "; run scripts/setup.sh");
  }
  const std::string command =
      fmt::format("{} {} --url {} --screenshot {}", ShellQuote(NODE_PROGRAM), ShellQuote(script),
                  ShellQuote(url), ShellQuote(shot));
  const auto started = std::chrono::steady_clock::now();
  // popen runs the command through the shell, hence the quoting; stdout is read to end of file
  // before the exit status is taken.
  std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot start node");
  std::string out;
  std::array<char, 65536> buf{};
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;)
    out.append(buf.data(), n);
  // release() hands the stream over so PipeCloser does not close it a second time; the result is a
  // wait status, decoded with WIFEXITED below.
  const int status = ::pclose(pipe.release());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << fmt::format("page {} loaded in chromium in {:.1f} s; screenshot: {}\n", url, seconds,
                           shot.string());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("page.mjs failed (status {}): {}", status, out));
  }
  return nlohmann::json::parse(out);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpReply HttpGet(int port, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  const auto reply = client.Get(target);
  // A failed connection or timeout gives status 0 and an empty body.
  return reply ? HttpReply{reply->status, reply->body} : HttpReply{};
}

HttpReply HttpPostJson(int port, const std::string& target, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  const auto reply = client.Post(target, body, "application/json");
  return reply ? HttpReply{reply->status, reply->body} : HttpReply{};
}

}  // namespace corvane::browser
