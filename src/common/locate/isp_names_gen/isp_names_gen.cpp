// Build step: turns the ISP name file ("code<TAB>name" per line, codes
// ascending) into a C++ source holding the rows, and rejects a malformed file
// so that a bad deployment table fails the build rather than the programs.
//
//   isp_names_gen <input.tsv> <output.cpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const corvane::utf8::Rune r = corvane::utf8::Decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// Every non-ASCII or special byte as a three-digit octal escape, which
// (unlike a hex escape) cannot swallow the characters that follow it.
std::string CppLiteral(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

int Fail(const std::string& file, std::size_t line, const std::string& why) {
  std::cerr << file << ":" << line << ": " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: isp_names_gen <input.tsv> <output.cpp>\n";
    return 2;
  }
  const std::string inPath = argv[1];
  std::ifstream in(inPath, std::ios::binary);
  if (!in) return Fail(inPath, 0, "cannot open");

  std::ostringstream rows;
  std::string line;
  std::size_t lineNo = 0, count = 0;
  int64_t previous = -1;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) return Fail(inPath, lineNo, "expected code<TAB>name");
    const std::string codeText = line.substr(0, tab);
    const std::string name = line.substr(tab + 1);
    if (codeText.find_first_not_of("0123456789") != std::string::npos || codeText.size() > 10) {
      return Fail(inPath, lineNo, "code is not a decimal number: " + codeText);
    }
    const int64_t code = std::stoll(codeText);
    if (code > 4294967295LL) return Fail(inPath, lineNo, "code above 4294967295");
    if (code <= previous) return Fail(inPath, lineNo, "codes must be unique and ascending");
    if (previous < 0 && code != 0) return Fail(inPath, lineNo, "the first row must be code 0");
    if (name.empty() || name.find('\t') != std::string::npos) {
      return Fail(inPath, lineNo, "name must be non-empty and hold no tab");
    }
    if (!ValidUtf8(name)) return Fail(inPath, lineNo, "name is not valid UTF-8");
    previous = code;
    ++count;
    rows << "    {" << code << "u, " << CppLiteral(name) << "},\n";
  }
  if (count == 0) return Fail(inPath, lineNo, "no rows");

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated from " << inPath << " by isp_names_gen. Do not edit.\n"
      << "#include <cstddef>\n#include <cstdint>\n\n"
      << "namespace corvane::locate::detail {\n\n"
      << "struct IspNameRow {\n  std::uint32_t code;\n  const char* name;\n};\n\n"
      << "extern const IspNameRow kIspNameRows[];\nextern const std::size_t kIspNameRowCount;\n\n"
      << "const IspNameRow kIspNameRows[] = {\n"
      << rows.str() << "};\n"
      << "const std::size_t kIspNameRowCount = " << count << ";\n\n"
      << "}  // namespace corvane::locate::detail\n";
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": write failed\n";
    return 1;
  }
  return 0;
}
