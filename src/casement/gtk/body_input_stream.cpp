#include "casement/gtk/body_input_stream.hpp"

#include <chrono>
#include <memory>
#include <new>
#include <string>

namespace casement::gtk {
namespace {

struct BodyInputStream {
  GInputStream parent;
  std::shared_ptr<BodyStream>* body;
};

struct BodyInputStreamClass {
  GInputStreamClass parent_class;
};

GType body_input_stream_get_type();
void body_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(BodyInputStream, body_input_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, body_pollable_init))

BodyStream& body_of(gpointer stream) {
  return **reinterpret_cast<BodyInputStream*>(stream)->body;
}

// Blocking reads, for callers that read synchronously. WebKit reads asynchronously, and
// GInputStream then takes the pollable road below instead of its worker threads. The wait is
// cut into short slices to notice a cancelled read.
gssize body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                 GError** error) {
  auto& body = body_of(stream);
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
      return -1;
    auto read = body.read(static_cast<char*>(buffer), count, std::chrono::milliseconds(100));
    if (!read) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error().message.c_str());
      return -1;
    }
    if (*read)
      return static_cast<gssize>(**read);
  }
}

// The pollable road: a read that would wait returns at once, and the stream's source fires in
// the reader's own event loop when the producer has pushed more. WebKit reads a body 8 KiB at
// a time, so this saves two thread hops per piece against the worker-thread road.
gboolean body_can_poll(GPollableInputStream*) {
  return TRUE;
}

gboolean body_is_readable(GPollableInputStream* stream) {
  return body_of(stream).readable();
}

gssize body_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                             GError** error) {
  auto read = body_of(stream).read(static_cast<char*>(buffer), count, std::chrono::milliseconds(0));
  if (!read) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error().message.c_str());
    return -1;
  }
  if (!*read) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "no body bytes yet");
    return -1;
  }
  return static_cast<gssize>(**read);
}

// A source that is ready once its ready time is set to now; the producer sets it from its own
// thread (GLib allows that: it takes the context's lock and wakes the loop).
gboolean ready_dispatch(GSource* source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1);
  return G_SOURCE_CONTINUE;
}

// GIO gives the source a dummy callback, which GLib allows only on sources that name one.
gboolean ready_closure_callback(gpointer) {
  return G_SOURCE_CONTINUE;
}

GSourceFuncs ready_funcs = {nullptr, nullptr, ready_dispatch, nullptr, ready_closure_callback,
                            nullptr};

GSource* body_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* ready = g_source_new(&ready_funcs, sizeof(GSource));
  g_source_set_ready_time(ready, -1);
  auto& body = body_of(stream);
  // The waker holds its own reference, dropped when a later source replaces it.
  std::shared_ptr<GSource> held(g_source_ref(ready), g_source_unref);
  body.on_readable([held] { g_source_set_ready_time(held.get(), 0); });
  // Registered first, checked second: a piece pushed in between still wakes the source.
  if (body.readable())
    g_source_set_ready_time(ready, 0);
  GSource* pollable = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return pollable;
}

void body_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = body_can_poll;
  iface->is_readable = body_is_readable;
  iface->create_source = body_create_source;
  iface->read_nonblocking = body_read_nonblocking;
}

gboolean body_close(GInputStream* stream, GCancellable*, GError**) {
  body_of(stream).on_readable({});
  body_of(stream).abandon();
  return TRUE;
}

void body_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyInputStream*>(object);
  (**self->body).on_readable({});
  (**self->body).abandon();
  delete self->body;
  G_OBJECT_CLASS(body_input_stream_parent_class)->finalize(object);
}

void body_input_stream_class_init(BodyInputStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = body_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = body_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = body_close;
}

void body_input_stream_init(BodyInputStream* self) {
  self->body = nullptr;
}

}  // namespace

GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body) {
  auto* stream = static_cast<BodyInputStream*>(g_object_new(body_input_stream_get_type(), nullptr));
  stream->body = new std::shared_ptr<BodyStream>(std::move(body));
  return G_INPUT_STREAM(stream);
}

}  // namespace casement::gtk
