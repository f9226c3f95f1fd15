#pragma once

#include "origin_server.hpp"

namespace zorvi::devserver {

// Answers a client must survive (endless or trickling bodies, huge or many header fields, odd
// statuses), what the server saw of them, and the memory of the client's processes.
void add_hostile_routes(OriginServer& server, StopSignal& stop);

}  // namespace zorvi::devserver
