// The device's identity: its factory serial number and its device key, each
// read from the first of three places that holds it.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "base/expected.h"

namespace corvane::identity {

// One place where an identity file may lie. A trusted-only candidate sits in
// a directory anyone may write to: it is opened without following symbolic
// links and accepted only as a regular file owned by `owner` that neither
// group nor others may write; otherwise it counts as unreadable.
struct IdentityCandidate {
  std::string path;
  bool trustedOnly = false;
  uid_t owner = 0;
};

// The content of the first readable candidate, white space trimmed from both
// ends; an empty file gives an empty text. When none is readable, the error
// of the last attempt.
Expected<std::string> ReadFirstCandidate(std::span<const IdentityCandidate> candidates);

// The candidate lists of the device's serial number and device key, in the order tried.
std::span<const IdentityCandidate> SnCandidates();
std::span<const IdentityCandidate> RKeyCandidates();

// The factory serial number.
Expected<std::string> GetSn();
// The device key: secret material, never to be logged, written or sent.
Expected<std::string> GetRKey();

}  // namespace corvane::identity
