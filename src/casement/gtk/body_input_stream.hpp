#pragma once

// A GInputStream over a BodyStream, for WebKit to read a response body that still arrives.

#include <gio/gio.h>

#include <memory>

#include "casement/core/body_stream.hpp"

namespace casement::gtk {

// A new stream (full reference). Closing it, or dropping it unread, abandons the body.
GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body);

}  // namespace casement::gtk
