/*
 * Works on path texts by splitting at slashes. join leaves all clean-up to normalize, and extname
 * builds on basename, so the rules for dots and trailing slashes stay in one place each.
 */
#include "casement/core/path_ops.hpp"

namespace casement::path_ops {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  // The size test keeps the last slash, so "///" ends as "/" and not as nothing.
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

}  // namespace

std::string normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      // A ".." with nothing left to remove is kept in a relative path and dropped in an absolute
      // one: "a/../../b" gives "../b", "/../a" gives "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      result += '/';
    result += kept[i];
  }
  return result.empty() ? "." : result;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty())
      continue;
    if (!joined.empty())
      joined += '/';
    // A later part with a leading slash does not start again from the root: "a" and "/b" make
    // "a//b", normalised to "a/b".
    joined += part;
  }
  return normalize(joined);
}

std::string basename(std::string_view path, std::string_view suffix) {
  path = without_trailing_slashes(path);
  if (path == "/")
    return "";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  if (!suffix.empty() && path.size() > suffix.size() && path.ends_with(suffix))
    path.remove_suffix(suffix.size());
  return std::string(path);
}

std::string dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return ".";
  // The cut can leave more slashes, as "a//b" gives "a/" and then "a". An empty rest means the
  // only slash was the root.
  path = without_trailing_slashes(path.substr(0, slash));
  return path.empty() ? "/" : std::string(path);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return "";
  return name.substr(dot);
}

}  // namespace casement::path_ops
