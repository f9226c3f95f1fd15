#include "casement/core/page_scripts.hpp"

#include <simdjson.h>

namespace casement::page {

namespace {

constexpr std::string_view ipc_template = R"JS((function () {
  'use strict';
  if (window.top !== window || window.location.origin !== @ORIGIN@) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@HANDLER@];
  if (!channel || typeof channel.postMessage !== 'function') return;
  var post = channel.postMessage.bind(channel);
  // Large messages and answers take the runtime's own URI scheme instead of the message
  // channel: its bodies travel as bytes, many times faster than strings do.
  var channelFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  var channelUrl = @CHANNEL@;
  var largeMessage = @LARGE@;
  function text(response) {
    if (!response.ok) throw new Error('channel answered ' + response.status);
    return response.text();
  }
  function send(message) {
    if (!channelFetch || message.length < largeMessage) return post(message);
    return channelFetch(channelUrl + '/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: message
    }).then(text);
  }
  function pending(id) {
    return channelFetch(channelUrl + '/answer/' + encodeURIComponent(id)).then(text);
  }
  var key = @KEY@;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var listeners = new Map();
  var nextId = 1;
  function messageOf(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }
  // The message text is put together by hand so that no page-defined toJSON or getter ever
  // sees an object that holds the key.
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var argsText;
      try {
        argsText = stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(messageOf(error));
        return;
      }
      var text = '{"args":' + (argsText === undefined ? 'null' : argsText) + ',"cmd":' +
          stringify(String(command)) + ',"key":"' + key + '"}';
      function settle(reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (error) {
          reject('invalid answer: ' + messageOf(error));
          return;
        }
        if (envelope && typeof envelope.pending === 'string' && channelFetch) {
          pending(envelope.pending).then(settle, function (error) {
            reject(messageOf(error));
          });
          return;
        }
        if (envelope && envelope.ok === true) resolve(envelope.value);
        else reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'invalid answer');
      }
      send(text).then(settle, function (error) {
        reject(messageOf(error));
      });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('handler must be a function');
    var name = String(event);
    return invoke(@LISTEN@, { event: name }).then(function () {
      var id = nextId++;
      listeners.set(id, { event: name, handler: handler });
      return id;
    });
  }
  function unlisten(id) {
    listeners.delete(id);
  }
  function emit(event, payload) {
    return invoke(@EMIT@, { event: String(event), payload: payload === undefined ? null : payload });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  var ipc = Object.create(null);
  Object.defineProperties(ipc, {
    invoke: { value: invoke },
    listen: { value: listen },
    unlisten: { value: unlisten },
    emit: { value: emit },
    __dispatch: { value: dispatch }
  });
  Object.freeze(ipc);
  Object.defineProperty(window, @GLOBAL@, { value: ipc, writable: false, configurable: false, enumerable: false });
  if (@LINKS@) {
    // Registered on window in the bubble phase so that page handlers run first and can
    // prevent the default.
    window.addEventListener('click', function (event) {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      var path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
      var link = null;
      for (var i = 0; i < path.length; i++) {
        var node = path[i];
        if (node && node.tagName && node.tagName.toUpperCase() === 'A' && typeof node.href === 'string' && node.href) {
          link = node;
          break;
        }
      }
      if (!link) return;
      if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
      var url;
      try {
        url = new URL(link.href, window.location.href);
      } catch (error) {
        return;
      }
      if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
      event.preventDefault();
      invoke(@OPEN@, { url: url.href }).catch(function (error) {
        console.warn('[casement] could not open link: ' + messageOf(error));
      });
    });
  }
})();
)JS";

constexpr std::string_view init_template_head = R"JS((function () {
  if (window.top !== window || window.location.origin !== @ORIGIN@ || !window[@GLOBAL@]) return;
  (function () {
)JS";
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
      return Json(std::string(element.get_string().value_unsafe()));
    case element_type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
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
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
    try {
      return from_element(root);
    } catch (const std::exception&) {
      // Out of memory while copying: fall through to the other reader's own answer.
    }
  }
  return Json::parse(text, nullptr, false);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::vector<std::string> document_start_scripts(const ScriptOptions& options) {
  std::vector<std::string> scripts;
  std::string ipc(ipc_template);
  replace_all(ipc, "@ORIGIN@", js_string(options.app_origin));
  replace_all(ipc, "@HANDLER@", js_string(message_handler));
  replace_all(ipc, "@KEY@", js_string(options.invoke_key));
  replace_all(ipc, "@CHANNEL@",
              js_string(std::string(channel_scheme) + "://" + std::string(channel_host)));
  replace_all(ipc, "@LARGE@", std::to_string(large_message_size));
  replace_all(ipc, "@GLOBAL@", js_string(host_ipc_global));
  replace_all(ipc, "@LISTEN@", js_string("casement:event.listen"));
  replace_all(ipc, "@EMIT@", js_string("casement:event.emit"));
  replace_all(ipc, "@OPEN@", js_string("casement:opener.open_url"));
  replace_all(ipc, "@LINKS@", options.link_handling == LinkHandling::Enabled ? "true" : "false");
  scripts.push_back(std::move(ipc));
  for (const auto& script : options.init_scripts) {
    std::string head(init_template_head);
    replace_all(head, "@ORIGIN@", js_string(options.app_origin));
    replace_all(head, "@GLOBAL@", js_string(host_ipc_global));
    scripts.push_back(head + script + std::string(init_template_tail));
  }
  return scripts;
}

std::string event_delivery_script(std::string_view app_origin, std::string_view event,
                                  const Json& payload) {
  return "(function () {\n  if (window.top !== window || window.location.origin !== " +
         js_string(app_origin) + ") return;\n  var ipc = window[" + js_string(host_ipc_global) +
         "];\n  if (ipc && typeof ipc.__dispatch === 'function') ipc.__dispatch(" +
         js_string(event) + ", JSON.parse(" +
         js_string(payload.dump(-1, ' ', false, Json::error_handler_t::replace)) + "));\n})();\n";
}

std::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text) {
  Json message = parse_json(text);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected("not a JSON object");
  auto key = message.find("key");
  auto cmd = message.find("cmd");
  if (key == message.end() || !key->is_string())
    return std::unexpected("no invoke key");
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected("no command name");
  InvokeMessage result{key->get<std::string>(), cmd->get<std::string>(), Json::object()};
  if (auto args = message.find("args"); args != message.end())
    result.args = std::move(*args);
  return result;
}

}  // namespace casement::page
