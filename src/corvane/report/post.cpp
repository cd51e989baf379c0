#include "corvane/report/post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "corvane/version.h"

namespace corvane {

namespace {

// The process's one curl_global_init, made before the first transfer and undone at exit.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CURLcode code() const { return code_; }

 private:
  CURLcode code_;
};

CURLcode EnsureCurlGlobal() {
  static const CurlGlobal global;
  return global.code();
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "content-type" -> "Content-Type". A name with a character that cannot occur
// in a header name is left as it is.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The first of the variables that is set and not empty.
std::string_view FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The URL's scheme in lower case; curl takes a URL without one as http.
std::string SchemeOf(std::string_view url) {
  const auto end = url.find("://");
  std::string scheme(end == std::string_view::npos ? "http" : url.substr(0, end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

ProxySettings ProxyFromEnvironment(std::string_view scheme) {
  // A loopback destination is never sent through a proxy.
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  ProxySettings out;
  if (scheme == "https") {
    out.Proxy = FirstSet({"https_proxy", "HTTPS_PROXY"});
  } else if (std::getenv("REQUEST_METHOD") != nullptr) {
    out.Proxy = FirstSet({"http_proxy"});
  } else {
    // libcurl itself reads only the lower-case form for plain http.
    out.Proxy = FirstSet({"http_proxy", "HTTP_PROXY"});
  }
  const std::string_view noProxy = FirstSet({"no_proxy", "NO_PROXY"});
  if (noProxy.empty()) {
    out.NoProxy = kLoopback;
  } else if (noProxy == "*") {
    out.NoProxy = "*";
  } else {
    out.NoProxy = fmt::format("{},{}", noProxy, kLoopback);
  }
  return out;
}

std::string UserAgent() {
  return fmt::format("corvane/{}", kVersion);
}

Expected<PostReply> PostJson(const std::string& url, std::string_view body,
                             const std::map<std::string, std::string>& headers,
                             const HttpTimeouts& timeouts) {
  if (const CURLcode rc = EnsureCurlGlobal(); rc != CURLE_OK) {
    return MakeErrorf("Post \"{}\": {}", url, curl_easy_strerror(rc));
  }
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return MakeErrorf("Post \"{}\": cannot create an HTTP client", url);

  // Canonical name -> value; a later header replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& field) { return field.first == key; });
    if (same != fields.end()) {
      same->second = value;
    } else {
      fields.emplace_back(std::move(key), value);
    }
  }
  CurlHeaders list(nullptr, &curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();  // now the head of `next`
    list.reset(next);
    return true;
  };
  bool listed = true;
  for (const auto& [name, value] : fields) {
    // "Name;" is curl's form of a header with an empty value ("Name:" would remove it).
    listed = listed && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl sends large bodies only after a "100 Continue" that many
  // servers never send.
  const bool expectGiven = std::any_of(fields.begin(), fields.end(),
                                       [](const auto& field) { return field.first == "Expect"; });
  if (!expectGiven) listed = listed && append("Expect:");
  if (!listed) return MakeErrorf("Post \"{}\": out of memory", url);

  // Set explicitly, so that libcurl's own reading of the environment (which
  // skips HTTP_PROXY) does not apply. An empty proxy means none.
  const ProxySettings proxy = ProxyFromEnvironment(SchemeOf(url));
  const std::string userAgent = UserAgent();
  PostReply reply;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  // POSTFIELDS never null: curl would read the body from standard input instead.
  const bool configured =
      set(CURLOPT_ERRORBUFFER, errorText) && set(CURLOPT_URL, url.c_str()) &&
      set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      set(CURLOPT_POST, 1L) && set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()) &&
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
      set(CURLOPT_HTTPHEADER, list.get()) && set(CURLOPT_USERAGENT, userAgent.c_str()) &&
      set(CURLOPT_PROXY, proxy.Proxy.c_str()) && set(CURLOPT_NOPROXY, proxy.NoProxy.c_str()) &&
      // Every encoding this libcurl can decode is offered and undone on arrival.
      set(CURLOPT_ACCEPT_ENCODING, "") &&
      // Up to ten redirects; a 301, 302 or 303 turns the POST into a GET without
      // body, a 307 or 308 repeats the POST with its body.
      set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 10L) &&
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.Connect.count())) &&
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.Total.count())) &&
      set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_WRITEFUNCTION, &AppendBody) &&
      set(CURLOPT_WRITEDATA, static_cast<void*>(&reply.Body));
  if (!configured) {
    return MakeErrorf("Post \"{}\": {}", url,
                      errorText[0] != '\0' ? errorText : "cannot configure the HTTP client");
  }

  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return MakeErrorf("Post \"{}\": {}", url,
                      errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status) != CURLE_OK) reply.Status = 0;
  return reply;
}

}  // namespace corvane
