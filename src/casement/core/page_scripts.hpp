#pragma once

// Page-side scripts of the runtime and the wire format of invoke messages. Backends use these;
// applications do not.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "casement/core/app_handle.hpp"
#include "casement/core/builder.hpp"
#include "casement/core/error.hpp"

namespace casement::page {

// The name of the script message handler that carries invoke messages.
inline constexpr std::string_view message_handler = "casement_ipc";

// The URI scheme that carries large invoke messages (POST <scheme>://<host>/invoke/<key>, the
// answer envelope as the response body) and large answers to small messages (the message reply is
// {"pending": id}; GET <scheme>://<host>/answer/<id> gives the envelope once). Strings through
// the message channel move at about a tenth of the speed of a scheme response's bytes. Every
// backend that runs pages answers both. A page whose Content-Security-Policy refuses the scheme
// posts its large messages as any other, and asks for a kept answer by posting
// {"answer": id, "key": key}.
inline constexpr std::string_view channel_scheme = "casement-ipc";
inline constexpr std::string_view channel_host = "channel";
// Messages and answers from this many bytes on take the scheme.
inline constexpr std::size_t large_message_size = 64 * 1024;

struct ScriptOptions {
  std::string app_origin;
  std::string invoke_key;
  LinkHandling link_handling = LinkHandling::Disabled;
  // The page API object (desktop_api_global), right after the host IPC object.
  bool desktop_api = false;
  std::vector<std::string> init_scripts;
};

// The document-start scripts, in order: the host IPC object (with the link handler when enabled),
// the page API object when asked for, then each appended init script as its own script, run as the
// body of a function. Each checks that it runs in the top frame of an app-origin document before it
// does anything; the invoke key lives only in the closure of the first.
std::vector<std::string> document_start_scripts(const ScriptOptions& options);

// A script that hands an application event to the page's listeners, on app-origin pages only.
std::string event_delivery_script(std::string_view app_origin, std::string_view event,
                                  const Json& payload);

struct InvokeMessage {
  std::string key;
  std::string command;
  Json args;
};

// Reads the JSON text a page posted. Errors are for the log, never for the page.
std::expected<InvokeMessage, Error> parse_invoke_message(std::string_view text);

struct AnswerRequest {
  std::string key;
  std::string id;
};

// True for a posted text that asks for a kept answer rather than invoking a command.
bool is_answer_request(std::string_view text);
// Reads such a text. Errors are for the log, never for the page.
std::expected<AnswerRequest, Error> parse_answer_request(std::string_view text);

// A string as a JavaScript literal; safe inside any script (line separators escaped).
std::string js_string(std::string_view text);

}  // namespace casement::page
