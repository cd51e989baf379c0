#include "e2e/log_counter.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "e2e/install_tree.h"

namespace corvane::e2e {

size_t LogCounter::Count() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return count_;
  in.seekg(static_cast<std::streamoff>(offset_));
  const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += added.size();
  // Every whole marker in what is new, then the last bytes, too few for a
  // whole marker, kept: a marker cut at the end is counted on the next look.
  const std::string text = tail_ + added;
  count_ += CountOf(text, marker_);
  tail_ = text.substr(text.size() - std::min(text.size(), marker_.size() - 1));
  return count_;
}

}  // namespace corvane::e2e
