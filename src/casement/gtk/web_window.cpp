/*
 * Runs one GTK window around a WebKit view and connects its page to the runtime's command channel.
 * realize() builds the channel, the scripts that carry its key, the view and the window, in that
 * order, and then starts the first load. Public operations may come from other threads and go
 * through post() to the UI thread; WebKit's signals come back through static handlers that get the
 * window as a bare pointer. Page calls arrive as script messages or as channel-scheme requests,
 * and small reference-holding helpers keep each pending answer alive until it is sent or dropped.
 * Navigations are put to the configured handler when they start and again when the top frame's
 * answer arrives, with a tracker supplying the redirect chain. on_destroy() takes all this apart,
 * and its order matters.
 */
#include "casement/gtk/web_window.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "casement/core/page_scripts.hpp"
#include "casement/core/web_url.hpp"
#include "casement/gtk/activation_token.hpp"
#include "casement/gtk/body_input_stream.hpp"
#include "casement/gtk/presence.hpp"
#include "casement/gtk/ui_thread.hpp"
#include "foundation/log.hpp"
#include "foundation/url/url.hpp"

namespace casement::gtk {

namespace {

// A resubmitted form counts as a submitted one; any kind not listed here becomes Other, so a value
// that WebKit adds later still maps to something.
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

// The pending reply of one script message. WebKit and JavaScriptCore objects must be released
// on the UI thread, so a handle dropped elsewhere hands its references over to it.
class ReplyHandle {
 public:
  // Both objects are borrowed from the signal handler, so references are added here to let the
  // answer come after the handler has returned.
  ReplyHandle(BackendBase& app, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_app(app),
        m_reply(GRef<WebKitScriptMessageReply>::ref(reply)),
        m_context(GRef<JSCContext>::ref(context)) {}
  // The lambda's body is empty on purpose: its captures take the references out of this object and
  // drop them when the lambda is destroyed. The backend is held by plain reference and must
  // outlive the handle.
  ~ReplyHandle() {
    m_app.run_on_ui_now_or_post([reply = std::move(m_reply), context = std::move(m_context)] {});
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // UI thread.
  void send(const std::string& envelope) {
    // jsc_value_new_string() returns a reference the caller owns, so it is adopted; adding another
    // would leak the value.
    auto value = GRef<JSCValue>::adopt(jsc_value_new_string(m_context.get(), envelope.c_str()));
    webkit_script_message_reply_return_value(m_reply.get(), value.get());
  }

 private:
  BackendBase& m_app;
  GRef<WebKitScriptMessageReply> m_reply;
  GRef<JSCContext> m_context;
};

// The pending answer of one channel request; released on the UI thread like ReplyHandle.
class ChannelReply {
 public:
  ChannelReply(BackendBase& app, WebKitURISchemeRequest* request, std::string origin)
      : m_app(app),
        m_request(GRef<WebKitURISchemeRequest>::ref(request)),
        m_origin(std::move(origin)) {}
  ~ChannelReply() {
    // Empty once send() has answered, so only a reply dropped unanswered still has a reference to
    // hand over.
    if (m_request)
      m_app.run_on_ui_now_or_post([request = std::move(m_request)] {});
  }
  ChannelReply(const ChannelReply&) = delete;
  ChannelReply& operator=(const ChannelReply&) = delete;

  // UI thread. A whole body is handed to WebKit without a copy; one that still arrives is read
  // as it comes.
  void send(guint status, CommandChannel::SchemeBody body, std::string_view content_type) {
    // A length of -1 tells WebKit that the size is unknown, which holds for a body still arriving;
    // a whole body replaces it with its real size.
    gint64 length = -1;
    GRef<GInputStream> stream;
    if (auto* whole = std::get_if<std::string>(&body)) {
      length = static_cast<gint64>(whole->size());
      auto bytes = bytes_of(std::move(*whole));
      // The memory stream takes its own reference to the bytes, so the local one may go at the end
      // of this block.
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
    // Only the application's origin is named, so under CORS other origins' scripts cannot read the
    // answer; no-store below keeps it out of HTTP caches.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", m_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(m_request.get(), response.get());
    // Marks the request as answered and releases it here, on the UI thread. send() must not be
    // called a second time, as it would finish a null request.
    m_request.reset();
  }

 private:
  BackendBase& m_app;
  GRef<WebKitURISchemeRequest> m_request;
  std::string m_origin;
};

// The body of one channel request, read in pieces on whichever thread asks, one at a time.
// WebKit's stream is made by the first read, which the channel makes on the UI thread, and is
// released there too. Nothing asks WebKit for a body the channel refuses unread.
class RequestBody {
 public:
  RequestBody(BackendBase& app, WebKitURISchemeRequest* request)
      : m_app(app), m_request(GRef<WebKitURISchemeRequest>::ref(request)) {}
  ~RequestBody() {
    m_app.run_on_ui_now_or_post([request = std::move(m_request), stream = std::move(m_stream)] {});
  }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Returns up to `most` bytes, an empty string at the end or when there is no body, and nothing
  // when a read fails, dropping what that call had gathered. With `most` 8 and reads of 5, 2 and 0
  // bytes the piece is 7 bytes long. A `most` of 0 also gives an empty string, which looks like
  // the end.
  std::optional<std::string> read(std::size_t most) {
    if (!m_opened) {
      CASEMENT_ASSERT_UI(m_app);
      // Kept apart from m_stream because a null stream is a valid outcome, a request without a
      // body. Only this first read is tied to the UI thread.
      m_opened = true;
      m_stream =
          GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(m_request.get()));
    }
    if (!m_stream)
      return std::string();
    std::string piece(most, '\0');
    std::size_t used = 0;
    // A full piece where the stream has one, so that few pieces travel on.
    while (used < most) {
      // Declared inside the loop so that each read starts with a null error, as GLib requires, and
      // an error is freed on the way out.
      g_autoptr(GError) error = nullptr;
      gssize got =
          g_input_stream_read(m_stream.get(), piece.data() + used, most - used, nullptr, &error);
      if (got < 0)
        return std::nullopt;
      if (got == 0)
        break;
      used += static_cast<std::size_t>(got);
    }
    piece.resize(used);
    return piece;
  }

 private:
  BackendBase& m_app;
  GRef<WebKitURISchemeRequest> m_request;
  GRef<GInputStream> m_stream;
  bool m_opened = false;
};

}  // namespace

// Members are initialised in the order the class declares them, so m_config is filled before m_url
// copies from it; the parameter has been moved from by then. No GTK object exists until realize().
WebWindow::WebWindow(WindowHost& host, WindowConfig config)
    : m_host(host), m_app(host.app()), m_config(std::move(config)), m_url(m_config.url) {}

WebWindow::~WebWindow() = default;

// Returns a copy made under the lock, because the UI thread may replace the string while another
// thread asks.
std::string WebWindow::url() const {
  std::lock_guard lock(m_url_mutex);
  return m_url;
}

void WebWindow::set_url(std::string url) {
  std::lock_guard lock(m_url_mutex);
  m_url = std::move(url);
}

// The operation is a plain function pointer, so it cannot capture the window and reaches it only
// through the reference passed in. Success means that the work was queued: if the window closes
// before it runs, it is dropped without an error.
std::expected<void, Error> WebWindow::post(void (*operation)(WebWindow&, const std::string&),
                                           std::string argument) {
  if (m_closed.load())
    return std::unexpected(Error{ErrorKind::Closed, "window `" + m_config.label + "` is closed"});
  // Works only for a window owned by a shared_ptr; otherwise the weak reference is empty and the
  // operation is dropped.
  std::weak_ptr<WebWindow> weak = weak_from_this();
  m_app.run_on_ui([weak, operation, argument = std::move(argument)] {
    auto self = weak.lock();
    // Checked again on the UI thread, since the window may have closed meanwhile. m_view is also
    // null before realize(), so work that runs that early is dropped too.
    if (self && self->is_open() && self->m_view)
      operation(*self, argument);
  });
  return {};
}

std::expected<void, Error> WebWindow::eval(std::string script) {
  return post(
      [](WebWindow& self, const std::string& source) {
        // The -1 means that the source ends at its terminating zero. Without a callback, neither
        // the script's result nor an exception it throws is reported back.
        webkit_web_view_evaluate_javascript(self.m_view, source.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      },
      std::move(script));
}

std::expected<void, Error> WebWindow::navigate(std::string url) {
  return post(
      [](WebWindow& self, const std::string& target) {
        webkit_web_view_load_uri(self.m_view, target.c_str());
      },
      std::move(url));
}

std::expected<void, Error> WebWindow::show() {
  return post([](WebWindow& self,
                 const std::string&) { gtk_widget_set_visible(GTK_WIDGET(self.m_window), TRUE); },
              {});
}

std::expected<void, Error> WebWindow::set_focus() {
  return post(
      [](WebWindow& self, const std::string&) {
        // The token is taken when the operation runs on the UI thread, not when set_focus() is
        // called.
        present_window(self.m_window, self.m_app.take_activation_token());
      },
      {});
}

std::expected<void, Error> WebWindow::close() {
  return post(
      [](WebWindow& self, const std::string&) {
        // The application's own close is not a person's: it never keeps the window.
        self.m_closing = true;
        // GTK emits close-request inside this call, so m_closing has to be set before it for
        // on_close_request() to let the window go.
        gtk_window_close(self.m_window);
      },
      {});
}

// To be called once, on the UI thread. The channel comes first because its key goes into the
// scripts, the scripts come before the view that takes their manager, and the handlers are
// connected before the first load so that they see all of it.
void WebWindow::realize(GtkApplication* application, WebKitNetworkSession* session) {
  CASEMENT_ASSERT_UI(m_app);
  m_channel = CommandChannel::create(m_app, m_config.label);
  m_content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string handler(page::message_handler);
  // The null world name registers the handler in the page's main script world, where the page's
  // own scripts run.
  webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(),
                                                                         handler.c_str(), nullptr);
  // The part after the double colon is a signal detail: only messages posted to this handler name
  // arrive. The bare `this` is why on_destroy() disconnects from the manager.
  g_signal_connect(m_content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  // WebKit's own allow-list keeps the scripts (and the key inside) out of other origins'
  // documents altogether; the scripts check the origin again themselves.
  std::string pattern = user_script_pattern(m_app.spec().config.app_origin.origin());
  const char* allow[] = {pattern.c_str(), nullptr};
  for (const auto& source : m_app.document_start_scripts(m_channel->invoke_key(), m_config.label)) {
    // Document start puts these ahead of the page's own scripts. Injection into the top frame only
    // means that a subframe, even one of the same origin, gets neither the scripts nor the key.
    auto script = GRef<WebKitUserScript>::adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());
  }

  // Both properties can be set only at construction, hence g_object_new(). The new widget's
  // reference is floating until a container takes it further down.
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                        "user-content-manager", m_content.get(), nullptr));
  // Only where the page's channel script runs and the runtime serves it.
  if (m_app.access_rules_cover(m_config.label))
    m_host.offer_body_sink(webkit_web_view_get_page_id(m_view));
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  // A stopped web process took its document along: the handles it held go now, not at the
  // next load.
  g_signal_connect(
      m_view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto& self = *static_cast<WebWindow*>(data);
        if (self.m_channel)
          self.m_channel->page_committed();
      }),
      this);
  g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  DesktopPresence::attach(m_view, m_app, m_config.label);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_enable_developer_extras(settings, m_app.spec().config.developer_tools);
  // Acceleration is only ever switched off here; otherwise WebKit's default policy stays.
  if (!m_host.web_acceleration()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  m_window = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(m_window, m_config.title.c_str());
#if !GTK_CHECK_VERSION(4, 14, 0)
  // WebKit hands a page's accessible tree to GTK's through an interface GTK has from 4.14 on;
  // built against an older GTK the view is an empty node, named at least after its window.
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 m_config.title.c_str(), -1);
#endif
  gtk_window_set_default_size(m_window, m_config.inner_size.width, m_config.inner_size.height);
  gtk_window_set_resizable(m_window, m_config.resizable);
  if (m_config.min_size) {
    // A widget's size request is its minimum size, which is how GTK 4 keeps a window from being
    // made smaller.
    gtk_widget_set_size_request(GTK_WIDGET(m_window), m_config.min_size->width,
                                m_config.min_size->height);
  }
  if (m_config.desktop_client) {
    auto dir = m_app.app_local_data_dir();
    // These callbacks hold bare pointers to the window and its host. on_destroy() resets m_client
    // while the window is still alive, so they must not be copied to anything that outlives the
    // client.
    ClientWindow::Owner owner{
        .quit = [host = &m_host] { host->quit(); },
        .retry_target = [this](const std::string& url) { return retry_target(url); },
        .load_again = [this](const std::string& url) { load_again(url); },
        .cannot_show = [this](const std::string& url) { cannot_show(url); },
    };
    m_client = std::make_unique<ClientWindow>(
        std::move(owner), m_window, m_view,
        dir ? window_state_path(*dir, m_config.label) : std::filesystem::path(), m_config.url,
        m_app.spec().config.client_texts);
    // A client window shows the client's own content widget in place of the bare view.
    gtk_window_set_child(m_window, m_client->content());
    m_client->restore_state(m_config.inner_size.width, m_config.inner_size.height);
    // The runtime may keep the program running with the window hidden (background mode).
    g_signal_connect(m_window, "close-request", G_CALLBACK(on_close_request), this);
  } else {
    gtk_window_set_child(m_window, GTK_WIDGET(m_view));
  }
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

  set_url(m_config.url);
  // An empty URL starts no load; the view stays blank until navigate() is called.
  if (!m_config.url.empty())
    webkit_web_view_load_uri(m_view, m_config.url.c_str());
  // A window not configured as shown stays hidden, though its page is already loading, until
  // show() or set_focus(). Without `focused` it is made visible but not presented.
  if (m_config.visibility == Visibility::Shown) {
    if (m_config.focused) {
      gtk_window_present(m_window);
    } else {
      gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE);
    }
  }
}

// Exceptions are caught here because they must not pass through GLib's C signal code; the other
// handlers that call application code do the same.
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
      // The order matters: the channel lets go of the old document and its body transfers stop
      // before the new URL is published, so the page-load handler finds the window already on the
      // new page.
      self.m_channel->page_committed();
      self.stop_pushes();
      self.set_url(url);
      self.m_app.page_load(self, url, LoadEvent::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // WebKit also reports a load as finished when it ended in an error, so this is no proof of
      // success.
      self.m_app.page_load(self, url, LoadEvent::Finished);
    }
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] load handler failed: ", error.what());
  }
}

// The URI also changes without a new document, as with history.pushState() or a fragment, and
// before a commit when the application starts a load. url() follows these changes too.
void WebWindow::on_uri_changed(GObject* view, GParamSpec*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  self.set_url(uri ? uri : "");
}

bool WebWindow::is_deep_link(const char* uri) const {
  return uri && m_app.deep_link_schemes().matches(uri);
}

void WebWindow::tell_deep_link(const char* uri, NavigationFrame frame) {
  if (!m_config.on_navigation)
    return;
  // Caught here rather than in the caller: an exception that escaped would skip the caller's
  // ignore, and the deep link's answer would not be cancelled.
  try {
    const std::string url = uri ? uri : "";
    (void)m_config.on_navigation(
        Navigation{.url = url, .chain_start = url, .frame = frame, .deep_link = true});
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] navigation handler failed: ", error.what());
  }
}

// TRUE says that the decision has been made here; FALSE leaves it to WebKit's default handling, as
// happens for decision types not handled below, such as new windows.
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
      // Tested before allows_top_answer(), so that the handler hears of a deep link as one and is
      // not asked about it again as an ordinary page.
      if (self.is_deep_link(uri)) {
        // The runtime's own empty answer to a deep link: WebKit names the frame only here.
        bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
        self.tell_deep_link(uri, top ? NavigationFrame::Top : NavigationFrame::Sub);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!self.allows_top_answer(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The client comes last and sees only answers that the navigation handler has let through.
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
  // A redirect continues a navigation already begun, so it starts no chain here; on_load_changed()
  // reports it to the tracker separately.
  if (!navigation.redirect) {
    navigation.chain_start = navigation.url;
    // A load the application asks for shows its URL at once; one a page starts does so only
    // once it commits. The client's retries show it at once too, but are the page's loads.
    const char* shown = webkit_web_view_get_uri(m_view);
    // Tells a client's retry from an application load, as both show their URL at once. If
    // m_load_again holds U, the first action for U clears it and is not by_application; a later
    // action for U while U is shown is. Actions for other URLs leave it set.
    const bool again = m_load_again && *m_load_again == navigation.url;
    if (again)
      m_load_again.reset();
    navigation.by_application = shown && navigation.url == shown && !again;
    // The tracker is told before the handler is asked, so an action that is then refused has been
    // recorded as well.
    m_top_navigation.action_started(navigation);
  }
  return !m_config.on_navigation || m_config.on_navigation(navigation);
}

// The top frame's answer is in: the navigation handler is asked again, now that the frame and
// the whole redirect chain are known.
bool WebWindow::allows_top_answer(WebKitResponsePolicyDecision* decision) {
  // Answers for subframes and subresources pass without a question, as does everything when no
  // handler is configured.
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

// Each call asks the navigation handler anew, so it is not a mere lookup. If A redirected to B and
// B failed, the result is A, so that the redirect runs again; without a known start it is `url`
// itself.
std::optional<std::string> WebWindow::retry_target(const std::string& url) {
  const Navigation navigation = m_top_navigation.answer(url);
  if (m_config.on_navigation && !m_config.on_navigation(navigation))
    return std::nullopt;
  return navigation.chain_start.empty() ? url : navigation.chain_start;
}

void WebWindow::load_again(const std::string& url) {
  // Set before the load begins, so that allows_action() finds it when the matching navigation
  // action arrives.
  m_load_again = url;
  webkit_web_view_load_uri(m_view, url.c_str());
}

void WebWindow::cannot_show(const std::string& url) {
  // A refused one the navigation handler has dealt with as it deals with those.
  if (retry_target(url)) {
    Opener* opener = m_app.opener();
    if (opener && opener->open_url(url))
      return;
  }
  // Reached when the handler refused, when there is no opener, or when the opener did not take the
  // URL. The log line names only the scheme, escaped, and not the rest of the URL.
  auto parsed = zorvi::url::Url::parse(url);
  zorvi::log::line("[casement] window `", m_config.label, "` cannot show a ",
                   parsed ? zorvi::log::escaped(parsed->scheme()) : std::string("malformed"),
                   ": URL; the page stays");
}

void WebWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest* request, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  try {
    // The signal fires for each resource a page loads; the tracker wants only the view's main one.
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
    // A page that calls is working: its window watches it for a while.
    if (self.m_client)
      self.m_client->page_working();
    // Shared because the reply callback below may be copied and kept; the last copy to go releases
    // the reply.
    auto handle = std::make_shared<ReplyHandle>(self.m_app, reply, jsc_value_get_context(value));
    std::string text;
    // A message that is not a string goes on as empty text, so the channel still gets it together
    // with a way to answer.
    if (jsc_value_is_string(value)) {
      g_autofree char* raw = jsc_value_to_string(value);
      if (raw)
        text = raw;
    }
    // The page's URL is read from the view rather than from the message, so a script cannot choose
    // the one it is judged by.
    self.m_channel->receive_message(std::move(text), self.page_url(),
                                    [handle](std::string envelope) { handle->send(envelope); });
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] invocation failed: ", error.what());
  }
  // Tells WebKit that the reply is taken care of here, even though it may be sent after this
  // handler returns.
  return TRUE;
}

std::string WebWindow::page_url() const {
  const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
  return uri ? uri : "";
}

// The end of the URI selects the kind of request. Read reports and cancellations are answered at
// once with an empty 204 and do not reach the channel; all else goes to it, with "?push" only
// changing how the answer is delivered.
void WebWindow::channel_request(WebKitURISchemeRequest* request) {
  CASEMENT_ASSERT_UI(m_app);
  auto reply =
      std::make_shared<ChannelReply>(m_app, request, m_app.spec().config.app_origin.origin());
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // "?push" asks for a kept body to be handed over by the web-process module (BodyPush)
  // instead of in this answer, which is then empty.
  constexpr std::string_view push_suffix = "?push";
  bool push = uri.ends_with(push_suffix);
  if (push)
    uri.resize(uri.size() - push_suffix.size());
  // "?read=N": the page has read N bytes of a body being handed over; more may come.
  if (auto at = uri.rfind("?read="); at != std::string::npos) {
    std::uint64_t read = 0;
    // The 6 is the length of "?read=". In "x?read=4096" the match is at 1, the digits start at 7,
    // and `read` becomes 4096.
    const char* digits = uri.data() + at + 6;
    auto [end, error] = std::from_chars(digits, uri.data() + uri.size(), read);
    // The whole tail must be one number that fits 64 bits. An empty tail, "12a" or an overflow
    // acknowledges nothing, yet the page still gets its 204.
    const bool number = error == std::errc() && end == uri.data() + uri.size();
    uri.resize(at);
    if (number) {
      for (auto& pushing : m_pushes) {
        if (pushing->url() == uri && !pushing->ended())
          pushing->acknowledge(read);
      }
    }
    reply->send(204, std::string(), "text/plain");
    return;
  }
  // "?cancel": the page no longer wants a body being handed over; its transfer stops.
  constexpr std::string_view cancel_suffix = "?cancel";
  if (uri.ends_with(cancel_suffix)) {
    uri.resize(uri.size() - cancel_suffix.size());
    // A stopped transfer stays in the list for now; ended ones are swept out when the next push
    // starts.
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
  // The window is held weakly because the answer may come after it has gone. The captured `uri`
  // has lost its suffix, so later "?read" and "?cancel" requests, stripped the same way, match
  // this transfer.
  auto push_answer = [reply, weak = weak_from_this(), uri](int status,
                                                           CommandChannel::SchemeBody body,
                                                           std::string_view content_type) {
    auto self = weak.lock();
    // Only a successful body is pushed. An error, or an answer for a window that has closed, goes
    // back as a normal response so that the page sees its status and text.
    if (status != 200 || !self || !self->m_view) {
      reply->send(status, std::move(body), content_type);
      return;
    }
    auto stream = std::holds_alternative<std::string>(body)
                      ? BodyStream::whole(std::get<std::string>(std::move(body)))
                      : std::get<std::shared_ptr<BodyStream>>(std::move(body));
    std::erase_if(self->m_pushes, [](const auto& push) { return push->ended(); });
    self->m_pushes.push_back(BodyPush::start(
        self->m_app, self->m_view, self->m_channel->invoke_key(), uri, std::move(stream)));
    // The request itself ends here with an empty answer, while the body travels separately through
    // the transfer just started.
    reply->send(204, std::string(), "text/plain");
  };
  // The reader lambda shares ownership of the request body, so the body lives as long as any copy
  // of the lambda. The page's URL is taken now, before a later navigation can change it.
  m_channel->receive_request(
      method ? method : "GET", uri,
      [body = std::make_shared<RequestBody>(m_app, request)](std::size_t most) {
        return body->read(most);
      },
      page_url(),
      push ? CommandChannel::SchemeReply(push_answer) : CommandChannel::SchemeReply(answer));
}

// Each transfer is stopped explicitly because it has shared ownership: dropping the window's
// pointer alone might leave it running for another holder.
void WebWindow::stop_pushes() {
  for (auto& push : m_pushes)
    push->stop();
  m_pushes.clear();
}

// TRUE keeps the window open. The host is asked only when the window did not start the close
// itself through close().
gboolean WebWindow::on_close_request(GtkWindow*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (self.m_closing)
    return FALSE;
  try {
    return self.m_host.close_requested(self) ? TRUE : FALSE;
  } catch (const std::exception& error) {
    zorvi::log::line("[casement] close handler failed: ", error.what());
  }
  return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // forget_window() may drop the host's reference, which could be the last one; this keeps the
  // window alive until the close handler has run.
  auto keep = self.shared_from_this();
  // Set first, so that calls from other threads are refused from here on and operations already
  // queued are dropped when they run.
  self.m_closed = true;
  // Another holder could keep the manager alive after this window, and its handlers would then be
  // left with a dangling pointer.
  if (self.m_content)
    g_signal_handlers_disconnect_by_data(self.m_content.get(), &self);
  if (self.m_client) {
    try {
      // Saved while the window and view pointers are still set, and before the client that knows
      // the state is destroyed.
      self.m_client->save_state();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] saving the window state failed: ", error.what());
    }
    self.m_client.reset();
  }
  // The view is already being disposed with its window; its handlers go with it.
  self.m_view = nullptr;
  // With both pointers null, page_url() returns an empty string and a late push answer takes the
  // ordinary route.
  self.m_window = nullptr;
  self.m_content.reset();
  self.stop_pushes();
  if (self.m_channel)
    self.m_channel->close();
  // The host forgets the window before the application's handler runs, so that handler finds it
  // already gone from the host.
  self.m_host.forget_window(self);
  if (self.m_config.on_closed) {
    try {
      self.m_config.on_closed();
    } catch (const std::exception& error) {
      zorvi::log::line("[casement] close handler failed: ", error.what());
    }
  }
}

}  // namespace casement::gtk
