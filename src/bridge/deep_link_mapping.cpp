/*
 * Turns a link into a URL under the app origin: the link is split into segments, which are then
 * appended one by one to a copy of the origin whose path was cleared, before query and fragment
 * are set.
 */
#include "bridge/deep_link_mapping.hpp"

#include "bridge/auth_params.hpp"

namespace zorvi {

std::vector<std::string> deep_link_segments(const url::Url& link) {
  std::vector<std::string> segments;
  if (auto host = link.serialized_host(); host && !host->empty())
    segments.push_back(*host);
  if (link.has_opaque_path())
    return segments;
  const std::string path = link.pathname();
  std::size_t start = 0;
  // With "/a//b/" the empty pieces are skipped, leaving "a" and "b"; after the last slash start
  // equals the size, and that final round adds nothing and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start)
      segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos)
      break;
    start = slash + 1;
  }
  return segments;
}

url::Url map_deep_link_to_remote_internal(const url::Url& link, bool sanitize,
                                          const url::Url& app_origin) {
  url::Url target = app_origin;
  target.clear_path();
  for (const auto& segment : deep_link_segments(link))
    target.append_path_segment(segment);
  if (sanitize) {
    target.set_query(sanitize_form_encoded_component(link.query()));
    target.set_fragment(sanitize_form_encoded_component(link.fragment()));
  } else {
    target.set_query(link.query());
    target.set_fragment(link.fragment());
  }
  return target;
}

}  // namespace zorvi
