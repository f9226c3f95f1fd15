#pragma once

// The shell's HTTP engine: one thread of its own drives every transfer through one libcurl
// multi handle, so all requests share one connection pool and any number run at once without a
// thread each. libcurl's headers stay inside client.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvi::http {

// One header line as sent or received: name and value as raw bytes.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;     // present for file parts that have a name
  std::optional<std::string> content_type;  // already checked by the caller
};

struct NoBody {};
struct BytesBody {
  std::string bytes;
};
struct MultipartBody {
  std::vector<FormPart> parts;
};
// A body read while it is sent, for one that is still arriving: it cannot be sent twice, so a
// redirect that keeps the body, or a resend on a fresh connection after some of it went out,
// fails the transfer.
struct StreamBody {
  // Runs on the engine thread: copies up to `size` bytes into `buffer` without waiting. The
  // count (0 at the end), nullopt when nothing is there yet (the transfer is held until
  // Client::resume_held()), or an error message, which fails the transfer.
  using Read = std::function<std::expected<std::optional<std::size_t>, std::string>(
      char* buffer, std::size_t size)>;
  Read read;
  std::optional<std::uint64_t> length;  // sent as Content-Length when known, else chunked
};
using Body = std::variant<NoBody, BytesBody, MultipartBody, StreamBody>;

// What is known of the final response when its body starts: the body itself is not in it.
struct BodyHead {
  std::uint16_t status = 0;
  const std::string& url;  // the final URL
  int redirects = 0;
  const std::vector<Header>& headers;
  // The body comes decoded from its Content-Encoding: the headers' Content-Length, if any,
  // counts the encoded bytes, not the ones handed over.
  bool decoded = false;
};

// Bodies: the engine asks for every Content-Encoding its libcurl decodes and hands bodies over
// decoded (Response::decoded, BodyHead::decoded). A request with an Accept-Encoding of its own
// gets the body as sent, undecoded. One with a Range asks for no encoding at all, as browsers
// do, so that the offsets it names and the bytes it gets count the same thing.
// HTTPS requests to one origin share a connection where the server speaks HTTP/2.
struct Request {
  std::string method;  // sent exactly as given
  std::string url;     // absolute http or https URL
  // In order; several entries with one name are all sent. The caller has checked names and
  // values. A User-Agent or Accept entry replaces the client's default.
  std::vector<Header> headers;
  Body body;
  // Replaces the client's overall time limit for this request, redirects included.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the final response's body goes here piece by piece as it arrives, with the
  // response's head, instead of into Response::body. Returning false stops the transfer, which
  // then completes with an error. Runs on the engine thread.
  using BodyChunk = std::function<bool(const BodyHead& head, std::string_view chunk)>;
  BodyChunk on_body_chunk;
  // When set with on_body_chunk, asked on the engine thread before each piece. True holds the
  // transfer: libcurl pauses it and keeps the piece, which is offered again after
  // Client::resume_held(). Lets a slow reader bound what waits for it in memory.
  std::function<bool()> hold_body;
  // When set, polled on the engine thread while the transfer runs (at least once a second, and
  // at once after Client::check_keep_going()); false stops it, held or not, and it completes
  // with an error. Stopping takes the transfer off its connection, which is closed (over
  // HTTP/2, its stream is reset and the connection serves the others).
  std::function<bool()> keep_going;
  // When set, the most of a body read into Response::body (not one handed to on_body_chunk);
  // a longer one, or one announced longer, fails the transfer.
  std::optional<std::size_t> max_body;
  // The most a body may grow to when the engine decodes it from a Content-Encoding, on every
  // path: a small compressed answer that inflates beyond it fails instead of filling memory.
  std::size_t max_decoded_body = default_max_decoded_body;

  static constexpr std::size_t default_max_decoded_body = std::size_t{64} << 20;
};

// The most header fields one response head may have. Far beyond what servers send, and low
// enough that whoever builds a header list from them need not care how it scales.
inline constexpr std::size_t max_response_header_fields = 1000;

struct Response {
  std::uint16_t status = 0;
  std::string url;  // the final URL: the request URL, or where the last redirect led
  int redirects = 0;
  std::vector<Header> headers;  // the final response's headers in arrival order, as sent
  // The body as received, or decoded from its Content-Encoding when `decoded` is set.
  std::string body;
  bool decoded = false;
};

struct Error {
  // Where the transfer broke: before the final response's head was complete (connection,
  // TLS, time-out, redirects), or while its body was read.
  enum class Stage { Send, Body };
  Stage stage = Stage::Send;
  std::string message;
};

using Result = std::expected<Response, Error>;
using Completion = std::function<void(Result)>;

struct ClientOptions {
  std::string user_agent;  // sent when a request has no User-Agent of its own
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  int max_redirects = 10;
  // A PEM file of CA certificates trusted on top of the system roots; empty for none.
  std::string extra_ca_file;
};

class Client {
 public:
  // Starts the engine thread. Fails when libcurl cannot be set up or the extra CA file cannot
  // be read.
  static std::expected<std::shared_ptr<Client>, Error> create(ClientOptions options);

  // Stops the engine thread; transfers still running complete with an error.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a request from any thread. `done` runs exactly once, on the engine thread: keep it
  // short and hand longer work to another thread.
  void submit(Request request, Completion done);

  // From any thread: every transfer held by its hold_body goes on (and may be held again).
  void resume_held();

  // From any thread: every running transfer's keep_going is asked now, not at its next poll.
  void check_keep_going();

  // Submits and waits for the result. Never call it from a completion.
  Result perform(Request request);

  const ClientOptions& options() const;

  struct Engine;

 private:
  explicit Client(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> m_engine;
};

}  // namespace zorvi::http
