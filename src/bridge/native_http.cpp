#include "bridge/native_http.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "bridge/app_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/sign_in_hooks.hpp"
#include "casement/core/app_handle.hpp"
#include "casement/core/app_link.hpp"
#include "casement/core/body_stream.hpp"
#include "foundation/ascii.hpp"
#include "foundation/base64.hpp"
#include "foundation/http_grammar.hpp"
#include "foundation/log.hpp"
#include "foundation/reason_phrase.hpp"
#include "foundation/text.hpp"
#include "foundation/url/url.hpp"
#include "foundation/utf8.hpp"

namespace zorvi {
namespace {

// The charset parameter of a lower-cased media type, without quotes; empty when there is none.
std::string_view charset_parameter(std::string_view type) {
  size_t semicolon = type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = type.substr(semicolon + 1);
    semicolon = rest.find(';');
    std::string_view parameter = rest.substr(0, semicolon);
    type = rest;
    size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        text::trim_blank(parameter.substr(0, equals)) != "charset")
      continue;
    std::string_view value = text::trim_blank(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Text whose bytes a page would decode as UTF-8 anyway: no charset, or one of the labels the
// Encoding Standard gives UTF-8.
bool decodes_as_utf8(std::string_view type) {
  std::string_view charset = charset_parameter(type);
  return charset.empty() || charset == "utf-8" || charset == "utf8" ||
         charset == "unicode-1-1-utf-8" || charset == "unicode11utf8" ||
         charset == "unicode20utf8" || charset == "x-unicode20utf8";
}

// Visible ASCII, space and tab only; anything else leaves the content type unknown.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Long enough to mean "no limit of its own" without overflowing the clock.
constexpr std::uint64_t max_timeout_ms = std::uint64_t{1} << 40;

// The answer record without its body.
NativeHttpResponse answer_head(const std::string& sent_url, std::uint16_t status,
                               const std::string& url, int redirects,
                               const std::vector<http::Header>& headers, bool decoded) {
  std::string final_url = sent_url;
  if (redirects > 0) {
    auto parsed = url::Url::parse(url);
    final_url = parsed ? parsed->href() : url;
  }
  NativeHttpResponse answer;
  answer.redirected = final_url != sent_url;
  answer.url = std::move(final_url);
  answer.status = status;
  answer.status_text = std::string(reason_phrase(status));
  answer.headers = collect_response_headers(headers, decoded);
  return answer;
}

std::optional<std::string> response_content_type(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (ascii::iequals(h.name, "content-type"))
      return is_visible_ascii(h.value) ? std::optional<std::string>(h.value) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (!ascii::iequals(h.name, "content-length"))
      continue;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
    if (error == std::errc() && end == h.value.data() + h.value.size())
      return length;
    return std::nullopt;
  }
  return std::nullopt;
}

void finish(casement::AppHandle& app, AppState& state, const RequestFlags& flags,
            const std::string& sent_url, http::Result result, const NativeHttpDone& done,
            const BodyOffer& offer) {
  if (!result) {
    // A transfer that broke before the final answer's head arrived is a transport failure; one
    // that broke while its body was read runs no hook.
    if (result.error().stage == http::Error::Stage::Send)
      on_transport_failure(app, state, flags);
    return done(std::unexpected(BridgeError::request(ErrorCause(result.error().message))));
  }
  http::Response& response = *result;
  NativeHttpResponse answer = answer_head(sent_url, response.status, response.url,
                                          response.redirects, response.headers, response.decoded);
  const auto content_type = response_content_type(response.headers);

  auto body = run_post_response_hooks(app, state, flags, response.status, std::move(response.body));
  if (!body)
    return done(std::unexpected(body.error()));

  if (offer && body->size() >= channel_body_size) {
    const std::uint64_t length = body->size();
    if (auto url = offer(casement::BodyStream::whole(std::move(*body)))) {
      answer.body = {NativeHttpResponseBody::Channel{std::move(*url), length}};
      return done(std::move(answer));
    }
  }
  answer.body = build_response_body(*body, content_type);
  done(std::move(answer));
}

// A large body handed to the page while it arrives. Engine thread only.
struct StreamedBody {
  std::string held;                              // until the body is known to be large
  std::shared_ptr<casement::BodyStream> stream;  // once handed over
  std::optional<std::string> failure;            // why the body callback stopped the transfer
};

std::string too_long_message() {
  return "the response body is longer than the " + std::to_string(max_whole_body >> 20) +
         " MiB read whole at most";
}

// The engine's body callback for a streamed answer: holds the first bytes, then sends the
// record and hands the rest over as it comes. False stops the transfer: nobody reads it.
http::Request::BodyChunk stream_body(std::shared_ptr<casement::AppLink> link,
                                     std::shared_ptr<StreamedBody> streamed, BodyOffer offer,
                                     NativeHttpDone done, std::string sent_url,
                                     std::weak_ptr<http::Client> client) {
  return [link = std::move(link), streamed = std::move(streamed), offer = std::move(offer),
          done = std::move(done), sent_url = std::move(sent_url),
          client = std::move(client)](const http::BodyHead& head, std::string_view chunk) {
    if (streamed->stream) {
      streamed->stream->push(std::string(chunk));
      return !streamed->stream->abandoned();
    }
    if (streamed->held.size() + chunk.size() > max_whole_body) {
      streamed->failure = too_long_message();
      return false;
    }
    streamed->held.append(chunk);
    // A 401 runs the sign-in hooks on the whole answer; small bodies go inside the record.
    if (head.status == 401 || streamed->held.size() < channel_body_size)
      return true;
    auto stream = std::make_shared<casement::BodyStream>();
    stream->on_drained([client] {
      if (auto engine = client.lock())
        engine->resume_held();
    });
    stream->push(std::move(streamed->held));
    auto url = offer(stream);
    if (!url)
      return false;
    streamed->stream = std::move(stream);
    NativeHttpResponse answer =
        answer_head(sent_url, head.status, head.url, head.redirects, head.headers, head.decoded);
    // A decoded body's length is not the Content-Length, which counts the encoded bytes.
    answer.body = {NativeHttpResponseBody::Channel{
        std::move(*url), head.decoded ? std::nullopt : announced_length(head.headers)}};
    // When the application is gone, so is the page: the transfer stops.
    return link->run_here([&](casement::AppHandle&) { done(std::move(answer)); });
  };
}

// An answer that runs no sign-in hook file work and needs no long encoding: finished on the
// engine thread, where it arrived.
bool finishes_in_place(const RequestFlags& flags, const http::Result& result, bool can_offer) {
  if (flags.sign_in || flags.logout)
    return false;
  if (!result)
    return true;
  return result->status != 401 && (result->body.size() < channel_body_size || can_offer);
}

// Methods a browser's fetch never sends; TRACE would echo the attached token back.
bool is_forbidden_method(std::string_view method) {
  return ascii::iequals(method, "CONNECT") || ascii::iequals(method, "TRACE") ||
         ascii::iequals(method, "TRACK");
}

// The engine's reader of a body the page sends beside its record. When the transfer ends, for
// whatever reason, the stream is let go, and the page's bytes still to come are dropped.
class UploadRead {
 public:
  explicit UploadRead(std::shared_ptr<casement::BodyStream> stream) : m_stream(std::move(stream)) {}
  ~UploadRead() {
    m_stream->on_readable(nullptr);
    m_stream->abandon();
  }
  UploadRead(const UploadRead&) = delete;
  UploadRead& operator=(const UploadRead&) = delete;

  std::expected<std::optional<std::size_t>, std::string> read(char* buffer, std::size_t size) {
    auto got = m_stream->read(buffer, size, std::chrono::milliseconds(0));
    if (!got)
      return std::unexpected(got.error().message);
    return *got;
  }

 private:
  std::shared_ptr<casement::BodyStream> m_stream;
};

http::StreamBody::Read upload_reader(std::shared_ptr<casement::BodyStream> stream) {
  auto reader = std::make_shared<UploadRead>(std::move(stream));
  return [reader](char* buffer, std::size_t size) { return reader->read(buffer, size); };
}

}  // namespace

bool has_authorization_header(const NativeHttpRequest& request) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [](const HeaderEntry& h) { return ascii::iequals(h.name, "authorization"); });
}

std::expected<void, BridgeError> apply_request_body(http::Request& builder,
                                                    const NativeHttpRequestBody& body,
                                                    const UploadSource& uploads) {
  if (std::holds_alternative<NativeHttpRequestBody::Empty>(body.value)) {
    builder.body = http::NoBody{};
    return {};
  }
  if (const auto* channel = std::get_if<NativeHttpRequestBody::Channel>(&body.value)) {
    auto stream = uploads ? uploads(channel->id) : nullptr;
    if (!stream) {
      return std::unexpected(
          BridgeError::request(ErrorCause("the request body sent beside the call is unknown")));
    }
    builder.body = http::StreamBody{upload_reader(std::move(stream)), channel->length};
    return {};
  }
  if (const auto* bytes = std::get_if<NativeHttpRequestBody::Bytes>(&body.value)) {
    auto decoded = base64::decode(bytes->base64);
    if (!decoded)
      return std::unexpected(BridgeError::base64(ErrorCause(decoded.error().message)));
    builder.body = http::BytesBody{std::move(*decoded)};
    return {};
  }
  const auto& form = std::get<NativeHttpRequestBody::FormData>(body.value);
  http::MultipartBody multipart;
  multipart.parts.reserve(form.fields.size());
  for (const FormDataField& field : form.fields) {
    if (const auto* text = std::get_if<FormDataField::Text>(&field.value)) {
      multipart.parts.push_back({text->name, text->value, std::nullopt, std::nullopt});
      continue;
    }
    const auto& file = std::get<FormDataField::File>(field.value);
    auto decoded = base64::decode(file.base64);
    if (!decoded)
      return std::unexpected(BridgeError::base64(ErrorCause(decoded.error().message)));
    // A file without a usable type goes as application/octet-stream, as browsers send it;
    // left open, the multipart writer would guess one from the file name's extension.
    http::FormPart part{file.name, std::move(*decoded), std::nullopt,
                        std::string("application/octet-stream")};
    if (file.mime_type && !file.mime_type->empty()) {
      if (auto checked = http_grammar::check_media_type(*file.mime_type)) {
        part.content_type = *file.mime_type;
      } else {
        log::line("[bridge] ignoring invalid multipart MIME type '", log::escaped(*file.mime_type),
                  "': ", checked.error());
      }
    }
    if (file.file_name && !file.file_name->empty())
      part.file_name = *file.file_name;
    multipart.parts.push_back(std::move(part));
  }
  builder.body = std::move(multipart);
  return {};
}

std::vector<HeaderEntry> collect_response_headers(const std::vector<http::Header>& headers,
                                                  bool decoded) {
  // Names in order of first appearance, each with its values in arrival order.
  std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
  for (const auto& h : headers) {
    std::string name = ascii::to_lower(h.name);
    if (name == "transfer-encoding")
      continue;
    if (!decoded && (name == "content-encoding" || name == "content-length"))
      continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& group) { return group.first == name; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(name), std::vector<const std::string*>{&h.value});
    } else {
      it->second.push_back(&h.value);
    }
  }
  std::vector<HeaderEntry> out;
  out.reserve(headers.size());
  for (const auto& [name, values] : groups) {
    for (const std::string* value : values)
      out.push_back({utf8::repair(name), utf8::repair(*value)});
  }
  return out;
}

NativeHttpResponseBody build_response_body(std::string_view bytes,
                                           const std::optional<std::string>& content_type) {
  if (bytes.empty())
    return {NativeHttpResponseBody::Empty{}};
  if (content_type) {
    const std::string type = ascii::to_lower(*content_type);
    const bool textual = type.starts_with("text/") || type.find("json") != std::string::npos ||
                         type.find("xml") != std::string::npos ||
                         type.find("javascript") != std::string::npos ||
                         type.find("form-urlencoded") != std::string::npos ||
                         type.find("graphql") != std::string::npos;
    // Text only when it stays byte for byte what the server sent; other text (a Latin-1
    // CSV, bytes that are not UTF-8) goes as bytes for the page to decode as a browser does.
    if (textual && decodes_as_utf8(type) && utf8::is_valid(bytes))
      return {NativeHttpResponseBody::Text{std::string(bytes)}};
  }
  return {NativeHttpResponseBody::Base64{base64::encode(bytes)}};
}

void execute_native_http_request(casement::AppHandle& app, std::shared_ptr<AppState> state,
                                 NativeHttpRequest request, NativeHttpDone done, BodyOffer offer,
                                 std::function<bool()> wanted, UploadSource uploads) {
  auto fail = [&](BridgeError error) { done(std::unexpected(std::move(error))); };
  // A transfer that waits for more of the page's body is held by the engine; each piece that
  // comes lets it go on.
  if (uploads) {
    uploads = [uploads = std::move(uploads),
               client = std::weak_ptr<http::Client>(state->http_client)](std::string_view id) {
      auto stream = uploads(id);
      if (stream) {
        stream->on_readable([client] {
          if (auto alive = client.lock())
            alive->resume_held();
        });
      }
      return stream;
    };
  }

  // Only the API origin is ever contacted.
  auto parsed = url::Url::parse(request.url);
  if (!parsed)
    return fail(BridgeError::invalid_url(ErrorCause(parsed.error().message)));
  if (!url::same_origin(*parsed, state->config.api_origin))
    return fail(BridgeError::request_outside_api_origin());

  // The method is sent exactly as given, so it must be a token.
  if (!http_grammar::is_token(request.method)) {
    return fail(BridgeError::invalid_method("'" + log::escaped(request.method) +
                                            "' is not an HTTP method token"));
  }
  if (is_forbidden_method(request.method)) {
    return fail(BridgeError::invalid_method("'" + request.method + "' is a forbidden HTTP method"));
  }

  // The sign-in hooks' view of the request: where it goes, and whether it carries the token.
  SignInRewrite rewrite = rewrite_sign_in_url(*parsed, request.method);
  RequestFlags flags;
  flags.sign_in = rewrite.sign_in;
  flags.logout = is_logout_request(rewrite.url, request.method);
  const bool attach_token = !withholds_token(rewrite.url) && !has_authorization_header(request);

  http::Request out;
  out.method = request.method;
  out.url = rewrite.url.href();
  const std::string sent_url = out.url;

  // The page's headers, checked; the ones the transport owns are dropped.
  const bool form = std::holds_alternative<NativeHttpRequestBody::FormData>(request.body.value);
  bool has_origin = false;
  bool has_referer = false;
  out.headers.reserve(request.headers.size() + 3);
  for (HeaderEntry& h : request.headers) {
    if (!http_grammar::is_token(h.name)) {
      return fail(BridgeError::invalid_header_name(
          ErrorCause("'" + log::escaped(h.name) + "' is not a valid header name")));
    }
    const std::string name = ascii::to_lower(h.name);
    // Accept-Encoding is the engine's, as it is the browser's for the page's own fetch: it
    // decodes what it asks for.
    if (name == "host" || name == "content-length" || name == "transfer-encoding" ||
        name == "accept-encoding")
      continue;
    if (name == "content-type" && form)
      continue;
    if (!http_grammar::is_valid_header_value(h.value)) {
      return fail(BridgeError::invalid_header_value(
          ErrorCause("the value of '" + h.name + "' contains a control character")));
    }
    has_origin = has_origin || name == "origin";
    has_referer = has_referer || name == "referer";
    out.headers.push_back({std::move(h.name), std::move(h.value)});
  }

  // Headers the proxy adds. A value the transport would refuse fails the call as a
  // transport failure, at the point of sending.
  std::optional<std::string> refused;
  auto add = [&](std::string name, std::string value) {
    if (http_grammar::is_valid_header_value(value)) {
      out.headers.push_back({std::move(name), std::move(value)});
    } else if (!refused) {
      refused = "the " + name + " header value contains a control character";
    }
  };
  if (!has_origin) {
    add("origin", request.page_origin ? *request.page_origin : state->config.app_origin.origin());
  }
  if (!has_referer && request.page_url)
    add("referer", *request.page_url);
  if (attach_token) {
    auto token = state->auth_store->token_for_request();
    if (!token)
      return fail(token.error());
    if (*token)
      add("authorization", "Bearer " + **token);
  }

  if (request.timeout_ms) {
    out.timeout = std::chrono::milliseconds(std::min(*request.timeout_ms, max_timeout_ms));
  }

  if (auto applied = apply_request_body(out, request.body, uploads); !applied)
    return fail(applied.error());

  if (refused) {
    on_transport_failure(app, *state, flags);
    return fail(BridgeError::request(ErrorCause(*refused)));
  }
  // The sign-in hooks read and may rewrite the whole answer before the page sees any of it.
  std::shared_ptr<StreamedBody> streamed;
  if (offer && !flags.sign_in && !flags.logout) {
    streamed = std::make_shared<StreamedBody>();
    out.on_body_chunk =
        stream_body(app.link(), streamed, offer, done, sent_url, state->http_client);
    // What waits in memory for the page is bounded: the transfer holds off while it lags.
    out.hold_body = [streamed] {
      return streamed->stream && streamed->stream->should_hold(channel_body_backlog);
    };
  } else {
    out.max_body = max_whole_body;
  }
  if (wanted || streamed) {
    out.keep_going = [wanted = std::move(wanted), streamed] {
      if (streamed && streamed->stream && streamed->stream->abandoned())
        return false;
      return !wanted || wanted();
    };
  }
  std::shared_ptr<http::Client> client = state->http_client;
  auto complete = [link = app.link(), state = std::move(state), flags, sent_url,
                   done = std::move(done), offer = std::move(offer),
                   streamed = std::move(streamed)](http::Result result) mutable {
    // On the engine thread. When the application is gone, so is the page that asked, and the
    // answer is dropped.
    if (streamed && streamed->failure && !result)
      result.error().message = *streamed->failure;
    if (streamed && streamed->stream) {
      // The record went with the body's first bytes; only the body's end is left to tell.
      if (result) {
        streamed->stream->finish();
      } else {
        streamed->stream->fail(result.error().message);
      }
      return;
    }
    if (streamed && result)
      result->body = std::move(streamed->held);
    if (finishes_in_place(flags, result, static_cast<bool>(offer))) {
      link->run_here([&](casement::AppHandle& app) {
        finish(app, *state, flags, sent_url, std::move(result), done, offer);
      });
      return;
    }
    // The hooks do file I/O and long bodies take long to encode: the task pool does that.
    link->spawn([state, flags, sent_url, done, offer,
                 result = std::move(result)](casement::AppHandle& app) mutable {
      finish(app, *state, flags, sent_url, std::move(result), done, offer);
    });
  };
  client->submit(std::move(out), std::move(complete));
}

}  // namespace zorvi
