#pragma once

// Path texts as pages handle them: POSIX paths, taken apart and put together lexically. The
// file system is never asked, so a path that does not exist is handled like any other.

#include <string>
#include <string_view>
#include <vector>

namespace casement::path_ops {

// "." and empty components dropped, ".." taking the previous component away (never above the
// root of an absolute path), no trailing slash except for the root itself; "." for nothing.
std::string normalize(std::string_view path);
// The non-empty parts joined with "/" and normalised; "." when every part is empty.
std::string join(const std::vector<std::string>& parts);
// The last component, trailing slashes ignored; without `suffix` when it ends with it and is
// more than it. Empty for the root.
std::string basename(std::string_view path, std::string_view suffix = {});
// Everything before the last component: "/" for a component right under the root, "." for a
// relative path with one component.
std::string dirname(std::string_view path);
// The last component's extension from its last dot (".gz" for "a.tar.gz"); empty when it has
// none or only a leading dot (".profile").
std::string extname(std::string_view path);

}  // namespace casement::path_ops
