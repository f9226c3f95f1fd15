#include "shell/commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bridge/app_state.hpp"
#include "bridge/http_records.hpp"
#include "bridge/native_http.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"
#include "shell/external_url.hpp"
#include "shell/store_commands.hpp"

namespace zorvi {
namespace {

using casement::Invocation;

void answer_text(Invocation& invocation, std::expected<std::string, BridgeError> result) {
  if (result) {
    invocation.responder->resolve_json_text(std::move(*result));
  } else {
    invocation.responder->reject(result.error().message());
  }
}

// Reads the command's string argument and hands it to `run`; a missing or mistyped argument
// rejects the call with the runtime's argument error.
template <typename Run>
void with_string_argument(Invocation& invocation, std::string_view name, Run run) {
  auto value = casement::string_argument(invocation, name);
  if (!value) {
    invocation.responder->reject(value.error().message);
    return;
  }
  run(*value);
}

// A request record whose body is long to copy and decode: read on the task pool.
bool has_large_body(const casement::Json& args) {
  auto request = args.find("request");
  if (request == args.end() || !request->is_object())
    return false;
  auto body = request->find("body");
  if (body == request->end() || !body->is_object())
    return false;
  if (body->contains("fields"))
    return true;
  auto base64 = body->find("base64");
  return base64 != body->end() && base64->is_string() &&
         base64->get_ref<const std::string&>().size() >= channel_body_size;
}

// The page's bridge asks for large response bodies as raw bytes beside the record; any other
// caller gets them inside it.
bool wants_channel_body(const casement::Json& args) {
  auto delivery = args.find("bodyDelivery");
  return delivery != args.end() && delivery->is_string() &&
         delivery->get_ref<const std::string&>() == "channel";
}

// The id the page's bridge gave the call, to call it off by; empty when it gave none.
std::string request_id(const casement::Json& args) {
  auto id = args.find("requestId");
  return id != args.end() && id->is_string() ? id->get<std::string>() : std::string();
}

void send_native_http_request(casement::AppHandle& app, std::shared_ptr<AppState> state,
                              HttpCancels& cancels, const casement::Json& args,
                              std::shared_ptr<casement::Responder> responder) {
  auto it = args.find("request");
  if (it == args.end()) {
    responder->reject(casement::argument_error(command::native_http_request, "request",
                                               "missing field `request`"));
    return;
  }
  auto request = read_native_http_request(*it);
  if (!request) {
    responder->reject(
        casement::argument_error(command::native_http_request, "request", request.error()));
    return;
  }
  BodyOffer offer;
  if (wants_channel_body(args))
    offer = [responder](std::shared_ptr<casement::BodyStream> body) {
      return responder->offer_body(std::move(body));
    };
  // The transfer goes on while the page still wants it: neither called off nor gone.
  std::function<bool()> wanted = [responder] { return !responder->page_gone(); };
  if (auto id = request_id(args); !id.empty()) {
    wanted = [responder, flag = cancels.track(id)] {
      return !flag->load() && !responder->page_gone();
    };
  }
  execute_native_http_request(
      app, std::move(state), std::move(*request),
      [responder](std::expected<NativeHttpResponse, BridgeError> result) {
        if (result) {
          responder->resolve_json_text(write_native_http_response(*result));
        } else {
          responder->reject(result.error().message());
        }
      },
      std::move(offer), std::move(wanted),
      [responder](std::string_view id) { return responder->request_body(id); });
}

}  // namespace

void bridge_debug_log(std::string_view message) {
  log::line("[webview] ", log::escaped(message));
}

CommandDispatcher::CommandDispatcher(casement::AppHandle& app, url::Url app_origin,
                                     std::shared_ptr<AppState> state, SignInWindow& sign_in)
    : m_app(app),
      m_app_origin(std::move(app_origin)),
      m_state(std::move(state)),
      m_sign_in(sign_in) {}

void CommandDispatcher::run_native_http_request(Invocation& invocation) {
  // A small record is read and sent from here: a hop through the pool would only add latency.
  if (!has_large_body(invocation.args)) {
    send_native_http_request(m_app, m_state, *m_cancels, invocation.args, invocation.responder);
    return;
  }
  m_app.spawn([&app = m_app, state = m_state, cancels = m_cancels,
               args = std::move(invocation.args), responder = invocation.responder]() mutable {
    send_native_http_request(app, std::move(state), *cancels, args, std::move(responder));
  });
}

bool CommandDispatcher::dispatch(Invocation& invocation) {
  if (!url::same_origin(invocation.page_url, m_app_origin))
    return false;
  const std::string& name = invocation.command;

  if (name == command::native_http_request) {
    run_native_http_request(invocation);
    return true;
  }
  if (name == command::native_http_cancel) {
    with_string_argument(invocation, "requestId", [&](const std::string& id) {
      if (m_cancels->cancel(id) && m_state->http_client)
        m_state->http_client->check_keep_going();
      invocation.responder->resolve(nullptr);
    });
    return true;
  }
  if (name == command::debug_log) {
    with_string_argument(invocation, "message", [&](const std::string& message) {
      bridge_debug_log(message);
      invocation.responder->resolve(nullptr);
    });
    return true;
  }
  if (name == command::open_external_url) {
    with_string_argument(invocation, "url", [&](const std::string& url) {
      if (auto opened = open_external_url(m_app, url); !opened) {
        invocation.responder->reject(opened.error().message());
      } else {
        invocation.responder->resolve(nullptr);
      }
    });
    return true;
  }
  if (name == command::start_platform_auth_session) {
    // Window work belongs to the UI thread, which runs this dispatcher: two starts are handled
    // one after the other, so the second finds the first one's window and reuses it.
    with_string_argument(invocation, "url", [&](const std::string& url) {
      if (auto started = m_sign_in.start(url); started) {
        invocation.responder->resolve(*started);
      } else {
        invocation.responder->reject(started.error());
      }
    });
    return true;
  }
  if (name == command::auth_store_status || name == command::auth_store_clear) {
    answer_text(invocation, name == command::auth_store_status
                                ? bridge_auth_store_status(*m_state)
                                : bridge_auth_store_clear(m_app, *m_state));
    return true;
  }
  return false;
}

}  // namespace zorvi
