/*
 * Adds the /__diag endpoints, with which a test can see what reached the server and ask for
 * particular answers: chosen statuses, redirects, sizes, delays and broken transfers. Most
 * handlers work from the request alone. The delayed and held ones also share two tag lists: a
 * request enters its tag in WaitingTags while it is held, a test polls /__diag/waiting until the
 * tag shows, and then acts, for instance by calling /__diag/release. Handlers keep references to
 * the server and the stop signal, so both must outlive the routes.
 */
#include "diag_routes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <sodium.h>

#include "http_util.hpp"

namespace zorvi::devserver {
namespace {

// A longer delay is cut to this value, whereas hops and byte counts above their limits are
// refused. The limits for hops and bytes are repeated as text in the error messages.
constexpr long long max_delay_ms = 120000;
constexpr long long max_redirect_hops = 50;
constexpr long long max_bytes = 1LL << 30;

// Address details that the server library files among the request headers.
bool is_library_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

bool has_line_break(std::string_view text) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain string
  // literal would end. Query values that go into response headers are checked with this first.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The tags of the delayed requests being held right now, so that a test can wait until its
// own request has reached the server before it acts on it.
class WaitingTags {
 public:
  // Holds a tag in the list for as long as the object lives, so early returns take it out too. An
  // empty tag is not entered, and the destructor has to make the same test.
  class Entry {
   public:
    Entry(WaitingTags& tags, std::string tag) : m_tags(tags), m_tag(std::move(tag)) {
      if (m_tag.empty())
        return;
      std::lock_guard lock(m_tags.m_mutex);
      m_tags.m_tags.insert(m_tag);
    }
    ~Entry() {
      if (m_tag.empty())
        return;
      std::lock_guard lock(m_tags.m_mutex);
      // Erases one occurrence through its iterator; erasing by value would remove them all. If two
      // held requests share a tag and one ends, contains must still say true for the other.
      m_tags.m_tags.erase(m_tags.m_tags.find(m_tag));
    }
    // A copy would erase the tag a second time, when it may no longer be in the list.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    WaitingTags& m_tags;
    std::string m_tag;
  };

  bool contains(const std::string& tag) const {
    std::lock_guard lock(m_mutex);
    return m_tags.contains(tag);
  }

 private:
  mutable std::mutex m_mutex;
  // A multiset, so that requests with equal tags are each counted.
  std::multiset<std::string> m_tags;
};

// Tags a test has released; a held answer goes on once its tag is here.
class Releases {
 public:
  void release(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    m_released.insert(tag);
  }
  // Uses the release up, so one release lets one held answer go on. A release that comes before
  // its request is remembered, but two of the same tag before a take count as one.
  bool take(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    return m_released.erase(tag) > 0;
  }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_released;
};

void bad_request(httplib::Response& response, std::string_view message) {
  send_json(response, {{"error", message}}, 400);
}

void echo(const httplib::Request& request, httplib::Response& response) {
  auto [path, query] = split_target(request.target);
  // A list of name and value pairs rather than an object, so that a header sent several times
  // shows up several times.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) {
    if (is_library_header(name))
      continue;
    headers.push_back({name, name == "Content-Type" ? request_content_type(value) : value});
  }
  // The body is sent as Base64 because it may hold bytes that JSON text cannot carry.
  send_json(response, {{"method", request.method},
                       {"path", path},
                       {"query", query},
                       {"headers", headers},
                       {"bodyBase64", base64_encode(request.body)}});
}

// What arrived, without the bytes: large bodies are compared by their SHA-256.
void digest(const httplib::Request& request, httplib::Response& response) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(request.body.data()),
                     request.body.size());
  std::string hex;
  // High half first, two digits for each byte: 0x0a becomes "0a". The text is therefore always 64
  // digits long.
  for (unsigned char byte : hash) {
    static constexpr char digits[] = "0123456789abcdef";
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xF]);
  }
  send_json(response,
            {{"method", request.method},
             {"length", request.body.size()},
             {"sha256", hex},
             {"contentType", request_content_type(request.get_header_value("Content-Type"))}});
}

void status(const httplib::Request& request, httplib::Response& response) {
  long long code = 0;
  // The pattern admits digits only, but as many as one likes, so parsing can still fail. Codes
  // below 200 are left out because they are interim answers, not final ones.
  if (!parse_int(request.matches[1].str(), code) || code < 200 || code > 599) {
    return bad_request(response, "status must be 200-599");
  }
  response.status = static_cast<int>(code);
  // HTTP allows no body with these two codes, so the type and body parameters are ignored for
  // them.
  if (code == 204 || code == 304)
    return;
  std::string type = request.has_param("type") ? request.get_param_value("type") : "text/plain";
  // The status is already set here; bad_request replaces it with 400.
  if (has_line_break(type))
    return bad_request(response, "bad type");
  response.set_content(request.get_param_value("body"), type);
}

// A JSON list of notes of about `n` bytes, shaped like a real API answer, so that compression
// does to it what it does to one.
void json_list(const httplib::Request& request, httplib::Response& response) {
  long long count = 0;
  // At least 2, so that the loop below runs once or more. With 1 it would not run, and the closing
  // step would overwrite the opening bracket.
  if (!parse_int(request.get_param_value("n"), count) || count < 2 || count > (64LL << 20)) {
    return bad_request(response, "n must be 2-67108864");
  }
  const auto size = static_cast<std::size_t>(count);
  std::string text = "[";
  // Whole entries are added until the size is reached, so the answer is never shorter than n and
  // exceeds it by less than one entry. The minute is 10 to 59, always two digits, and every third
  // note is done.
  for (long long i = 0; text.size() < size; ++i) {
    text += R"({"id":)" + std::to_string(100000 + i) + R"(,"title":"Note )" + std::to_string(i) +
            R"(","body":"Written on day )" + std::to_string(i % 365) +
            R"( of the year.","tags":["work","draft"],"updatedAt":"2026-12-16T12:)" +
            std::to_string(10 + i % 50) + R"(:00Z","done":)" + (i % 3 ? "false" : "true") + "},";
  }
  // Replaces the comma after the last entry, which keeps the length and makes the list valid JSON.
  text.back() = ']';
  response.set_content(std::move(text), "application/json");
}

void bytes(const httplib::Request& request, httplib::Response& response) {
  long long count = 0;
  if (!parse_int(request.get_param_value("n"), count) || count < 0 || count > max_bytes) {
    return bad_request(response, "n must be 0-1073741824");
  }
  std::string type =
      request.has_param("type") ? request.get_param_value("type") : "application/octet-stream";
  if (has_line_break(type))
    return bad_request(response, "bad type");
  // Streamed, so that large answers need no buffer of their own size.
  response.set_content_provider(static_cast<size_t>(count), type,
                                [](size_t offset, size_t length, httplib::DataSink& sink) {
                                  // The library calls this again with a growing offset until the
                                  // whole length is sent, so a chunk may be shorter than asked
                                  // for.
                                  std::array<char, 64 * 1024> chunk;
                                  size_t n = std::min(length, chunk.size());
                                  for (size_t i = 0; i < n; ++i)
                                    chunk[i] = static_cast<char>((offset + i) % 256);
                                  return sink.write(chunk.data(), n);
                                });
}

void redirect(const httplib::Request& request, httplib::Response& response) {
  std::string to = request.get_param_value("to");
  long long code = 302;
  // Without a status parameter the code stays 302. One that is present must parse, and must then
  // be one of the five redirect codes below.
  if (request.has_param("status") && !parse_int(request.get_param_value("status"), code)) {
    return bad_request(response, "bad status");
  }
  if (to.empty() || has_line_break(to))
    return bad_request(response, "to is required");
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) {
    return bad_request(response, "status must be 301, 302, 303, 307 or 308");
  }
  response.status = static_cast<int>(code);
  response.set_header("Location", to);
}

void redirect_chain(const httplib::Request& request, httplib::Response& response) {
  long long hops = 0;
  if (!parse_int(request.matches[1].str(), hops) || hops < 0 || hops > max_redirect_hops) {
    return bad_request(response, "hops must be 0-50");
  }
  if (hops == 0)
    return echo(request, response);
  auto [path, query] = split_target(request.target);
  // /__diag/redirect-chain/3?x=1 leads to /2?x=1, then to /1?x=1, then to /__diag/echo?x=1: three
  // redirects for hops 3. The query is passed on at each step so that the final echo shows it.
  std::string next =
      hops == 1 ? "/__diag/echo" : "/__diag/redirect-chain/" + std::to_string(hops - 1);
  if (!query.empty())
    next += "?" + query;
  response.status = 302;
  response.set_header("Location", next);
}

void multipart_echo(const httplib::Request& request, httplib::Response& response) {
  std::string type = request_content_type(request.get_header_value("Content-Type"));
  if (!type.starts_with("multipart/form-data")) {
    return bad_request(response, "expected multipart/form-data");
  }
  auto parts = parse_multipart(request.body, media_type_parameter(type, "boundary"));
  if (!parts)
    return bad_request(response, "malformed multipart body");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& part : *parts) {
    // A part without a filename or content type is reported with null, which a test can tell from
    // an empty string.
    list.push_back(
        {{"name", part.name},
         {"filename", part.filename ? nlohmann::json(*part.filename) : nullptr},
         {"contentType", part.content_type ? nlohmann::json(*part.content_type) : nullptr},
         {"size", part.body.size()},
         {"bodyBase64", base64_encode(part.body)}});
  }
  send_json(response, {{"parts", list}});
}

}  // namespace

// Sets the status as well as the body, so it overrides whatever a handler had set before.
void send_json(httplib::Response& response, const nlohmann::json& value, int status) {
  response.status = status;
  // Outside text may hold invalid UTF-8; replace it rather than fail the answer.
  response.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

void add_any_method(OriginServer& server, const std::string& pattern,
                    httplib::Server::Handler handler) {
  // The handler is wrapped once and the wrapper is registered for all six methods, so the requests
  // are counted alike whatever the method.
  auto counted = server.counted(std::move(handler));
  server.http()
      .Get(pattern, counted)
      .Post(pattern, counted)
      .Put(pattern, counted)
      .Patch(pattern, counted)
      .Delete(pattern, counted)
      .Options(pattern, counted);
}

void add_diag_routes(OriginServer& server, StopSignal& stop) {
  auto& http = server.http();
  add_any_method(server, "/__diag/echo", echo);
  add_any_method(server, "/__diag/digest", digest);
  add_any_method(server, R"(/__diag/status/(\d+))", status);
  // Shared by the delay, waiting and held-bytes handlers. Each holds its own shared pointer, so
  // the list lives as long as any of them.
  auto waiting = std::make_shared<WaitingTags>();
  add_any_method(server, "/__diag/delay",
                 [&stop, waiting](const httplib::Request& request, httplib::Response& response) {
                   long long ms = 0;
                   if (!parse_int(request.get_param_value("ms"), ms) || ms < 0) {
                     return bad_request(response, "ms must be a non-negative integer");
                   }
                   // The tag is entered before the wait starts and leaves when the handler
                   // returns. /__diag/waiting may therefore say false a moment before the client
                   // has the answer.
                   WaitingTags::Entry entry(*waiting, request.get_param_value("tag"));
                   // wait_for returns true when the server is stopping, so a long delay does not
                   // hold up the shutdown; the client then gets 503 instead of ok.
                   if (stop.wait_for(std::chrono::milliseconds(std::min(ms, max_delay_ms)))) {
                     response.status = 503;
                     response.set_content("stopping", "text/plain");
                     return;
                   }
                   response.set_content("ok", "text/plain");
                 });
  // Not counted: a test polls it while its own delayed request is held open.
  http.Get("/__diag/waiting",
           [waiting](const httplib::Request& request, httplib::Response& response) {
             send_json(response, {{"waiting", waiting->contains(request.get_param_value("tag"))}});
           });
  // The first half of n pattern bytes, then held until the tag is released (at most 30 s): the
  // rest follows, or with fail=1 the connection is dropped.
  auto releases = std::make_shared<Releases>();
  http.Get("/__diag/held-bytes",
           server.counted([&stop, waiting, releases](const httplib::Request& request,
                                                     httplib::Response& response) {
             long long count = 0;
             if (!parse_int(request.get_param_value("n"), count) || count < 2 || count > max_bytes)
               return bad_request(response, "n must be 2-1073741824");
             const std::string tag = request.get_param_value("tag");
             if (tag.empty())
               return bad_request(response, "tag is required");
             const bool fail = request.get_param_value("fail") == "1";
             // For n=5 this is 2: bytes 0 and 1 go out, then the hold, then bytes 2 to 4. As n is
             // at least 2, something is always sent before the hold.
             const auto half = static_cast<size_t>(count / 2);
             response.set_content_provider(
                 static_cast<size_t>(count), "application/octet-stream",
                 [&stop, waiting, releases, tag, fail, half](size_t offset, size_t length,
                                                             httplib::DataSink& sink) {
                   if (offset == half) {
                     WaitingTags::Entry entry(*waiting, tag);
                     const auto deadline =
                         std::chrono::steady_clock::now() + std::chrono::seconds(30);
                     // The release is looked for before each wait of 20 ms, so one given earlier
                     // is seen at once. Reaching the deadline counts as a release: the rest
                     // follows, or the connection drops if fail is set.
                     while (!releases->take(tag) && std::chrono::steady_clock::now() < deadline) {
                       if (stop.wait_for(std::chrono::milliseconds(20)))
                         return false;
                     }
                     if (fail)
                       return false;
                   }
                   std::array<char, 16 * 1024> chunk;
                   // A chunk of the first half must not run past the middle, or offset would never
                   // equal half and there would be no hold. For n=40000 the calls send 16384
                   // bytes, then 3616, and the third starts at 20000 and waits.
                   const size_t limit = offset < half ? half - offset : length;
                   const size_t n = std::min({length, limit, chunk.size()});
                   for (size_t i = 0; i < n; ++i)
                     chunk[i] = static_cast<char>((offset + i) % 256);
                   return sink.write(chunk.data(), n);
                 });
           }));
  // Does not wait for a held request to exist; the tag is kept until one takes it.
  http.Get("/__diag/release",
           [releases](const httplib::Request& request, httplib::Response& response) {
             releases->release(request.get_param_value("tag"));
             send_json(response, {{"released", true}});
           });
  http.Get("/__diag/redirect", server.counted(redirect));
  http.Get(R"(/__diag/redirect-chain/(\d+))", server.counted(redirect_chain));
  http.Get("/__diag/bytes", server.counted(bytes));
  http.Get("/__diag/json", server.counted(json_list));
  http.Get("/__diag/invalid-utf8",
           server.counted([](const httplib::Request&, httplib::Response& response) {
             // The header declares UTF-8 but the bytes are not valid UTF-8, so a client has to
             // cope with text that it cannot decode cleanly.
             response.set_content(std::string("valid \xff\xfe then \xc3\x28 and \xed\xa0\x80 end"),
                                  "text/plain; charset=utf-8");
           }));
  http.Get("/__diag/text",
           server.counted([](const httplib::Request& request, httplib::Response& response) {
             std::string type =
                 request.has_param("type") ? request.get_param_value("type") : "text/plain";
             if (has_line_break(type))
               return bad_request(response, "bad type");
             response.set_content(request.get_param_value("body"), type);
           }));
  http.Get("/__diag/set-cookies", server.counted([](const httplib::Request&,
                                                    httplib::Response& response) {
    // set_header adds a line rather than replacing one, so the client receives two separate
    // Set-Cookie headers. Only the first is HttpOnly: a page's script can read zorvi_diag_b but
    // not zorvi_diag_a.
    response.set_header("Set-Cookie", "zorvi_diag_a=1; Path=/; Secure; HttpOnly; SameSite=None");
    response.set_header("Set-Cookie", "zorvi_diag_b=2; Path=/; Secure; SameSite=None");
    response.set_content("ok", "text/plain");
  }));
  http.Post("/__diag/multipart-echo", server.counted(multipart_echo));
  // The counter's own endpoints are not counted, so they do not disturb what they measure.
  http.Get("/__diag/inflight", [&server](const httplib::Request&, httplib::Response& response) {
    send_json(response,
              {{"current", server.inflight().current()}, {"max", server.inflight().max()}});
  });
  http.Post(
      "/__diag/inflight/reset", [&server](const httplib::Request&, httplib::Response& response) {
        // The answer is read after the reset, so it shows the values from which the next
        // measurement starts.
        server.inflight().reset();
        send_json(response,
                  {{"current", server.inflight().current()}, {"max", server.inflight().max()}});
      });
}

}  // namespace zorvi::devserver
