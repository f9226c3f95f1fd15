/*
 * Keeps the stored bearer token in step with the sign-in, logout and 401 answers that pass through
 * the native proxy. Before sending, the URL and method decide whether a request is a sign-in,
 * possibly moved to the app endpoint, or a logout. Those two flags then steer what happens to the
 * answer, or to a failed transfer: the token is stored or cleared in the shared store first, and
 * the change is announced to the application afterwards. The shape helpers serve only the log line
 * for a sign-in answer without a token pair.
 */
#include "bridge/sign_in_hooks.hpp"

#include <optional>

#include "bridge/app_state.hpp"
#include "bridge/auth_paths.hpp"
#include "bridge/auth_state.hpp"
#include "bridge/auth_store.hpp"
#include "bridge/token_extraction.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"

namespace zorvi {
namespace {

// Entries after which a shape description stops, and the depth whose containers are listed
// without their members.
constexpr std::size_t max_shape_entries = 16;
constexpr int max_shape_depth = 3;
constexpr std::size_t max_shape_array_elements = 3;

// The token search and the re-encoding recurse once per nesting level, so a sign-in answer
// nested deeper than this is treated as not JSON rather than risking the stack.
constexpr int max_json_nesting = 128;

struct NestingLimitExceeded {};

std::expected<nlohmann::json, std::string> parse_document(std::string_view bytes) {
  try {
    // The parser reports depth 0 for the outermost container, so 128 nested containers pass and
    // the 129th throws. Returning false from the callback would only drop that value and go on
    // parsing, hence the exception.
    return nlohmann::json::parse(
        bytes, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if ((event == nlohmann::json::parse_event_t::object_start ||
               event == nlohmann::json::parse_event_t::array_start) &&
              depth >= max_json_nesting) {
            throw NestingLimitExceeded{};
          }
          return true;
        });
  } catch (const nlohmann::json::exception& error) {
    // The caller logs this text, so the excerpt of the input has to be cut out first.
    return std::unexpected(redacted_json_error(error));
  } catch (const NestingLimitExceeded&) {
    return std::unexpected("nesting deeper than " + std::to_string(max_json_nesting) + " levels");
  }
}

}  // namespace

SignInRewrite rewrite_sign_in_url(const url::Url& url, std::string_view method) {
  if (method != "POST")
    return {url, false};
  // Only the path is replaced, on a copy. The flag travels with the URL because the later hooks
  // see the answer, not the address it came from.
  if (url.pathname() == auth_paths::sign_in) {
    url::Url rewritten = url;
    rewritten.set_pathname(auth_paths::app_sign_in);
    return {std::move(rewritten), true};
  }
  // Page code may call the app variant itself; its answer carries the token pair all the same.
  return {url, url.pathname() == auth_paths::app_sign_in};
}

// Expects the URL after any sign-in rewrite, and ignores the answer's status, which is not known
// yet.
bool is_logout_request(const url::Url& url_to_send, std::string_view method) {
  return method == "POST" && url_to_send.pathname() == auth_paths::logout;
}

bool withholds_token(const url::Url& url_to_send) {
  return url_to_send.pathname() == auth_paths::app_sign_in;
}

void on_transport_failure(casement::AppHandle& app, AppState& state, const RequestFlags& flags) {
  // For other requests a failed transfer says nothing about the token, so it stays stored.
  if (!flags.logout)
    return;
  // The user asked to sign out; that holds locally even when the server was not reached.
  (void)state.auth_store->clear();
  dispatch_auth_state_changed(app, state.config, false, "logout");
}

// The order matters: token capture, then 401, then logout. A store error in any of these steps
// replaces the answer, so the page never gets a body whose token could not be stored.
std::expected<std::string, BridgeError> run_post_response_hooks(casement::AppHandle& app,
                                                                AppState& state,
                                                                const RequestFlags& flags,
                                                                std::uint16_t status,
                                                                std::string body) {
  AuthStore& store = *state.auth_store;
  bool token_stored = false;

  if (flags.sign_in && status >= 200 && status <= 299) {
    auto document = parse_document(body);
    if (!document) {
      log::line("[bridge] sign-in rewrite returned a non-JSON payload and could not be sanitized: ",
                document.error());
    } else {
      auto stored = store.extract_and_store_from_json(*document);
      if (!stored)
        return std::unexpected(stored.error());
      if (*stored) {
        log::line("[bridge] app sign-in response stored bearer token");
        try {
          // Only an answer whose token was stored is re-encoded, from the document with the token
          // fields removed. All others reach the page with the server's bytes unchanged.
          body = document->dump();
        } catch (const nlohmann::json::exception& error) {
          return std::unexpected(BridgeError::json(ErrorCause(redacted_json_error(error))));
        }
        token_stored = true;
      } else {
        log::line(
            "[bridge] sign-in rewrite succeeded but no token pair was found in the response "
            "shape: ",
            log::escaped(describe_json_shape(*document)));
      }
    }
  }

  // Without a stored token a 401, such as one for a wrong password, changes nothing and announces
  // nothing.
  if (status == 401 && store.status().has_token) {
    if (auto cleared = store.clear(); !cleared)
      return std::unexpected(cleared.error());
    log::line("[bridge] cleared local bearer token after 401 response");
    // A logout answered with 401 falls through to the logout step, so one change is announced,
    // with the reason "logout", instead of two.
    if (!flags.logout) {
      dispatch_auth_state_changed(app, state.config, false, "unauthorized");
      return body;
    }
  }

  // The status is not checked: a logout answered with 500 still clears the local token.
  if (flags.logout) {
    if (auto cleared = store.clear(); !cleared)
      return std::unexpected(cleared.error());
    log::line("[bridge] cleared local bearer token after logout");
    dispatch_auth_state_changed(app, state.config, false, "logout");
    return body;
  }

  // A stored token implies a 2xx status, so the 401 step above cannot have cleared it again.
  if (token_stored)
    dispatch_auth_state_changed(app, state.config, true, "sign-in");
  return body;
}

std::string describe_json_shape(const nlohmann::json& document) {
  std::vector<std::string> entries;
  collect_json_shape_paths(document, "$", 0, entries);
  return text::join(entries, ", ");
}

// Appends one entry per value, parent before members, giving path, kind and, for containers, the
// size. Member values are never written, only their key names.
void collect_json_shape_paths(const nlohmann::json& value, const std::string& path, int depth,
                              std::vector<std::string>& entries) {
  if (entries.size() >= max_shape_entries)
    return;
  switch (value.type()) {
    case nlohmann::json::value_t::array: {
      entries.push_back(path + ":array(" + std::to_string(value.size()) + ")");
      // The root has depth 0, so a container at $.a.b.c is listed with its size but not entered.
      if (depth == max_shape_depth)
        return;
      // An array of ten gives "array(10)" and entries for [0] to [2] only; the size still shows
      // how many there are.
      for (std::size_t i = 0; i < value.size() && i < max_shape_array_elements; ++i) {
        if (entries.size() >= max_shape_entries)
          return;
        collect_json_shape_paths(value[i], path + "[" + std::to_string(i) + "]", depth + 1,
                                 entries);
      }
      return;
    }
    case nlohmann::json::value_t::object: {
      entries.push_back(path + ":object(" + std::to_string(value.size()) + ")");
      if (depth == max_shape_depth)
        return;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The cap is shared by the whole walk: an object with 20 plain members yields its own
        // entry and the first 15 of them.
        if (entries.size() >= max_shape_entries)
          return;
        collect_json_shape_paths(it.value(), path + "." + it.key(), depth + 1, entries);
      }
      return;
    }
    case nlohmann::json::value_t::null:
      entries.push_back(path + ":null");
      return;
    case nlohmann::json::value_t::boolean:
      entries.push_back(path + ":bool");
      return;
    case nlohmann::json::value_t::string:
      entries.push_back(path + ":string");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      entries.push_back(path + ":number");
      return;
    // Parsing JSON text with a callback that keeps every value produces neither kind, so they get
    // no entry.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return;
  }
}

}  // namespace zorvi
