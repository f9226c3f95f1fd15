#pragma once

// Spell checking in the pages' text fields. Private to the backend.

#include <string>
#include <vector>

namespace casement::gtk {

// The spell-checking languages of the user's locale, most preferred first: GLib's language
// names without encodings or modifiers ("en_US", "en"), never "C" or "POSIX".
std::vector<std::string> locale_spelling_languages();

// Turns WebKit's spell checking on for those languages. WebKit asks Enchant for each one's
// dictionary (hunspell and the others Enchant knows) and leaves out those the system lacks;
// its context menu then offers suggestions for a misspelt word. UI thread, before the first
// page loads.
void enable_spell_checking();

}  // namespace casement::gtk
