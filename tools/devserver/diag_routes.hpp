#pragma once

#include <nlohmann/json.hpp>

#include "origin_server.hpp"

namespace zorvi::devserver {

// The diagnostic endpoints under /__diag/ (echo, status, delay, redirects, bytes, text,
// cookies, multipart echo, in-flight counter).
void add_diag_routes(OriginServer& server, StopSignal& stop);

void send_json(httplib::Response& response, const nlohmann::json& value, int status = 200);

// Every method the server library routes ("ANY" in the route descriptions).
void add_any_method(OriginServer& server, const std::string& pattern,
                    httplib::Server::Handler handler);

}  // namespace zorvi::devserver
