/*
 * Sends one HTTP request with libcurl and waits for the answer. http_out() builds a fresh handle
 * per call, while on_body() and on_header() collect the answer into the reply through the pointers
 * given to curl. Failures are reported in curl_code and error, not thrown; network_failure() then
 * sorts connection trouble from other errors.
 */
#include "core/http_out.hpp"

#include <curl/curl.h>

#include <mutex>

namespace odx {

namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  // Tested before appending, so the body never grows past max; an answer of exactly max bytes is
  // accepted.
  if (s->body->size() + len > s->max) {
    s->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  s->body->append(p, len);
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* reason = static_cast<std::string*>(ud);
  std::string line(p, size * n);
  // Each status line overwrites the reason, so after an interim answer the final one counts.
  // HTTP/2 sends no words after the code, which gives "".
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 404 Not Found\r\n": the words after the code
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
    std::string r = b == std::string::npos ? std::string() : line.substr(b + 1);
    while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.pop_back();
    *reason = r;
  }
  return size * n;
}

void global_init_once() {
  static std::once_flag once;
  // call_once makes threads that arrive together wait until the library is set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// An HTTP error status is not a failure here, since curl reports CURLE_OK for it. A refused
// certificate or an oversized answer also gives false.
bool HttpOutReply::network_failure() const {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

HttpOutReply http_out(const HttpOutRequest& req) {
  global_init_once();
  HttpOutReply out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.curl_code = CURLE_FAILED_INIT;
    out.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  Sink sink{&out.body, req.max_answer};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip on large bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "DELETE" || !req.body.empty()) {
    // curl does not copy this data, so req.body must stay unchanged until the transfer ends.
    // Setting it implies POST, but CURLOPT_CUSTOMREQUEST keeps the real method name.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, req.timeout_s);
  // Connecting gets at most 15 seconds of the total: 60 gives 15, 5 gives 5.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.timeout_s < 15 ? req.timeout_s : 15L);
  // Keeps curl from using signals for timeouts, which are unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; the caller sees its 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // On Windows the OpenSSL build has no CA bundle of its own: trust the
  // system store there (elsewhere the library ignores this and keeps its bundle).
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.reason);
  CURLcode rc = curl_easy_perform(h);
  out.curl_code = rc;
  if (rc != CURLE_OK) {
    out.error = sink.overflow ? "answer too large" : curl_easy_strerror(rc);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // curl only borrows the header list, so it is freed after the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace odx
