#include "foundation/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/ascii.hpp"
#include "foundation/http_grammar.hpp"
#include "foundation/text.hpp"
#include "foundation/url/url.hpp"

namespace zorvi::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long max_host_connections = 16;
// Streams one HTTP/2 connection carries at once, when the server allows as many.
constexpr long max_streams = 256;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof())
    return std::nullopt;
  return std::move(text).str();
}

// The PEM bundle libcurl verifies with: the system roots libcurl would load by default, with
// the extra CA certificates after them. Built once per client.
std::expected<std::string, std::string> build_ca_bundle(const std::string& extra_ca_file) {
  auto extra = read_file(extra_ca_file);
  if (!extra)
    return std::unexpected("cannot read the CA file " + extra_ca_file);
  if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected("no certificate in the CA file " + extra_ca_file);
  }
  std::string bundle;
  if (CURL* probe = curl_easy_init()) {
    char* system_file = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file) {
      if (auto system = read_file(system_file))
        bundle = std::move(*system);
    }
    curl_easy_cleanup(probe);
  }
  bundle += "\n";
  bundle += *extra;
  return bundle;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return ascii::iequals(h.name, name); });
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return ascii::iequals(h.name, n); });
  });
}

// Whether a response head names a content coding other than identity, which libcurl then
// decodes when the request offered its encodings.
bool is_encoded(const std::vector<Header>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const Header& h) {
    return ascii::iequals(h.name, "content-encoding") && !text::trim_blank(h.value).empty() &&
           !ascii::iequals(text::trim_blank(h.value), "identity");
  });
}

// The origin of an https URL, else empty.
std::string https_origin(const std::string& url) {
  if (!url.starts_with("https:"))
    return {};
  auto parsed = url::Url::parse(url);
  return parsed ? parsed->origin() : std::string();
}

// "64 MiB", "100 KiB" or a count of bytes.
std::string text_size(std::size_t bytes) {
  if (bytes % (1 << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// How long the engine sleeps with no transfer: in effect for ever, as libcurl's poll takes no
// "no time-out"; submit, resume_held, check_keep_going and the destructor wake it.
constexpr int idle_poll_ms = 24 * 60 * 60 * 1000;

// The largest announced body reserved up front.
constexpr curl_off_t max_reserved_body = curl_off_t{1} << 30;

// One request from submit to completion; it lives in CURLOPT_PRIVATE of its easy handle while
// the engine drives it. Redirects reuse the easy handle, so connections and TLS sessions stay.
struct Transfer {
  Client::Engine* engine = nullptr;
  Request request;
  Completion done;
  Clock::time_point deadline;
  int redirects = 0;
  bool resent = false;         // once, after a kept-alive connection turned out to be closed
  bool held = false;           // paused by hold_body, or waiting for a StreamBody, until resumed
  std::uint64_t streamed = 0;  // bytes of a StreamBody read so far
  // An HTTPS transfer that others to its origin wait for until it has a connection (see
  // Engine::gates). `origin` names the current hop's origin, for HTTPS only.
  bool gating = false;
  std::string origin;
  // Why a callback stopped the transfer, in words fitter than libcurl's for the same code.
  std::optional<std::string> failure;

  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, SlistFree> header_list;
  std::unique_ptr<curl_mime, MimeFree> mime;

  // The response of the current hop.
  std::vector<Header> response_headers;
  std::size_t header_fields = 0;  // lines of the current head, folded ones included
  std::string body;
  bool head_complete = false;
  bool asks_encoded = false;   // the request offered libcurl's encodings, which libcurl decodes
  bool decoded = false;        // the current response's body is decoded from its encoding
  std::size_t body_bytes = 0;  // of the current response's body, after decoding
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer();

  void reset_hop() {
    response_headers.clear();
    header_fields = 0;
    body.clear();
    head_complete = false;
    decoded = false;
    body_bytes = 0;
    held = false;
    failure.reset();
    error_buffer[0] = '\0';
  }
};

struct Client::Engine {
  ClientOptions options;
  // System roots plus the extra CA, when one is configured; empty means libcurl's defaults.
  std::string ca_bundle;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::thread thread;
  bool deletes_itself = false;  // set when the client died on this thread

  std::mutex mutex;               // guards incoming, resume_requested, check_requested and stopping
  std::condition_variable woken;  // waited on instead of the multi handle once it failed
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool resume_requested = false;
  bool check_requested = false;
  bool stopping = false;

  // Engine thread only. The gates outlive the transfers, which open them when they go.
  //
  // A burst of HTTPS requests to an origin without a connection would open one connection per
  // request (up to the per-host limit) before any of them learns that the server speaks
  // HTTP/2. So while one transfer to an origin sets up its connection, later ones wait here;
  // once it is connected (or gone) they all start and share that connection where they can.
  // Only origins that speak HTTP/2, or whose protocol is not known yet, gate (`multiplexing`).
  struct Gate {
    bool setting_up = false;
    std::vector<std::unique_ptr<Transfer>> waiting;
  };
  std::unordered_map<std::string, Gate> gates;
  std::vector<std::string> opened;  // origins whose gating transfer got a connection or went
  // Whether an HTTPS origin answered over HTTP/2 (or later) in its latest response head. Only
  // such origins, and those not heard from yet, gate: over HTTP/1.1 each request needs a
  // connection of its own anyway, and waiting for another's would only add its set-up time.
  std::unordered_map<std::string, bool> multiplexing;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  // Set when the multi handle reported a failure; every later request fails with it.
  std::optional<std::string> broken;
  Clock::time_point last_check;

  ~Engine() {
    if (multi)
      curl_multi_cleanup(multi);
    if (share)
      curl_share_cleanup(share);
  }

  void run();
  void wake();
  void fail_active(const std::string& message);
  void stop_unwanted();
  void start(std::unique_ptr<Transfer> transfer);
  void start_now(std::unique_ptr<Transfer> transfer);
  void open_gates();
  std::optional<std::string> configure_hop(Transfer& t);
  void on_done(CURL* easy, CURLcode code);
  void follow_redirect(std::unique_ptr<Transfer> t, long status, std::string location);
  static void complete(std::unique_ptr<Transfer> t, Result result);

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int on_connected(void* user, char*, char*, int, int);
  static size_t on_read(char* buffer, size_t size, size_t count, void* user);
};

Transfer::~Transfer() {
  if (gating && engine)
    engine->opened.push_back(origin);
  if (easy)
    curl_easy_cleanup(easy);
}

int Client::Engine::on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.gating) {
    t.gating = false;
    try {
      t.engine->opened.push_back(t.origin);
    } catch (...) {
    }
  }
  return CURL_PREREQFUNC_OK;
}

size_t Client::Engine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      if (!t.origin.empty()) {
        t.engine->multiplexing[t.origin] =
            !line.starts_with("HTTP/1.") && !line.starts_with("HTTP/0.");
      }
      // A new response head: an interim 1xx or a new hop. Only the last one counts.
      t.response_headers.clear();
      t.header_fields = 0;
      t.head_complete = false;
      t.decoded = false;
    } else if (!line.empty() && ++t.header_fields > max_response_header_fields) {
      t.failure = "the response has more than " + std::to_string(max_response_header_fields) +
                  " header fields";
      return 0;
    } else if (line.empty()) {
      t.head_complete = true;
      t.decoded = t.asks_encoded && is_encoded(t.response_headers);
    } else if ((line.front() == ' ' || line.front() == '\t') && !t.response_headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = t.response_headers.back().value;
      value.push_back(' ');
      value.append(text::trim_blank(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = text::trim_blank(line.substr(colon + 1));
      // A field nobody could pass on faithfully fails the answer instead of vanishing from it.
      if (!http_grammar::is_token(name) || !http_grammar::is_valid_header_value(value)) {
        t.failure = "the response has a header field outside the HTTP grammar";
        return 0;
      }
      t.response_headers.push_back({std::string(name), std::string(value)});
    }
  } catch (...) {
    return 0;  // fails the transfer instead of unwinding through libcurl
  }
  return length;
}

size_t Client::Engine::on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    // What a decoded body may grow to holds on every path, checked before anything keeps it.
    if (t.decoded) {
      const std::size_t limit =
          std::min(t.request.max_decoded_body, t.request.max_body.value_or(SIZE_MAX));
      if (t.body_bytes + size * count > limit) {
        t.failure = "the response body decodes to more than the " + text_size(limit) + " allowed";
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (t.request.on_body_chunk) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      // The body of a redirect that is followed is no part of the answer.
      if (status < 300 || status >= 400) {
        if (t.request.hold_body && t.request.hold_body()) {
          t.held = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        const BodyHead head{static_cast<std::uint16_t>(status), t.request.url, t.redirects,
                            t.response_headers, t.decoded};
        if (!t.request.on_body_chunk(head, std::string_view(data, size * count)))
          return CURL_WRITEFUNC_ERROR;
        t.body_bytes += size * count;
        return size * count;
      }
    }
    const auto limit = t.request.max_body.value_or(static_cast<std::size_t>(max_reserved_body));
    if (t.body.empty()) {
      // One allocation of the announced length instead of doubling up to it; a length that
      // lies only costs a later growth.
      curl_off_t announced = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // An encoded body's length says little of its decoded size.
      if (t.decoded)
        announced = -1;
      if (t.request.max_body && announced > static_cast<curl_off_t>(*t.request.max_body)) {
        t.failure = "the response body announces " + std::to_string(announced) +
                    " bytes, more than the " + text_size(*t.request.max_body) +
                    " read whole at most";
        return CURL_WRITEFUNC_ERROR;
      }
      if (announced > 0 && static_cast<std::size_t>(announced) <= limit)
        t.body.reserve(static_cast<std::size_t>(announced));
    }
    if (t.request.max_body && t.body.size() + size * count > *t.request.max_body) {
      t.failure = "the response body is longer than the " + text_size(*t.request.max_body) +
                  " read whole at most";
      return CURL_WRITEFUNC_ERROR;
    }
    t.body.append(data, size * count);
    t.body_bytes += size * count;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

size_t Client::Engine::on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& body = std::get<StreamBody>(t.request.body);
  try {
    auto got = body.read(buffer, size * count);
    if (!got) {
      t.failure = "the request body could not be read: " + got.error();
      return CURL_READFUNC_ABORT;
    }
    if (!*got) {
      t.held = true;
      return CURL_READFUNC_PAUSE;
    }
    t.streamed += **got;
    return **got;
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

int Client::Engine::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.request.keep_going())
      return 0;
  } catch (...) {
  }
  t.failure = "the request was stopped";
  return 1;
}

std::optional<std::string> Client::Engine::configure_hop(Transfer& t) {
  CURL* easy = t.easy;
  curl_easy_reset(easy);
  t.header_list.reset();
  t.mime.reset();
  t.reset_hop();

  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
  if (remaining.count() <= 0)
    return "Timeout was reached: the time limit ran out before the request was sent";

  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, so that credentials can be dropped whenever
  // the scheme, host or port changes.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // HTTP/2 where the server offers it, and a request waits for a connection being set up to
  // that origin rather than opening one more: a burst then shares one multiplexed connection.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (t.request.url.starts_with("https:"))
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  const bool own_encoding = has_header(t.request.headers, "accept-encoding");
  const bool ranged = has_header(t.request.headers, "range");
  t.asks_encoded = !own_encoding && !ranged;
  // "" offers exactly the encodings this libcurl decodes (gzip, deflate, br, zstd).
  if (t.asks_encoded)
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // A request sent again after a closed connection must not meet another one.
  if (t.resent)
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Engine::on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (t.request.keep_going) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (!ca_bundle.empty()) {
    // A bundle in memory rather than a callback that edits OpenSSL's store: libcurl may set up
    // or swap the store after such a callback has run.
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::string& method = t.request.method;
  bool has_content_type = has_header(t.request.headers, "content-type");
  if (auto* bytes = std::get_if<BytesBody>(&t.request.body)) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(bytes->bytes.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->bytes.data());
    if (method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (auto* multipart = std::get_if<MultipartBody>(&t.request.body)) {
    t.mime.reset(curl_mime_init(easy));
    if (!t.mime)
      return "cannot build the multipart body";
    for (const FormPart& field : multipart->parts) {
      curl_mimepart* part = curl_mime_addpart(t.mime.get());
      if (!part || curl_mime_name(part, field.name.c_str()) != CURLE_OK ||
          curl_mime_data(part, field.data.data(), field.data.size()) != CURLE_OK) {
        return "cannot build the multipart body";
      }
      if (field.file_name)
        curl_mime_filename(part, field.file_name->c_str());
      if (field.content_type)
        curl_mime_type(part, field.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime.get());
    if (method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    has_content_type = true;  // the multipart writer sets it, with its boundary
  } else if (auto* stream = std::get_if<StreamBody>(&t.request.body)) {
    if (t.streamed > 0)
      return "the request body was partly sent and cannot be sent again";
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     stream->length ? static_cast<curl_off_t>(*stream->length) : curl_off_t{-1});
    if (method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(t.header_list.get(), line.c_str());
    if (!head)
      return false;
    if (!t.header_list)
      t.header_list.reset(head);
    return true;
  };
  const bool multipart = std::holds_alternative<MultipartBody>(t.request.body);
  for (const Header& h : t.request.headers) {
    if (multipart && ascii::iequals(h.name, "content-type"))
      continue;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return "cannot build the request headers";
    }
  }
  // Without these, libcurl would add a form Content-Type to plain bodies and an
  // Expect: 100-continue to large ones.
  if (!has_content_type && !append("Content-Type:"))
    return "cannot build the request headers";
  if (!has_header(t.request.headers, "expect") && !append("Expect:")) {
    return "cannot build the request headers";
  }
  if (ranged && !own_encoding && !append("Accept-Encoding: identity"))
    return "cannot build the request headers";
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list.get());

  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
    return std::string("cannot start the transfer: ") + curl_multi_strerror(code);
  }
  return std::nullopt;
}

void Client::Engine::start(std::unique_ptr<Transfer> t) {
  t->engine = this;
  t->origin = https_origin(t->request.url);
  const auto known = multiplexing.find(t->origin);
  if (!t->origin.empty() && (known == multiplexing.end() || known->second)) {
    Gate& gate = gates[t->origin];
    if (gate.setting_up) {
      gate.waiting.push_back(std::move(t));
      return;
    }
    gate.setting_up = true;
    t->gating = true;
  }
  start_now(std::move(t));
}

// Every transfer that waited for an opened origin starts, and the next one to come sets up
// the origin's connection again if it has none by then.
void Client::Engine::open_gates() {
  while (!opened.empty()) {
    const std::string origin = std::move(opened.back());
    opened.pop_back();
    auto it = gates.find(origin);
    if (it == gates.end())
      continue;
    std::vector<std::unique_ptr<Transfer>> waiting = std::move(it->second.waiting);
    gates.erase(it);
    for (auto& t : waiting)
      start_now(std::move(t));
  }
}

void Client::Engine::start_now(std::unique_ptr<Transfer> t) {
  t->easy = curl_easy_init();
  if (!t->easy)
    return complete(std::move(t),
                    std::unexpected(Error{Error::Stage::Send, "cannot create a transfer"}));
  if (auto error = configure_hop(*t)) {
    return complete(std::move(t), std::unexpected(Error{Error::Stage::Send, *error}));
  }
  CURL* easy = t->easy;
  active.emplace(easy, std::move(t));
}

void Client::Engine::complete(std::unique_ptr<Transfer> t, Result result) {
  Completion done = std::move(t->done);
  t.reset();
  try {
    if (done)
      done(std::move(result));
  } catch (...) {
    // A completion must not throw; the engine keeps serving the other transfers.
  }
}

void Client::Engine::on_done(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end())
    return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  if (CURLMcode removed = curl_multi_remove_handle(multi, easy); removed != CURLM_OK) {
    return complete(
        std::move(t),
        std::unexpected(Error{Error::Stage::Send, std::string("cannot finish the transfer: ") +
                                                      curl_multi_strerror(removed)}));
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // A server may close a kept-alive connection just as a request goes out on it. Nothing of
  // an answer arrived, so the request is sent once more on a fresh connection, as browsers do.
  long new_connections = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  const bool stale_connection =
      (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING) &&
      new_connections == 0 && status == 0 && t->response_headers.empty();
  if (stale_connection && !t->resent) {
    t->resent = true;
    if (auto error = configure_hop(*t))
      return complete(std::move(t), std::unexpected(Error{Error::Stage::Send, *error}));
    active.emplace(easy, std::move(t));
    return;
  }
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (t->failure) {
      message = *t->failure;
    } else if (code == CURLE_OUT_OF_MEMORY && !t->head_complete) {
      // libcurl's answer to a header line over its limit.
      message = "a response header line is longer than the " + text_size(CURL_MAX_HTTP_HEADER) +
                " allowed";
    } else if (t->error_buffer[0] != '\0') {
      message += std::string(": ") + t->error_buffer;
    }
    const auto stage = t->head_complete && status >= 200 ? Error::Stage::Body : Error::Stage::Send;
    return complete(std::move(t), std::unexpected(Error{stage, std::move(message)}));
  }
  // libcurl takes a connection that closed inside the head for the end of an answer with an
  // empty body. The answer was cut off, and a browser reports that as an error too.
  if (!t->head_complete) {
    return complete(std::move(t),
                    std::unexpected(Error{Error::Stage::Send,
                                          "the connection closed before the response head "
                                          "was complete"}));
  }

  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (location)
      return follow_redirect(std::move(t), status, location);
  }

  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.url = t->request.url;
  response.redirects = t->redirects;
  response.headers = std::move(t->response_headers);
  response.body = std::move(t->body);
  response.decoded = t->decoded;
  complete(std::move(t), std::move(response));
}

void Client::Engine::follow_redirect(std::unique_ptr<Transfer> t, long status,
                                     std::string location) {
  auto fail = [&](std::string message) {
    complete(std::move(t), std::unexpected(Error{Error::Stage::Send, std::move(message)}));
  };
  if (++t->redirects > options.max_redirects) {
    return fail("too many redirects (more than " + std::to_string(options.max_redirects) + ")");
  }
  if (!text::is_http_url(location))
    return fail("redirect to a URL that is not http or https");

  Request& request = t->request;
  // The method changes browsers make: 303 turns everything but HEAD into GET, 301 and 302
  // turn POST into GET. The body and the headers that describe it go with it.
  const bool to_get = (status == 303 && request.method != "HEAD" && request.method != "GET") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    request.method = "GET";
    request.body = NoBody{};
    remove_headers(request.headers, {"content-type", "content-length", "content-encoding",
                                     "content-language", "content-location", "transfer-encoding"});
  }
  // Credentials belong to the origin they were given for.
  const auto from = url::Url::parse(request.url);
  if (!from || !url::same_origin(location, *from)) {
    remove_headers(request.headers, {"authorization", "proxy-authorization", "cookie"});
  }
  request.url = std::move(location);
  t->origin = https_origin(request.url);

  if (auto error = configure_hop(*t))
    return fail(*error);
  CURL* easy = t->easy;
  active.emplace(easy, std::move(t));
}

// Transfers whose keep_going says no, and held ones past their time limit (libcurl does not
// time out a paused transfer), are taken off the multi handle, which closes a connection left
// in the middle of an answer, and fail.
void Client::Engine::stop_unwanted() {
  const auto now = Clock::now();
  last_check = now;
  std::vector<std::pair<CURL*, std::string>> unwanted;
  for (auto& [easy, t] : active) {
    if (t->held && now >= t->deadline) {
      unwanted.emplace_back(easy, "Timeout was reached: the request's time limit ran out");
      continue;
    }
    if (!t->request.keep_going)
      continue;
    bool wanted = false;
    try {
      wanted = t->request.keep_going();
    } catch (...) {
    }
    if (!wanted)
      unwanted.emplace_back(easy, "the request was stopped");
  }
  for (auto& [origin, gate] : gates) {
    std::erase_if(gate.waiting, [&](std::unique_ptr<Transfer>& t) {
      std::string message;
      if (now >= t->deadline) {
        message = "Timeout was reached: the time limit ran out before the request was sent";
      } else if (t->request.keep_going) {
        bool wanted = false;
        try {
          wanted = t->request.keep_going();
        } catch (...) {
        }
        if (!wanted)
          message = "the request was stopped";
      }
      if (message.empty())
        return false;
      complete(std::move(t), std::unexpected(Error{Error::Stage::Send, std::move(message)}));
      return true;
    });
  }
  for (auto& [easy, message] : unwanted) {
    auto it = active.find(easy);
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    const auto stage = t->head_complete ? Error::Stage::Body : Error::Stage::Send;
    complete(std::move(t), std::unexpected(Error{stage, std::move(message)}));
  }
}

void Client::Engine::wake() {
  woken.notify_one();
  // libcurl counts a wakeup whose socket pair is full as sent: one is already pending. Other
  // failures cannot happen once the multi handle is set up, so the result changes nothing.
  [[maybe_unused]] const CURLMcode code = curl_multi_wakeup(multi);
}

// The multi handle failed: every transfer on it fails with the reason. The easy handles go
// with their transfers, which also takes them off the multi handle.
void Client::Engine::fail_active(const std::string& message) {
  for (auto& [origin, gate] : gates) {
    for (auto& t : gate.waiting)
      complete(std::move(t), std::unexpected(Error{Error::Stage::Send, message}));
  }
  gates.clear();
  while (!active.empty()) {
    auto it = active.begin();
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    complete(std::move(t), std::unexpected(Error{Error::Stage::Send, message}));
  }
}

void Client::Engine::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> fresh;
    bool stop = false;
    bool resume = false;
    bool check = false;
    {
      std::unique_lock lock(mutex);
      if (broken)
        woken.wait(lock, [&] { return stopping || !incoming.empty(); });
      fresh.swap(incoming);
      resume = std::exchange(resume_requested, false);
      check = std::exchange(check_requested, false);
      stop = stopping;
    }
    if (stop) {
      for (auto& t : fresh) {
        complete(std::move(t),
                 std::unexpected(Error{Error::Stage::Send, "the HTTP client was shut down"}));
      }
      fail_active("the HTTP client was shut down");
      break;
    }
    if (broken) {
      for (auto& t : fresh)
        complete(std::move(t), std::unexpected(Error{Error::Stage::Send, *broken}));
      continue;
    }
    for (auto& t : fresh)
      start(std::move(t));
    // Held transfers get no progress calls, so the engine asks for them too.
    if (check || resume || Clock::now() - last_check >= std::chrono::milliseconds(500))
      stop_unwanted();
    if (resume) {
      // libcurl offers the kept piece again at once, and hold_body may hold it again.
      for (auto& [easy, t] : active) {
        if (std::exchange(t->held, false))
          curl_easy_pause(easy, CURLPAUSE_CONT);
      }
    }

    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    int left = 0;
    while (code == CURLM_OK) {
      CURLMsg* message = curl_multi_info_read(multi, &left);
      if (!message)
        break;
      if (message->msg == CURLMSG_DONE)
        on_done(message->easy_handle, message->data.result);
    }
    if (!opened.empty()) {
      open_gates();
      // The released transfers go out now, not at the next wake-up.
      continue;
    }
    // With nothing running, nothing is due until a wakeup: the thread sleeps until then. A
    // running transfer is looked at every second for its keep_going and time limit.
    if (code == CURLM_OK)
      code = curl_multi_poll(multi, nullptr, 0, active.empty() ? idle_poll_ms : 1000, nullptr);
    if (code != CURLM_OK) {
      broken = std::string("the HTTP engine failed: ") + curl_multi_strerror(code);
      fail_active(*broken);
    }
  }
  if (deletes_itself)
    delete this;
}

Client::Client(std::unique_ptr<Engine> engine) : m_engine(std::move(engine)) {}

std::expected<std::shared_ptr<Client>, Error> Client::create(ClientOptions options) {
  init_curl_once();
  auto fail = [](std::string message) {
    return std::unexpected(Error{Error::Stage::Send, std::move(message)});
  };
  if (!http_grammar::is_valid_header_value(options.user_agent)) {
    return fail("the User-Agent is not a valid header value");
  }
  auto engine = std::make_unique<Engine>();
  if (!options.extra_ca_file.empty()) {
    auto bundle = build_ca_bundle(options.extra_ca_file);
    if (!bundle)
      return fail(bundle.error());
    engine->ca_bundle = std::move(*bundle);
  }
  engine->options = std::move(options);
  engine->multi = curl_multi_init();
  engine->share = curl_share_init();
  if (!engine->multi || !engine->share)
    return fail("cannot initialise libcurl");
  // Only the engine thread touches the share, so it needs no lock callbacks.
  for (curl_lock_data data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    if (CURLSHcode code = curl_share_setopt(engine->share, CURLSHOPT_SHARE, data);
        code != CURLSHE_OK) {
      return fail(std::string("cannot set up the connection share: ") + curl_share_strerror(code));
    }
  }
  // A burst of requests queues on a bounded set of kept-alive connections per host, as a
  // browser's do, instead of opening (and handshaking) one connection each, which also swamps
  // the server.
  // Over HTTP/2 they are streams of one connection, as many as the server allows.
  for (auto [option, value] : {std::pair{CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections},
                               std::pair{CURLMOPT_MAXCONNECTS, 2 * max_host_connections},
                               std::pair{CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}},
                               std::pair{CURLMOPT_MAX_CONCURRENT_STREAMS, max_streams}}) {
    if (CURLMcode code = curl_multi_setopt(engine->multi, option, value); code != CURLM_OK)
      return fail(std::string("cannot set up libcurl: ") + curl_multi_strerror(code));
  }

  Engine* raw = engine.get();
  try {
    raw->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start the HTTP thread: ") + error.what());
  }
  return std::shared_ptr<Client>(new Client(std::move(engine)));
}

Client::~Client() {
  {
    std::lock_guard lock(m_engine->mutex);
    m_engine->stopping = true;
  }
  m_engine->wake();
  if (std::this_thread::get_id() == m_engine->thread.get_id()) {
    // Released from inside a completion: the engine thread finishes and frees itself.
    m_engine->deletes_itself = true;
    m_engine->thread.detach();
    m_engine.release();
    return;
  }
  m_engine->thread.join();
}

void Client::submit(Request request, Completion done) {
  auto t = std::make_unique<Transfer>();
  t->deadline = Clock::now() + request.timeout.value_or(m_engine->options.total_timeout);
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard lock(m_engine->mutex);
    m_engine->incoming.push_back(std::move(t));
  }
  m_engine->wake();
}

void Client::resume_held() {
  {
    std::lock_guard lock(m_engine->mutex);
    m_engine->resume_requested = true;
  }
  m_engine->wake();
}

void Client::check_keep_going() {
  {
    std::lock_guard lock(m_engine->mutex);
    m_engine->check_requested = true;
  }
  m_engine->wake();
}

Result Client::perform(Request request) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  submit(std::move(request), [&promise](Result result) { promise.set_value(std::move(result)); });
  return future.get();
}

const ClientOptions& Client::options() const {
  return m_engine->options;
}

}  // namespace zorvi::http
