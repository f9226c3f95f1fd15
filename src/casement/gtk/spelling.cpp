/*
 * Derives spelling languages from the user's locale, hands them to WebKit's default context and
 * logs which of them WebKit accepted.
 */
#include "casement/gtk/spelling.hpp"

#include <webkit/webkit.h>

#include <algorithm>
#include <string_view>

#include "foundation/log.hpp"

namespace casement::gtk {

std::vector<std::string> locale_spelling_languages() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); name && *name; ++name) {
    const std::string_view language(*name);
    // For a locale of en_GB.UTF-8, GLib lists en_GB.UTF-8, en_GB, en.UTF-8, en and C; en_GB and en
    // are left.
    if (language == "C" || language == "POSIX" || language.find_first_of(".@") != language.npos)
      continue;
    if (std::find(languages.begin(), languages.end(), language) == languages.end())
      languages.emplace_back(language);
  }
  return languages;
}

void enable_spell_checking() {
  const auto languages = locale_spelling_languages();
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  // These pointers borrow the strings in `languages`, which must stay unchanged until the call
  // below has returned.
  std::vector<const char*> names;
  for (const auto& language : languages)
    names.push_back(language.c_str());
  // WebKit takes no length and reads up to this null.
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  // What WebKit kept: the languages with a dictionary on this system.
  std::string kept;
  for (const char* const* language = webkit_web_context_get_spell_checking_languages(context);
       language && *language; ++language) {
    kept += (kept.empty() ? "" : ", ") + std::string(*language);
  }
  zorvi::log::line("[casement] spell checking: ",
                   kept.empty() ? "no dictionary for the locale" : zorvi::log::escaped(kept));
}

}  // namespace casement::gtk
