/*
 * Builds the text of the scripts put into pages and reads the JSON that pages post back. Script
 * sources contain placeholders, which are replaced by JSON written out as JavaScript literals, so
 * the values arrive already quoted. The host IPC script comes first, because the later ones reach
 * its object through a global name; event delivery goes through the same object. In the other
 * direction, a prefix test tells answer requests from invoke messages, and each kind has its own
 * parser. Nothing is kept between calls.
 */
#include "casement/core/page_scripts.hpp"

#include <simdjson.h>

#include "casement/core/desktop_commands.hpp"
#include "casement/core/desktop_presence.hpp"
#include "casement/core/runtime_commands.hpp"

namespace casement::page::resources {
// Generated from resources/host_ipc.js at build time.
std::string_view host_ipc_js();
// Generated from resources/desktop_api.js.
std::string_view desktop_api_js();
// Generated from resources/presence.js.
std::string_view presence_js();
}  // namespace casement::page::resources

namespace casement::page {

namespace {

// The guard also asks for the host IPC object, so a script wrapped in it does nothing unless the
// host IPC script ran before. The inner function keeps the script's `var` and function
// declarations out of the global scope, and a `return` in the script ends only that script.
constexpr std::string_view init_template_head = R"JS((function () {
  if (window.top !== window || window.location.origin !== @ORIGIN@ || !window[@GLOBAL@]) return;
  (function () {
)JS";
// The line break at the start matters: a script ending in a `//` comment would otherwise swallow
// the closing brackets. `call(window)` makes `this` the window, as it would be at the top level of
// a plain script.
constexpr std::string_view init_template_tail = R"JS(
  }).call(window);
})();
)JS";

// The same tree nlohmann's parser builds: a non-negative integer is unsigned, a negative one
// signed, and a repeated key keeps its last value.
Json from_element(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      Json object = Json::object();
      simdjson::dom::object fields;
      if (element.get_object().get(fields) != simdjson::SUCCESS)
        return Json();
      for (auto field : fields)
        object[std::string(field.key)] = from_element(field.value);
      return object;
    }
    case element_type::ARRAY: {
      Json array = Json::array();
      simdjson::dom::array items;
      if (element.get_array().get(items) != simdjson::SUCCESS)
        return Json();
      for (auto item : items)
        array.push_back(from_element(item));
      return array;
    }
    case element_type::STRING:
      // The string is copied, since the element only points into the parser's memory. The
      // unchecked getters here rely on the switch having just matched the type.
      return Json(std::string(element.get_string().value_unsafe()));
    case element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      // simdjson reports any integer that fits a signed 64-bit value as INT64, so 42 arrives here
      // and is stored unsigned, while -42 stays signed. UINT64 is left for values above the signed
      // range.
      return value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value);
    }
    case element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json();
}

// nlohmann's parser takes long strings, such as a Base64 body, a character at a time (tens of
// MB/s); simdjson validates and indexes the text at GB/s. What simdjson refuses (a number out
// of its range, nesting deeper than it goes) is left to nlohmann, whose answer stands.
Json parse_json(std::string_view text) {
  // `root` refers to memory the parser owns, so the tree must be copied out completely before this
  // function returns.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    try {
      return from_element(root);
    } catch (const std::exception&) {
      // Out of memory while copying: fall through to the other reader's own answer.
    }
  }
  // With exceptions off, a syntax error gives a discarded value, which callers have to test for
  // before using the result.
  return Json::parse(text, nullptr, false);
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty, as an
// empty text matches at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Declared ahead because document_start_scripts uses it; the definition is in the second unnamed
// namespace below, which is the same namespace within one source file.
std::string desktop_api_script(std::string_view app_origin);

}  // namespace

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::vector<std::string> document_start_scripts(const ScriptOptions& options) {
  std::vector<std::string> scripts;
  // nlohmann turns a braced list of pairs that each start with a string into an object, so this
  // prints as a JavaScript object literal. The nested "commands" list follows the same rule.
  const Json config = {
      {"handler", std::string(message_handler)},
      {"key", options.invoke_key},
      {"channelUrl", std::string(channel_scheme) + "://" + std::string(channel_host)},
      {"largeMessage", large_message_size},
      {"global", std::string(host_ipc_global)},
      {"commands",
       {{"listen", std::string(runtime_command::event_listen)},
        {"emit", std::string(runtime_command::event_emit)},
        {"openUrl", std::string(runtime_command::opener_open_url)}}},
      {"linkHandling", options.link_handling == LinkHandling::Enabled},
  };
  std::string ipc(resources::host_ipc_js());
  replace_all(ipc, "__CASEMENT_APP_ORIGIN__", js_string(options.app_origin));
  replace_all(ipc, "__CASEMENT_IPC_CONFIG__",
              config.dump(-1, ' ', true, Json::error_handler_t::replace));
  scripts.push_back(std::move(ipc));
  // Not wrapped by `guarded`: like the host IPC source, this one takes the app origin through a
  // placeholder of its own.
  if (options.desktop_api)
    scripts.push_back(desktop_api_script(options.app_origin));
  // The placeholders are filled in the head alone, before the script is attached, so a script that
  // happens to contain "@ORIGIN@" stays as it was written.
  auto guarded = [&](const std::string& script) {
    std::string head(init_template_head);
    replace_all(head, "@ORIGIN@", js_string(options.app_origin));
    replace_all(head, "@GLOBAL@", js_string(host_ipc_global));
    return head + script + std::string(init_template_tail);
  };
  const Json presence_config = {
      {"global", std::string(host_ipc_global)},
      {"clickedEvent", std::string(notification_clicked_event)},
      {"commands",
       {{"requestPermission", std::string(runtime_command::notification_request_permission)},
        {"show", std::string(runtime_command::notification_show)},
        {"close", std::string(runtime_command::notification_close)},
        {"badge", std::string(runtime_command::badge_set)},
        {"announce", std::string(runtime_command::permissions_announce)}}},
  };
  std::string presence(resources::presence_js());
  replace_all(presence, "__CASEMENT_PRESENCE_CONFIG__",
              presence_config.dump(-1, ' ', true, Json::error_handler_t::replace));
  scripts.push_back(guarded(presence));
  for (const auto& script : options.init_scripts)
    scripts.push_back(guarded(script));
  return scripts;
}

namespace {

// The config names the host IPC object by its global and carries no invoke key. The keys under
// "commands" are the names given to the page script, the values the command names on the native
// side.
std::string desktop_api_script(std::string_view app_origin) {
  namespace rc = runtime_command;
  namespace dc = desktop_command;
  const Json commands = {
      {"appInfo", rc::app_info},
      {"message", rc::dialog_message},
      {"open", dc::dialog_open},
      {"save", dc::dialog_save},
      {"openUrl", rc::opener_open_url},
      {"reveal", dc::opener_reveal},
      {"exit", rc::process_exit},
      {"restart", rc::process_restart},
      {"folder", dc::path_folder},
      {"join", dc::path_join},
      {"normalize", dc::path_normalize},
      {"basename", dc::path_basename},
      {"dirname", dc::path_dirname},
      {"extname", dc::path_extname},
      {"windowFacts", dc::window_facts},
      {"toggleMaximize", dc::window_toggle_maximize},
      {"showWindow", dc::window_show},
      {"webviewList", dc::webview_list},
      {"webviewFacts", dc::webview_facts},
      {"toggleDevtools", dc::webview_toggle_devtools},
      {"updateCheck", dc::updater_check},
      {"updateDownload", dc::updater_download},
      {"updateProgress", dc::updater_progress},
      {"updateInstall", dc::updater_install},
      {"updateDownloadAndInstall", dc::updater_download_and_install},
      // Start at login.
      {"startAtLogin", dc::background_start_at_login},
      {"setStartAtLogin", dc::background_set_start_at_login},
      {"resetCloseChoice", dc::background_reset_close_choice},
      {"imageFromBytes", dc::image_from_bytes},
      {"imageFromResource", dc::image_from_resource},
      {"menuCreate", dc::menu_create},
      {"menuSetItems", dc::menu_set_items},
      {"menuSetItem", dc::menu_set_item},
      {"trayCreate", dc::tray_create},
      {"traySet", dc::tray_set},
      {"release", dc::resources_release},
  };
  const Json config = {{"ipc", std::string(host_ipc_global)},
                       {"global", std::string(desktop_api_global)},
                       {"commands", commands},
                       {"trayEvent", std::string(tray_event)},
                       {"menuEvent", std::string(menu_event)}};
  std::string script(resources::desktop_api_js());
  replace_all(script, "__CASEMENT_APP_ORIGIN__", js_string(app_origin));
  replace_all(script, "__CASEMENT_DESKTOP_CONFIG__",
              config.dump(-1, ' ', true, Json::error_handler_t::replace));
  return script;
}

}  // namespace

// The payload is encoded twice: once as JSON, then as a JavaScript string that the page hands to
// JSON.parse. {"a":1} is thus written as "{\"a\":1}" in the script. The inner dump leaves
// non-ASCII characters alone because js_string escapes them. A page without the host IPC object
// drops the event silently.
std::string event_delivery_script(std::string_view app_origin, std::string_view event,
                                  const Json& payload) {
  return "(function () {\n  if (window.top !== window || window.location.origin !== " +
         js_string(app_origin) + ") return;\n  var ipc = window[" + js_string(host_ipc_global) +
         "];\n  if (ipc && typeof ipc.__dispatch === 'function') ipc.__dispatch(" +
         js_string(event) + ", JSON.parse(" +
         js_string(payload.dump(-1, ' ', false, Json::error_handler_t::replace)) + "));\n})();\n";
}

// Checks only that a key is present and is a string; whether it is the right key is not decided
// here.
std::expected<InvokeMessage, Error> parse_invoke_message(std::string_view text) {
  Json message = parse_json(text);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(Error{ErrorKind::Invalid, "not a JSON object"});
  auto key = message.find("key");
  auto cmd = message.find("cmd");
  if (key == message.end() || !key->is_string())
    return std::unexpected(Error{ErrorKind::Invalid, "no invoke key"});
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected(Error{ErrorKind::Invalid, "no command name"});
  // A message without "args" gets an empty object. A value that is present is taken over whatever
  // its type, so a command may still be handed null or an array.
  InvokeMessage result{key->get<std::string>(), cmd->get<std::string>(), Json::object()};
  if (auto args = message.find("args"); args != message.end())
    result.args = std::move(*args);
  return result;
}

bool is_answer_request(std::string_view text) {
  // A plain prefix test spares large messages a parse, but it fixes the wire form: "answer" must
  // be the first key, with no white space before or around it.
  return text.starts_with(R"({"answer":)");
}

std::expected<AnswerRequest, Error> parse_answer_request(std::string_view text) {
  Json message = parse_json(text);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(Error{ErrorKind::Invalid, "not a JSON object"});
  auto key = message.find("key");
  auto id = message.find("answer");
  if (key == message.end() || !key->is_string())
    return std::unexpected(Error{ErrorKind::Invalid, "no invoke key"});
  // The prefix test says nothing about the value: {"answer":7,"key":"k"} gets past it and is
  // refused here.
  if (id == message.end() || !id->is_string())
    return std::unexpected(Error{ErrorKind::Invalid, "no answer id"});
  return AnswerRequest{key->get<std::string>(), id->get<std::string>()};
}

}  // namespace casement::page
