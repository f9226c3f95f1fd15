#pragma once

// Native execution of a page's API request: origin check, header and body building, the bearer
// token, the shared HTTP engine, the sign-in hooks, and the answer record.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_error.hpp"
#include "bridge/http_records.hpp"
#include "foundation/http/client.hpp"

namespace casement {
class AppHandle;
class BodyStream;
}  // namespace casement

namespace zorvi {

struct AppState;

using NativeHttpDone = std::function<void(std::expected<NativeHttpResponse, BridgeError>)>;
// Takes a response body of at least channel_body_size bytes, whole or still arriving, to hand
// over as raw bytes, and returns the URL the page fetches it from; empty when it cannot.
using BodyOffer =
    std::function<std::optional<std::string>(std::shared_ptr<casement::BodyStream> body)>;

// Finds the body the page sends beside its record on the channel scheme, by the id the record
// names; null when there is none.
using UploadSource = std::function<std::shared_ptr<casement::BodyStream>(std::string_view id)>;

inline constexpr std::size_t channel_body_size = 64 * 1024;
// The most of a channel body that waits unread in the shell before its transfer holds off.
inline constexpr std::size_t channel_body_backlog = 2 * 1024 * 1024;
// The most of a response body read whole: for the sign-in hooks, or to go inside the record.
inline constexpr std::size_t max_whole_body = 64 * 1024 * 1024;

// The checks and the request building happen on the calling thread, the transfer on the HTTP
// engine's thread (no thread waits for the network). An answer that needs no file work and no
// long encoding is finished on the engine thread; the rest on the task pool, through the
// application's link (AppHandle::link). `done` is called once, on one of those threads, or on the
// calling thread when the request fails before it is sent; an answer that arrives after the
// application is gone is dropped without calling it. With an `offer`, a large body is handed
// over through it instead of inside the record: as it arrives, with the record sent once the
// body is known to be large, unless the sign-in hooks need the whole answer first. A body read
// whole that is longer than max_whole_body fails the call. `wanted`, when given, is asked on the
// engine thread while the transfer runs; false stops it (the page aborted, or is gone), and so
// does a streamed body whose reader has gone.
void execute_native_http_request(casement::AppHandle& app, std::shared_ptr<AppState> state,
                                 NativeHttpRequest request, NativeHttpDone done,
                                 BodyOffer offer = nullptr, std::function<bool()> wanted = nullptr,
                                 UploadSource uploads = nullptr);

// True when any header name equals "authorization" ignoring ASCII case; the value is not
// looked at.
bool has_authorization_header(const NativeHttpRequest& request);

// Attaches the page's body to the engine request: raw bytes, multipart parts whose media
// types pass the RFC 9110 grammar (an invalid one is logged; a file part without a valid type
// is sent as application/octet-stream), or a channel body from `uploads`, read as it arrives.
std::expected<void, BridgeError> apply_request_body(http::Request& builder,
                                                    const NativeHttpRequestBody& body,
                                                    const UploadSource& uploads = nullptr);

// Lower-cased names grouped in order of first appearance, each name's values in arrival order,
// values decoded as UTF-8 with U+FFFD. Transfer-encoding is left out. So are content-encoding
// and content-length of a body that arrives as sent, whose length the page script sets; with a
// body the engine decoded (`decoded`) they stay as the server sent them, as a browser's fetch
// shows them beside the decoded body.
std::vector<HeaderEntry> collect_response_headers(const std::vector<http::Header>& headers,
                                                  bool decoded = false);

// "empty" without bytes; "text" for textual content types whose bytes are valid UTF-8 and
// that name no other charset; "base64" otherwise, so no byte is ever changed.
NativeHttpResponseBody build_response_body(std::string_view bytes,
                                           const std::optional<std::string>& content_type);

}  // namespace zorvi
