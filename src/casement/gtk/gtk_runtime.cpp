#include "casement/gtk/gtk_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "casement/core/command_channel.hpp"
#include "casement/core/page_scripts.hpp"
#include "casement/gtk/body_input_stream.hpp"
#include "casement/gtk/renderer.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

// GTK and WebKit objects belong to the UI thread; debug builds check every touch.
#ifndef NDEBUG
#define CASEMENT_ASSERT_UI(runtime) g_assert((runtime).on_ui_thread())
#else
#define CASEMENT_ASSERT_UI(runtime) ((void)0)
#endif

namespace casement::gtk {

namespace {

NavigationType navigation_type(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::Reload;
    default:
      return NavigationType::Other;
  }
}

// Desktops match a window to its launcher by the application id: Wayland gets it from the
// application, while X11 windows carry the program name as their class unless told otherwise.
void use_application_id_as_window_class(const std::string& identifier) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_program_class(display, identifier.c_str());
#else
  (void)identifier;
#endif
}

// The pending reply of one script message. WebKit and JavaScriptCore objects must be released
// on the UI thread, so a handle dropped elsewhere hands its references over to it.
class ReplyHandle {
 public:
  ReplyHandle(GtkRuntime& runtime, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_runtime(runtime),
        m_reply(GRef<WebKitScriptMessageReply>::ref(reply)),
        m_context(GRef<JSCContext>::ref(context)) {}
  ~ReplyHandle() {
    m_runtime.run_on_ui_now_or_post(
        [reply = std::move(m_reply), context = std::move(m_context)] {});
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // UI thread.
  void send(const std::string& envelope) {
    auto value = GRef<JSCValue>::adopt(jsc_value_new_string(m_context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(m_reply.get(), value.get());
  }

 private:
  GtkRuntime& m_runtime;
  GRef<WebKitScriptMessageReply> m_reply;
  GRef<JSCContext> m_context;
};

// The pending answer of one channel request; released on the UI thread like ReplyHandle.
class ChannelReply {
 public:
  ChannelReply(GtkRuntime& runtime, WebKitURISchemeRequest* request, std::string origin)
      : m_runtime(runtime),
        m_request(GRef<WebKitURISchemeRequest>::ref(request)),
        m_origin(std::move(origin)) {}
  ~ChannelReply() {
    if (m_request)
      m_runtime.run_on_ui_now_or_post([request = std::move(m_request)] {});
  }
  ChannelReply(const ChannelReply&) = delete;
  ChannelReply& operator=(const ChannelReply&) = delete;

  // UI thread. A whole body is handed to WebKit without a copy; one that still arrives is read
  // as it comes.
  void send(guint status, CommandChannel::SchemeBody body, std::string_view content_type) {
    gint64 length = -1;
    GRef<GInputStream> stream;
    if (auto* whole = std::get_if<std::string>(&body)) {
      length = static_cast<gint64>(whole->size());
      auto bytes = bytes_of(std::move(*whole));
      stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    } else {
      stream = GRef<GInputStream>::adopt(
          body_input_stream_new(std::get<std::shared_ptr<BodyStream>>(std::move(body))));
    }
    auto response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", m_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(m_request.get(), response.get());
    m_request.reset();
  }

 private:
  GtkRuntime& m_runtime;
  GRef<WebKitURISchemeRequest> m_request;
  std::string m_origin;
};

// Reads a whole request body on the UI thread: a page's string body, already in this process.
std::optional<std::string> read_all(GInputStream* stream) {
  std::string text;
  std::size_t used = 0;
  for (;;) {
    if (text.size() - used < 64 * 1024)
      text.resize(std::max<std::size_t>(text.size() * 2, 256 * 1024));
    g_autoptr(GError) error = nullptr;
    gssize got =
        g_input_stream_read(stream, text.data() + used, text.size() - used, nullptr, &error);
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

// WebKit's URL patterns for user scripts match scheme and host but not a port, so the pattern
// names the app origin without its port.
std::string user_script_pattern(const std::string& origin) {
  auto host_start = origin.find("://");
  if (host_start == std::string::npos)
    return origin + "/*";
  auto port = origin.rfind(':');
  auto bracket = origin.rfind(']');
  if (port != std::string::npos && port > host_start + 2 &&
      (bracket == std::string::npos || port > bracket)) {
    return origin.substr(0, port) + "/*";
  }
  return origin + "/*";
}

}  // namespace

// ---- WebWindow ----

WebWindow::WebWindow(GtkRuntime& runtime, WindowConfig config)
    : m_runtime(runtime), m_config(std::move(config)), m_url(m_config.url) {}

WebWindow::~WebWindow() = default;

std::string WebWindow::url() const {
  std::lock_guard lock(m_url_mutex);
  return m_url;
}

void WebWindow::set_url(std::string url) {
  std::lock_guard lock(m_url_mutex);
  m_url = std::move(url);
}

std::expected<void, std::string> WebWindow::post(void (*operation)(WebWindow&, const std::string&),
                                                 std::string argument) {
  if (m_closed.load())
    return std::unexpected("window `" + m_config.label + "` is closed");
  std::weak_ptr<WebWindow> weak = weak_from_this();
  m_runtime.run_on_ui([weak, operation, argument = std::move(argument)] {
    auto self = weak.lock();
    if (self && self->is_open() && self->m_view)
      operation(*self, argument);
  });
  return {};
}

std::expected<void, std::string> WebWindow::eval(std::string script) {
  return post(
      [](WebWindow& self, const std::string& source) {
        webkit_web_view_evaluate_javascript(self.m_view, source.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      },
      std::move(script));
}

std::expected<void, std::string> WebWindow::navigate(std::string url) {
  return post(
      [](WebWindow& self, const std::string& target) {
        webkit_web_view_load_uri(self.m_view, target.c_str());
      },
      std::move(url));
}

std::expected<void, std::string> WebWindow::show() {
  return post([](WebWindow& self,
                 const std::string&) { gtk_widget_set_visible(GTK_WIDGET(self.m_window), TRUE); },
              {});
}

std::expected<void, std::string> WebWindow::set_focus() {
  return post([](WebWindow& self, const std::string&) { gtk_window_present(self.m_window); }, {});
}

std::expected<void, std::string> WebWindow::close() {
  return post([](WebWindow& self, const std::string&) { gtk_window_close(self.m_window); }, {});
}

void WebWindow::realize(GtkApplication* application, WebKitNetworkSession* session) {
  CASEMENT_ASSERT_UI(m_runtime);
  m_channel = CommandChannel::create(m_runtime, m_config.label);
  m_content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string handler(page::message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(),
                                                                         handler.c_str(), nullptr);
  g_signal_connect(m_content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  // WebKit's own allow-list keeps the scripts (and the key inside) out of other origins'
  // documents altogether; the scripts check the origin again themselves.
  std::string pattern = user_script_pattern(m_runtime.spec().config.app_origin);
  const char* allow[] = {pattern.c_str(), nullptr};
  for (const auto& source : m_runtime.document_start_scripts(m_channel->invoke_key())) {
    auto script = GRef<WebKitUserScript>::adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
  }

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                        "user-content-manager", m_content.get(), nullptr));
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_enable_developer_extras(settings, m_runtime.spec().config.developer_tools);
  if (!m_runtime.web_acceleration()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  m_window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(m_window, m_config.title.c_str());
  gtk_window_set_default_size(m_window, m_config.inner_size.width, m_config.inner_size.height);
  gtk_window_set_resizable(m_window, m_config.resizable);
  if (m_config.min_size) {
    gtk_widget_set_size_request(GTK_WIDGET(m_window), m_config.min_size->width,
                                m_config.min_size->height);
  }
  if (m_config.desktop_client) {
    auto dir = m_runtime.app_local_data_dir();
    m_client = std::make_unique<ClientWindow>(
        m_runtime, m_window, m_view,
        dir ? window_state_path(*dir, m_config.label) : std::filesystem::path(), m_config.url);
    gtk_window_set_child(m_window, m_client->content());
    m_client->restore_state(m_config.inner_size.width, m_config.inner_size.height);
  } else {
    gtk_window_set_child(m_window, GTK_WIDGET(m_view));
  }
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

  set_url(m_config.url);
  if (!m_config.url.empty())
    webkit_web_view_load_uri(m_view, m_config.url.c_str());
  if (m_config.visibility == Visibility::Shown) {
    if (m_config.focused) {
      gtk_window_present(m_window);
    } else {
      gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE);
    }
  }
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  try {
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
      self.m_top_navigation.load_started();
    } else if (event == WEBKIT_LOAD_REDIRECTED) {
      self.m_top_navigation.load_redirected();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      self.m_channel->page_committed();
      self.stop_pushes();
      self.set_url(url);
      self.m_runtime.window_loaded(self, url, LoadEvent::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self.m_runtime.window_loaded(self, url, LoadEvent::Finished);
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] load handler failed: ", error.what());
  }
}

void WebWindow::on_uri_changed(GObject* view, GParamSpec*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  self.set_url(uri ? uri : "");
}

bool WebWindow::is_deep_link(const char* uri) const {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  if (!scheme)
    return false;
  const auto& schemes = m_runtime.spec().config.deep_link_schemes;
  return std::ranges::any_of(schemes, [&](const std::string& candidate) {
    return g_ascii_strcasecmp(candidate.c_str(), scheme) == 0;
  });
}

bool WebWindow::ask_navigation(const char* uri, NavigationFrame frame) {
  if (!m_config.on_navigation)
    return true;
  try {
    const std::string url = uri ? uri : "";
    return m_config.on_navigation(Navigation{.url = url, .chain_start = url, .frame = frame});
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] navigation handler failed: ", error.what());
  }
  return true;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Deep links go on to the runtime's scheme handler and are asked with their frame below.
      if (self.is_deep_link(uri) || self.allows_action(action))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (self.is_deep_link(uri)) {
        // The runtime's own empty answer to a deep link: WebKit names the frame only here.
        bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
        (void)self.ask_navigation(uri, top ? NavigationFrame::Top : NavigationFrame::Sub);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!self.allows_top_answer(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (self.m_client)
        return self.m_client->decide_response(response);
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] navigation handler failed: ", error.what());
  }
  return FALSE;
}

// Every navigation action, of any frame, is asked about; WebKit does not say which frame it
// navigates.
bool WebWindow::allows_action(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation navigation;
  navigation.url = uri ? uri : "";
  navigation.redirect = webkit_navigation_action_is_redirect(action);
  navigation.type = navigation_type(webkit_navigation_action_get_navigation_type(action));
  navigation.user_activated = webkit_navigation_action_is_user_gesture(action);
  if (!navigation.redirect) {
    navigation.chain_start = navigation.url;
    // A load the application asks for shows its URL at once; one a page starts does so only
    // once it commits.
    const char* shown = webkit_web_view_get_uri(m_view);
    navigation.by_application = shown && navigation.url == shown;
    m_top_navigation.action_started(navigation);
  }
  return !m_config.on_navigation || m_config.on_navigation(navigation);
}

// The top frame's answer is in: the navigation handler is asked again, now that the frame and
// the whole redirect chain are known.
bool WebWindow::allows_top_answer(WebKitResponsePolicyDecision* decision) {
  if (!m_config.on_navigation ||
      !webkit_response_policy_decision_is_main_frame_main_resource(decision))
    return true;
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const Navigation navigation = m_top_navigation.answer(uri ? uri : "");
  if (m_config.on_navigation(navigation))
    return true;
  zorvi::log::line("[casement] top navigation of window `", m_config.label, "` to ",
                   zorvi::url::origin_for_log(navigation.url), " cancelled");
  return false;
}

void WebWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest* request, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  try {
    if (resource != webkit_web_view_get_main_resource(view))
      return;
    const char* uri = webkit_uri_request_get_uri(request);
    self.m_top_navigation.main_resource_started(uri ? uri : "");
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] resource handler failed: ", error.what());
  }
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  try {
    auto handle =
        std::make_shared<ReplyHandle>(self.m_runtime, reply, jsc_value_get_context(value));
    std::string text;
    if (jsc_value_is_string(value)) {
      g_autofree char* raw = jsc_value_to_string(value);
      if (raw)
        text = raw;
    }
    self.m_channel->receive_message(std::move(text), self.page_url(),
                                    [handle](std::string envelope) { handle->send(envelope); });
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] invocation failed: ", error.what());
  }
  return TRUE;
}

std::string WebWindow::page_url() const {
  const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
  return uri ? uri : "";
}

void WebWindow::channel_request(WebKitURISchemeRequest* request) {
  CASEMENT_ASSERT_UI(m_runtime);
  auto reply =
      std::make_shared<ChannelReply>(m_runtime, request, m_runtime.spec().config.app_origin);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // "?push" asks for a kept body to be handed over by the web-process module (BodyPush)
  // instead of in this answer, which is then empty.
  constexpr std::string_view push_suffix = "?push";
  bool push = uri.ends_with(push_suffix);
  if (push)
    uri.resize(uri.size() - push_suffix.size());
  // "?cancel": the page no longer wants a body being handed over; its transfer stops.
  constexpr std::string_view cancel_suffix = "?cancel";
  if (uri.ends_with(cancel_suffix)) {
    uri.resize(uri.size() - cancel_suffix.size());
    for (auto& pushing : m_pushes) {
      if (pushing->url() == uri)
        pushing->stop();
    }
    reply->send(204, std::string(), "text/plain");
    return;
  }
  auto answer = [reply](int status, CommandChannel::SchemeBody body,
                        std::string_view content_type) {
    reply->send(status, std::move(body), content_type);
  };
  auto push_answer = [reply, weak = weak_from_this(), uri](int status,
                                                           CommandChannel::SchemeBody body,
                                                           std::string_view content_type) {
    auto self = weak.lock();
    if (status != 200 || !self || !self->m_view) {
      reply->send(status, std::move(body), content_type);
      return;
    }
    auto stream = std::holds_alternative<std::string>(body)
                      ? BodyStream::whole(std::get<std::string>(std::move(body)))
                      : std::get<std::shared_ptr<BodyStream>>(std::move(body));
    std::erase_if(self->m_pushes, [](const auto& push) { return push->ended(); });
    self->m_pushes.push_back(BodyPush::start(
        self->m_runtime, self->m_view, self->m_channel->invoke_key(), uri, std::move(stream)));
    reply->send(204, std::string(), "text/plain");
  };
  m_channel->receive_request(
      method ? method : "GET", uri,
      [request]() -> std::optional<std::string> {
        auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
        return body ? read_all(body.get()) : std::string();
      },
      page_url(),
      push ? CommandChannel::SchemeReply(push_answer) : CommandChannel::SchemeReply(answer));
}

void WebWindow::stop_pushes() {
  for (auto& push : m_pushes)
    push->stop();
  m_pushes.clear();
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  auto keep = self.shared_from_this();
  self.m_closed = true;
  if (self.m_content)
    g_signal_handlers_disconnect_by_data(self.m_content.get(), &self);
  if (self.m_client) {
    try {
      self.m_client->save_state();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] saving the window state failed: ", error.what());
    }
    self.m_client.reset();
  }
  // The view is already being disposed with its window; its handlers go with it.
  self.m_view = nullptr;
  self.m_window = nullptr;
  self.m_content.reset();
  self.stop_pushes();
  if (self.m_channel)
    self.m_channel->close();
  self.m_runtime.forget_window(self);
  if (self.m_config.on_closed) {
    try {
      self.m_config.on_closed();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] close handler failed: ", error.what());
    }
  }
}

// ---- GtkRuntime ----

GtkRuntime::GtkRuntime(AppSpec spec)
    : BackendBase(std::move(spec)),
      m_ui_thread(std::this_thread::get_id()),
      m_dev_dialog_answers(this->spec().config.dev_dialog_answers.begin(),
                           this->spec().config.dev_dialog_answers.end()) {}

GtkRuntime::~GtkRuntime() {
  stop_tasks();
  std::lock_guard lock(m_queue_mutex);
  if (m_idle_source)
    g_source_destroy(m_idle_source.get());
  m_idle_source.reset();
}

bool GtkRuntime::on_ui_thread() const {
  return std::this_thread::get_id() == m_ui_thread;
}

void GtkRuntime::run_on_ui(std::function<void()> work) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(m_queue_mutex);
    if (m_shut_down) {
      // Released outside the lock: its captures may post again.
      dropped = std::move(work);
    } else {
      m_queue.push_back(std::move(work));
      if (!m_idle_source) {
        m_idle_source = GRef<GSource>::adopt(g_idle_source_new());
        g_source_set_priority(m_idle_source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(m_idle_source.get(), run_queued, this, nullptr);
        g_source_attach(m_idle_source.get(), nullptr);
      }
    }
  }
}

gboolean GtkRuntime::run_queued(gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.m_queue_mutex);
    batch.swap(self.m_queue);
    self.m_idle_source.reset();
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] UI work failed: ", error.what());
    } catch (...) {
      zorvi::log::line("[casement] UI work failed");
    }
  }
  return G_SOURCE_REMOVE;
}

std::expected<std::filesystem::path, std::string> GtkRuntime::app_local_data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / spec().config.identifier;
}

std::shared_ptr<Window> GtkRuntime::window(std::string_view label) {
  std::lock_guard lock(m_windows_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end() || !it->second->is_open())
    return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Window>> GtkRuntime::all_windows() {
  std::lock_guard lock(m_windows_mutex);
  std::vector<std::shared_ptr<Window>> windows;
  for (auto& [label, window] : m_windows) {
    if (window->is_open())
      windows.push_back(window);
  }
  return windows;
}

void GtkRuntime::forget_window(const WebWindow& window) {
  std::lock_guard lock(m_windows_mutex);
  auto it = m_windows.find(window.label());
  if (it != m_windows.end() && it->second.get() == &window)
    m_windows.erase(it);
}

std::shared_ptr<WebWindow> GtkRuntime::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(m_windows_mutex);
  for (auto& [label, window] : m_windows) {
    if (view && window->view() == view && window->is_open())
      return window;
  }
  return nullptr;
}

void GtkRuntime::window_loaded(WebWindow& window, const std::string& url, LoadEvent event) {
  page_load(window, url, event);
}

std::expected<std::shared_ptr<Window>, std::string> GtkRuntime::create_window(WindowConfig config) {
  auto created = call_on_ui<std::expected<std::shared_ptr<Window>, std::string>>(
      [this, config = std::move(config)]() -> std::expected<std::shared_ptr<Window>, std::string> {
        if (!m_application)
          return std::unexpected("the event loop is not running");
        auto window = std::make_shared<WebWindow>(*this, config);
        {
          std::lock_guard lock(m_windows_mutex);
          auto it = m_windows.find(config.label);
          if (it != m_windows.end() && it->second->is_open()) {
            return std::unexpected("a window labelled `" + config.label + "` already exists");
          }
          m_windows[config.label] = window;
        }
        window->realize(m_application.get(), network_session());
        return window;
      });
  if (!created)
    return std::unexpected("the event loop has ended");
  return *created;
}

WebKitNetworkSession* GtkRuntime::network_session() {
  CASEMENT_ASSERT_UI(*this);
  if (m_session)
    return m_session.get();
  load_web_process_module();
  register_channel_scheme();
  register_deep_link_schemes();
  auto dir = app_local_data_dir();
  if (dir) {
    auto data = (*dir / "webkit" / "data").string();
    auto cache = (*dir / "webkit" / "cache").string();
    if (g_mkdir_with_parents(data.c_str(), 0700) == 0 &&
        g_mkdir_with_parents(cache.c_str(), 0700) == 0) {
      m_session = GRef<WebKitNetworkSession>::adopt(
          webkit_network_session_new(data.c_str(), cache.c_str()));
      // Cookies persist in the data folder with the rest of the site data.
      webkit_cookie_manager_set_persistent_storage(
          webkit_network_session_get_cookie_manager(m_session.get()),
          (*dir / "webkit" / "data" / "cookies.sqlite").c_str(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
      zorvi::log::line("[casement] cannot create the web data folder ", data,
                       "; web data will not persist");
    }
  } else {
    zorvi::log::line("[casement] no data folder (", dir.error(), "); web data will not persist");
  }
  if (!m_session)
    m_session = GRef<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
  trust_development_certificate(m_session.get());
  route_downloads(m_session.get(), *this);
  return m_session.get();
}

void GtkRuntime::load_web_process_module() {
  std::filesystem::path dir = spec().config.web_process_module_dir;
  if (dir.empty()) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
      dir = executable.parent_path().parent_path() / CASEMENT_WEB_PROCESS_INSTALL_DIR;
  }
  std::error_code error;
  if (dir.empty() || !std::filesystem::exists(dir / "libcasement-web-process.so", error)) {
    zorvi::log::line("[casement] no web-process module in ", dir.string(),
                     "; large response bodies are read through the channel scheme");
    return;
  }
  // Before the first web process starts, or it would start without the module.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_web_process_extensions_directory(context, dir.c_str());
  webkit_web_context_add_path_to_sandbox(context, dir.c_str(), TRUE);
}

void GtkRuntime::register_channel_scheme() {
  CASEMENT_ASSERT_UI(*this);
  if (std::exchange(m_channel_registered, true))
    return;
  const std::string scheme(page::channel_scheme);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_channel_request, this,
                                         nullptr);
  // Secure, so that https pages may fetch it; CORS-enabled, so that the app origin's fetch
  // reads the answers (they carry Access-Control-Allow-Origin for the app origin only).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkRuntime::register_deep_link_schemes() {
  CASEMENT_ASSERT_UI(*this);
  if (std::exchange(m_deep_links_registered, true))
    return;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& scheme : spec().config.deep_link_schemes) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_deep_link_request, nullptr,
                                           nullptr);
    // Secure, so that a frame of an https page reaching for one is not dropped unseen as mixed
    // content: the navigation handler hears of it and decides.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }
}

void GtkRuntime::on_deep_link_request(WebKitURISchemeRequest* request, gpointer) {
  // An empty document: its response decision tells which frame navigates (see the windows'
  // policy handler), and nothing of it is ever shown.
  auto empty = GRef<GInputStream>::adopt(g_memory_input_stream_new());
  webkit_uri_scheme_request_finish(request, empty.get(), 0, "text/plain");
}

void GtkRuntime::on_channel_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  try {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::shared_ptr<WebWindow> owner;
    {
      std::lock_guard lock(self.m_windows_mutex);
      for (auto& [label, window] : self.m_windows) {
        if (view && window->view() == view)
          owner = window;
      }
    }
    if (owner && owner->is_open()) {
      owner->channel_request(request);
      return;
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] channel request failed: ", error.what());
  }
  g_autoptr(GError) error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for this request");
  webkit_uri_scheme_request_finish_error(request, error);
}

void GtkRuntime::trust_development_certificate(WebKitNetworkSession* session) {
  const auto& ca_file = spec().config.dev_trusted_ca_file;
  const auto& server_file = spec().config.dev_server_certificate_file;
  if (ca_file.empty() || server_file.empty())
    return;
  g_autoptr(GError) error = nullptr;
  auto ca = GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(ca_file.c_str(), &error));
  if (!ca) {
    zorvi::log::line("[casement] cannot read the development CA ", ca_file, ": ", error->message);
    return;
  }
  auto server =
      GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(server_file.c_str(), &error));
  if (!server) {
    zorvi::log::line("[casement] cannot read the development certificate ", server_file, ": ",
                     error->message);
    return;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GTlsCertificateFlags flags = g_tls_certificate_verify(server.get(), nullptr, ca.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (flags != G_TLS_CERTIFICATE_NO_FLAGS) {
    zorvi::log::line("[casement] the development certificate does not verify against ", ca_file,
                     "; it is not trusted");
    return;
  }
  for (const char* host : {"127.0.0.1", "localhost"}) {
    webkit_network_session_allow_tls_certificate_for_host(session, server.get(), host);
  }
}

void GtkRuntime::present_message_dialog(MessageDialog dialog, std::function<void(bool)> done) {
  CASEMENT_ASSERT_UI(*this);
  const bool titled = !dialog.title.empty();
  GtkMessageType type = dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == DialogKind::Error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
  GtkWindow* parent =
      m_application ? gtk_application_get_active_window(m_application.get()) : nullptr;
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", titled ? dialog.title.c_str() : dialog.message.c_str());
  if (titled)
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             dialog.message.c_str());
  auto label = [](const std::string& custom, const char* fallback) {
    return custom.empty() ? std::string(fallback) : custom;
  };
  auto* box = GTK_DIALOG(widget);
  switch (dialog.buttons) {
    case DialogButtons::Ok:
      gtk_dialog_add_button(box, label(dialog.accept_label, "OK").c_str(), GTK_RESPONSE_ACCEPT);
      break;
    case DialogButtons::OkCancel:
      gtk_dialog_add_button(box, label(dialog.reject_label, "Cancel").c_str(), GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(box, label(dialog.accept_label, "OK").c_str(), GTK_RESPONSE_ACCEPT);
      break;
    case DialogButtons::YesNo:
      gtk_dialog_add_button(box, label(dialog.reject_label, "No").c_str(), GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(box, label(dialog.accept_label, "Yes").c_str(), GTK_RESPONSE_ACCEPT);
      break;
  }
  gtk_dialog_set_default_response(box, GTK_RESPONSE_ACCEPT);
  g_signal_connect_closure(widget, "response",
                           closure_of(std::function<void(GtkDialog*, int)>(
                               [done = std::move(done)](GtkDialog* shown, int response) mutable {
                                 auto respond = std::exchange(done, nullptr);
                                 gtk_window_destroy(GTK_WINDOW(shown));
                                 try {
                                   if (respond)
                                     respond(response == GTK_RESPONSE_ACCEPT);
                                 } catch (const std::exception& failure) {
                                   zorvi::log::line("[casement] dialog callback failed: ",
                                                    failure.what());
                                 }
                               })),
                           FALSE);
  gtk_window_present(GTK_WINDOW(widget));
  answer_for_development(widget, dialog);
}

void GtkRuntime::answer_for_development(GtkWidget* widget, const MessageDialog& shown) {
  if (m_dev_dialog_answers.empty())
    return;
  std::string answer = std::move(m_dev_dialog_answers.front());
  m_dev_dialog_answers.pop_front();
  auto label = [](const std::string& custom, const char* fallback) {
    return custom.empty() ? std::string(fallback) : custom;
  };
  const bool ok_only = shown.buttons == DialogButtons::Ok;
  const std::string accept =
      label(shown.accept_label, shown.buttons == DialogButtons::YesNo ? "Yes" : "OK");
  const std::string reject =
      label(shown.reject_label, shown.buttons == DialogButtons::YesNo ? "No" : "Cancel");
  int response = answer == accept                 ? GTK_RESPONSE_ACCEPT
                 : (!ok_only && answer == reject) ? GTK_RESPONSE_REJECT
                                                  : 0;
  if (response == 0) {
    zorvi::log::line("[casement] development answer \"", answer, "\" is no button of \"",
                     shown.title, "\"; the dialog waits for a person");
    return;
  }
  struct Pending {
    GRef<GtkWidget> dialog;
    int response;
    std::string title;
    std::string answer;
  };
  // Answered once the dialog has been on screen for a moment, as a person would.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 500,
      +[](gpointer data) -> gboolean {
        auto& pending = *static_cast<Pending*>(data);
        if (gtk_widget_get_visible(pending.dialog.get())) {
          zorvi::log::line("[casement] development answer to \"", pending.title,
                           "\": ", pending.answer);
          gtk_dialog_response(GTK_DIALOG(pending.dialog.get()), pending.response);
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{GRef<GtkWidget>::ref(widget), response, shown.title, answer},
      [](gpointer data) { delete static_cast<Pending*>(data); });
}

void GtkRuntime::present_progress(std::uint64_t id, ProgressDialog dialog,
                                  std::function<void()> on_cancel) {
  CASEMENT_ASSERT_UI(*this);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), dialog.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, -1);
  if (GtkWindow* parent =
          m_application ? gtk_application_get_active_window(m_application.get()) : nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(window), parent);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 18);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_end(box, 18);
  GtkWidget* message = gtk_label_new(dialog.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.05);
  GtkWidget* cancel = gtk_button_new_with_label(dialog.cancel_label.c_str());
  gtk_widget_set_halign(cancel, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(box), message);
  gtk_box_append(GTK_BOX(box), bar);
  gtk_box_append(GTK_BOX(box), cancel);
  gtk_window_set_child(GTK_WINDOW(window), box);

  struct Target {
    GtkRuntime* runtime;
    std::uint64_t id;
  };
  auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    g_signal_connect_data(
        instance, signal, handler, new Target{this, id},
        [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, G_CONNECT_DEFAULT);
  };
  connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto& target = *static_cast<Target*>(data);
            target.runtime->cancel_progress(target.id);
          }));
  // Closing the window is a Cancel too.
  connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
            auto& target = *static_cast<Target*>(data);
            target.runtime->cancel_progress(target.id);
            return FALSE;
          }));
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto& target = *static_cast<Target*>(data);
            target.runtime->m_progress.erase(target.id);
          }));
  m_progress[id] =
      ProgressView{GTK_WINDOW(window), GTK_PROGRESS_BAR(bar), cancel, std::move(on_cancel)};
  gtk_window_present(GTK_WINDOW(window));
}

void GtkRuntime::cancel_progress(std::uint64_t id) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it == m_progress.end())
    return;
  gtk_widget_set_sensitive(it->second.cancel, FALSE);
  if (auto on_cancel = std::exchange(it->second.on_cancel, nullptr)) {
    try {
      on_cancel();
    } catch (const std::exception& failure) {
      zorvi::log::line("[casement] progress cancel failed: ", failure.what());
    }
  }
}

void GtkRuntime::update_progress(std::uint64_t id, std::optional<double> fraction) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it == m_progress.end())
    return;
  if (fraction)
    gtk_progress_bar_set_fraction(it->second.bar, *fraction);
  else
    gtk_progress_bar_pulse(it->second.bar);
}

void GtkRuntime::close_progress(std::uint64_t id) {
  CASEMENT_ASSERT_UI(*this);
  auto it = m_progress.find(id);
  if (it != m_progress.end())
    gtk_window_destroy(it->second.window);
}

std::expected<void, std::string> GtkRuntime::launch_default_handler(const std::string& url) {
  CASEMENT_ASSERT_UI(*this);
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return std::unexpected(error ? std::string(error->message) : std::string("no handler"));
  }
  return {};
}

void GtkRuntime::end_event_loop(int code, bool restart) {
  CASEMENT_ASSERT_UI(*this);
  m_exit_code = code;
  m_restart = restart;
  if (m_application)
    g_application_quit(G_APPLICATION(m_application.get()));
}

int GtkRuntime::on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                                gpointer data) {
  auto& self = *static_cast<GtkRuntime*>(data);
  try {
    gchar** raw = g_application_command_line_get_arguments(command_line, nullptr);
    std::vector<std::string> argv;
    for (gchar** arg = raw; arg && *arg; ++arg)
      argv.emplace_back(*arg);
    g_strfreev(raw);
    const char* cwd = g_application_command_line_get_cwd(command_line);
    if (g_application_command_line_get_is_remote(command_line) || self.m_started) {
      self.handle_second_launch(std::move(argv), cwd ? cwd : "");
      return 0;
    }
    self.m_started = true;
    use_application_id_as_window_class(self.spec().config.identifier);
    if (auto started = self.start(argv); !started) {
      zorvi::log::line(started.error());
      self.m_exit_code = 1;
      g_application_quit(application);
      return 1;
    }
    // Without configured windows the loop still runs until the application exits itself.
    if (self.spec().config.windows.empty())
      g_application_hold(application);
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] start-up failed: ", error.what());
    self.m_exit_code = 1;
    g_application_quit(application);
    return 1;
  }
  return 0;
}

int GtkRuntime::run(int argc, char** argv) {
  m_ui_thread = std::this_thread::get_id();
  // Before GTK starts: it reads GSK_RENDERER once. The task threads only wait at this point, so
  // nothing reads the environment while it changes.
  const auto renderer = apply_renderer_choice();
  m_web_acceleration = renderer.web_acceleration;
  m_renderer_set_here = renderer.set_gsk_renderer.has_value();
  bool single_instance = false;
  for (const auto& service : spec().services) {
    if (service.kind == ServiceKind::SingleInstance)
      single_instance = true;
  }
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  m_application =
      GRef<GtkApplication>::adopt(gtk_application_new(spec().config.identifier.c_str(), flags));
  g_signal_connect(m_application.get(), "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(m_application.get()), argc, argv);

  for (auto& window : all_windows()) {
    if (auto* gtk_window =
            GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(static_cast<WebWindow&>(*window).view())))) {
      gtk_window_destroy(gtk_window);
    }
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_queue_mutex);
    m_shut_down = true;
    dropped.swap(m_queue);
  }
  dropped.clear();  // breaks the promises of callers waiting on the UI thread
  stop_tasks();
  m_session.reset();
  m_application.reset();

  if (m_restart) {
    // The new process chooses its renderer afresh, as a first launch would.
    if (m_renderer_set_here)
      g_unsetenv("GSK_RENDERER");
    if (auto command = restart_command(std::vector<std::string>(argv, argv + argc))) {
      std::vector<char*> args;
      for (auto& argument : *command)
        args.push_back(argument.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      zorvi::log::line("[casement] restart failed: ", g_strerror(errno));
      return 1;
    }
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    zorvi::log::line("[casement] restart failed: ", g_strerror(errno));
    return 1;
  }
  return m_exit_code.value_or(status);
}

// ---- platform entry ----

}  // namespace casement::gtk

namespace casement::platform {

std::expected<std::unique_ptr<AppRunner>, std::string> create_application(AppSpec spec) {
  return std::make_unique<gtk::GtkRuntime>(std::move(spec));
}

}  // namespace casement::platform

namespace casement {

// Defined by the backend, so that the core library needs no platform symbol.
std::expected<std::unique_ptr<AppRunner>, std::string> Builder::build(AppConfig config) && {
  auto spec = std::move(*this).into_spec(std::move(config));
  if (!spec)
    return std::unexpected(spec.error());
  return platform::create_application(std::move(*spec));
}

}  // namespace casement
