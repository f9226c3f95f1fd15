// Loaded into WebKit's web processes. It hands response bodies that the UI process sends as
// file descriptors to the page's channel script as typed arrays: one message per large piece
// instead of WebKit's 8 KiB URI-scheme reads.
//
// The sink is offered only where the channel script runs first and the runtime serves the page:
// the top frame of a view the UI process names, on the app origin (both from the module's
// initialisation data). The channel script takes `__casementBodySink` before any page script
// runs and registers its receiver with the window's invoke key. A message is delivered only to
// a receiver registered with the key the message carries, so a document that replaced the one
// a body was meant for never sees it.

#include <unistd.h>
#include <webkit/webkit-web-process-extension.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

constexpr const char* sink_global = "__casementBodySink";
constexpr const char* message_name = "casement-body";
constexpr const char* page_data = "casement-body-sink";

// What the UI process said at start-up: the app origin and the views offered the sink.
std::string app_origin;
std::set<guint64> offered_pages;

// The serialised origin of a URL, as the UI process writes the app origin; empty for URLs
// without a host.
std::string origin_of(const char* url) {
  if (!url)
    return {};
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    origin = std::string(scheme) + "://" + host;
    const int port = g_uri_get_port(uri);
    const bool default_port = (port == 443 && g_strcmp0(scheme, "https") == 0) ||
                              (port == 80 && g_strcmp0(scheme, "http") == 0);
    if (port > 0 && !default_port)
      origin += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return origin;
}

bool offers_sink(WebKitWebPage* page, WebKitFrame* frame) {
  return webkit_frame_is_main_frame(frame) && !app_origin.empty() &&
         offered_pages.contains(webkit_web_page_get_id(page)) &&
         origin_of(webkit_frame_get_uri(frame)) == app_origin;
}

// The receiver the main frame's channel script registered; it goes with the document.
struct Receiver {
  JSCValue* function = nullptr;
  std::string key;
  ~Receiver() {
    if (function)
      g_object_unref(function);
  }
};

void forget_receiver(gpointer data) {
  delete static_cast<Receiver*>(data);
}

// Called by the channel script: (receiver function, invoke key).
void register_receiver(GPtrArray* args, gpointer page) {
  if (args->len != 2)
    return;
  auto* function = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* key = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!jsc_value_is_function(function) || !jsc_value_is_string(key))
    return;
  // Once per document: a later call (a page script) cannot replace the channel's receiver.
  if (g_object_get_data(G_OBJECT(page), page_data))
    return;
  auto* receiver = new Receiver;
  receiver->function = JSC_VALUE(g_object_ref(function));
  char* text = jsc_value_to_string(key);
  receiver->key = text;
  g_free(text);
  g_object_set_data_full(G_OBJECT(page), page_data, receiver, forget_receiver);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame))
    return;
  g_object_set_data(G_OBJECT(page), page_data, nullptr);
  if (!offers_sink(page, frame))
    return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* sink = jsc_value_new_function_variadic(
      context, sink_global, G_CALLBACK(register_receiver), page, nullptr, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(
      global, sink_global,
      static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_CONFIGURABLE |
                                         JSC_VALUE_PROPERTY_WRITABLE),
      sink);
  g_object_unref(global);
  g_object_unref(sink);
  g_object_unref(context);
}

// The piece's bytes, read from the descriptor into a new Uint8Array; nullptr when it cannot be
// read whole.
JSCValue* read_piece(JSCContext* context, int fd, gsize length) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length);
  gsize size = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(array, &size));
  gsize done = 0;
  while (data && done < length) {
    ssize_t got = pread(fd, data + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    done += static_cast<gsize>(got);
  }
  if (done != length) {
    g_object_unref(array);
    return nullptr;
  }
  return array;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), message_name) != 0)
    return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssst)")))
    return FALSE;
  const char* key = nullptr;
  const char* url = nullptr;
  const char* state = nullptr;
  guint64 length = 0;
  g_variant_get(parameters, "(&s&s&st)", &key, &url, &state, &length);
  auto* receiver = static_cast<Receiver*>(g_object_get_data(G_OBJECT(page), page_data));
  // Handled either way: the UI process waits for no reply.
  webkit_user_message_send_reply(message, webkit_user_message_new(message_name, nullptr));
  if (!receiver || receiver->key != key)
    return TRUE;
  JSCContext* context = jsc_value_get_context(receiver->function);
  JSCValue* piece = nullptr;
  std::string kind = state;
  if (kind == "data") {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd >= 0) {
      piece = read_piece(context, fd, length);
      close(fd);
    }
    if (!piece)
      kind = "error";
  }
  if (!piece)
    piece = jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(receiver->function, G_TYPE_STRING, url, JSC_TYPE_VALUE,
                                             piece, G_TYPE_STRING, kind.c_str(), G_TYPE_NONE);
  if (result)
    g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(piece);
  return TRUE;
}

void on_page_created(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sat)"))) {
    const char* origin = nullptr;
    GVariantIter* pages = nullptr;
    g_variant_get(data, "(&sat)", &origin, &pages);
    app_origin = origin;
    guint64 page = 0;
    while (g_variant_iter_next(pages, "t", &page))
      offered_pages.insert(page);
    g_variant_iter_free(pages);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
