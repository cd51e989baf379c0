#include "base/errno_text.h"

#include <cctype>
#include <cstring>

namespace corvane {

std::string ErrnoText(int err) {
  // strerror_r's GNU form: the result may point into buf or at a static text.
  char buf[128];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace corvane
