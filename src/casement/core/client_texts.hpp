#pragma once

// The application's own words on the pages a desktop client window shows in place of the app.
// Plain text: the pages escape it.

#include <string>

namespace casement {

struct ClientTexts {
  // The application's name as people see it.
  std::string app_name;
  // The error page's title and heading.
  std::string unreachable;
  // The sentences before the host that could not be reached, in plain and in secure connections.
  std::string could_not_connect;
  std::string could_not_connect_securely;
  // What happens next: after a refused certificate, after a server error, after anything else.
  std::string waits_for_valid_certificate;
  std::string retries_in_a_moment;
  std::string retries_when_back;
  // The crash page's title and heading, and what it says below.
  std::string crashed;
  std::string crash_detail;
  // The prompt over a page whose process stopped answering: its title, what it says below, and
  // its two buttons (the first waits, the second ends the process and loads the page again).
  std::string not_responding;
  std::string not_responding_detail;
  std::string wait;
  std::string reload;
  // The title of the message about a download that could not be saved (the message names the
  // file and the reason), and the reason when the disk is full.
  std::string download_failed;
  std::string disk_full;

  // Plain texts that call the application `app_name`; what a client window shows when the
  // application gives no texts of its own.
  static ClientTexts named(const std::string& app_name);
};

}  // namespace casement
