/*
 * Registers two GET routes over one optional folder: packages by name, and the manifest for paths
 * outside packages/. Each request reads its file again, so a replaced file is served without a
 * restart. A missing folder is answered like a missing file.
 */
#include "update_routes.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace zorvi::devserver {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void add_update_routes(OriginServer& server, std::optional<std::filesystem::path> folder) {
  // Package names are one plain file name, so a request never leaves the folder.
  server.http().Get(
      R"(/updates/packages/([A-Za-z0-9._-]+))",
      server.counted([folder](const httplib::Request& request, httplib::Response& response) {
        std::string name = request.matches[1].str();
        std::optional<std::string> bytes;
        // The pattern admits dots, so names made only of them, such as "..", are refused here:
        // they mean directories.
        if (folder && name.find_first_not_of('.') != std::string::npos)
          bytes = read_file(*folder / name);
        if (!bytes) {
          response.status = 404;
          return;
        }
        if (request.get_param_value("chunked") != "1") {
          response.set_content(*bytes, "application/octet-stream");
          return;
        }
        // Without a Content-Length, in pieces of 16 KiB.
        auto shared = std::make_shared<std::string>(std::move(*bytes));
        // The provider runs after the handler has returned, so it shares ownership of the bytes. A
        // package of 40000 bytes goes out as 16384, 16384 and 7232; the fourth call finds the
        // offset at 40000 and ends the body.
        response.set_chunked_content_provider(
            "application/octet-stream",
            [shared, offset = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
              if (offset >= shared->size()) {
                sink.done();
                return true;
              }
              std::size_t n = std::min<std::size_t>(16 * 1024, shared->size() - offset);
              bool written = sink.write(shared->data() + offset, n);
              offset += n;
              return written;
            });
      }));
  // The lookahead keeps a package path that the first route does not match, such as packages/a/b,
  // from being answered with the manifest.
  server.http().Get(R"(/updates/(?!packages/)(.*))",
                    server.counted([folder](const httplib::Request&, httplib::Response& response) {
                      auto manifest = folder ? read_file(*folder / "manifest.json") : std::nullopt;
                      if (!manifest) {
                        response.status = 204;
                        return;
                      }
                      response.set_content(*manifest, "application/json");
                    }));
}

}  // namespace zorvi::devserver
