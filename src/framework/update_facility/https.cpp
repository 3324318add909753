/*
 * Fetches one https address into memory through libcurl, within a byte cap and time limits. Each
 * call first runs the one-time global libcurl setup, then builds its own handle. Every received
 * chunk goes to on_data, which appends it to a Sink until the cap would be passed. The outcome
 * becomes a Result: too large, timed out, transfer error, a non-2xx status, or the body.
 */
#include "framework/update_facility/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/fatal.h"
#include "base/text.h"

namespace vantiro::fw {

namespace {

// Runs curl_global_init once per process, whichever thread calls first; a failure ends the
// program.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl could not be initialised.");
  });
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool too_large = false;
};

// Returning fewer bytes than offered stops libcurl with a write error, and too_large marks why.
// With a 1 MiB cap, 1048000 bytes held and a 1000-byte chunk, the total of 1049000 is over the
// cap, so none of the chunk is kept.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// An exact number of mebibytes prints as such: 1048576 gives "1 MiB", while 1500000 gives "1500000
// bytes".
std::string size_text(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpsOptions& options) {
  init_curl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("The HTTPS client could not be created.");
  CURL* c = curl.get();
  Sink sink;
  sink.max = options.limits.max_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Clearing the folder search leaves the given file as the only source of trust.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.low_speed_time.count()));
  // Refuses an answer whose announced size is already too big; the Sink catches answers that
  // announce no size.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_bytes));
  // The empty text accepts every encoding libcurl can decode, and the Sink counts the decoded
  // bytes, so the cap bounds memory.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  // A package address comes from the manifest, which is not signed and may hold a megabyte of
  // it: errors name its start.
  const std::string named = text_start_marked(url, 200, 1);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("The answer from " + named + " is larger than " + size_text(options.limits.max_bytes) + ".");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return fail("The answer from " + named + " did not arrive in time.");
  }
  if (rc != CURLE_OK) {
    // Trailing line feeds and full stops are trimmed so the message ends with exactly one full
    // stop.
    std::string why = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
    return fail("Could not fetch " + named + ": " + why + ".");
  }
  // A 404 or 500 answer still ends with CURLE_OK, so the status is checked here.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return fail("The server answered HTTP " + std::to_string(status) + " for " + named + ".");
  }
  return std::move(sink.body);
}

}  // namespace vantiro::fw
