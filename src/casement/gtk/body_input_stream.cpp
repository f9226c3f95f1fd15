#include "casement/gtk/body_input_stream.hpp"

#include <chrono>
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
G_DEFINE_TYPE(BodyInputStream, body_input_stream, G_TYPE_INPUT_STREAM)

// Blocking reads: GInputStream runs them on its worker threads for WebKit's asynchronous
// reads, so the UI thread never waits for the network. The wait is cut into short slices to
// notice a cancelled read.
gssize body_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                 GError** error) {
  auto& body = **reinterpret_cast<BodyInputStream*>(stream)->body;
  for (;;) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
      return -1;
    auto read = body.read(static_cast<char*>(buffer), count, std::chrono::milliseconds(100));
    if (!read) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error().c_str());
      return -1;
    }
    if (*read)
      return static_cast<gssize>(**read);
  }
}

gboolean body_close(GInputStream* stream, GCancellable*, GError**) {
  (**reinterpret_cast<BodyInputStream*>(stream)->body).abandon();
  return TRUE;
}

void body_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyInputStream*>(object);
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
