/*
 * Registers one GET route that answers with the bytes of a file from a configured folder, or with
 * a 404. The handler checks the name, reads the file anew for the request and picks the media type
 * from the extension, so an edited file shows up without a restart.
 */
#include "api_files.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace zorvi::devserver {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // A folder opens as a stream too, and reads as empty.
  std::error_code error;
  // The error_code overload makes a missing path return false here instead of throwing.
  if (!std::filesystem::is_regular_file(path, error))
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string media_type_for(const std::filesystem::path& file) {
  const auto extension = file.extension();
  if (extension == ".json")
    return "application/json";
  if (extension == ".yaml" || extension == ".yml")
    return "application/yaml";
  return "text/plain; charset=utf-8";
}

}  // namespace

void add_api_file_routes(OriginServer& server, std::optional<std::filesystem::path> folder) {
  // One plain file name (not only dots), so a request never leaves the folder.
  server.http().Get(
      R"(/__files/([A-Za-z0-9._-]+))",
      server.counted([folder](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1].str();
        std::optional<std::string> bytes;
        // The pattern also matches "." and "..", which hold nothing but dots and end as a 404;
        // "..a" passes as a plain name.
        if (folder && name.find_first_not_of('.') != std::string::npos)
          bytes = read_file(*folder / name);
        if (!bytes) {
          response.status = 404;
          response.set_content("not found", "text/plain");
          return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(std::move(*bytes), media_type_for(name));
      }));
}

}  // namespace zorvi::devserver
