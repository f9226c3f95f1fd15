#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "origin_server.hpp"

namespace zorvi::devserver {

struct DemoApiOptions {
  std::string email = "demo@zorvi.example";
  std::string password;  // empty: a random one, printed at start
  // Tests: every app sign-in issues this token and expiry, so that the test can search the
  // logs for them. The refresh token then contains the canary too.
  std::optional<std::string> canary_token;
  std::optional<std::string> canary_expiry;
  std::chrono::seconds token_lifetime = std::chrono::hours(1);
};

// The demo app's API, in memory: users with passwords, bearer tokens with expiries, cookie
// sessions for the web's own sign-in, notes and their attachments.
class DemoApi {
 public:
  explicit DemoApi(DemoApiOptions options);

  void add_routes(OriginServer& server);
  const std::string& email() const { return m_options.email; }
  const std::string& password() const { return m_options.password; }

  // What the identity provider's consent grants: a bearer token for the app (the canary when
  // one is set) or a cookie session for the web.
  struct IssuedToken {
    std::string access_token;
    std::string expires_at;
  };
  IssuedToken issue_app_token_for_demo_user();
  // The Set-Cookie value of a new session for the demo user.
  std::string open_session_for_demo_user();

 private:
  struct User {
    int id;
    std::string email;
    std::string name;
    std::string password;
  };
  struct Attachment {
    int id;
    int note_id;
    int user_id;
    std::string filename;
    std::string content_type;
    std::shared_ptr<const std::string> bytes;
  };
  struct Note {
    int id;
    int user_id;
    std::string title;
    std::string body;
    std::string created_at;
    std::string updated_at;
    std::vector<int> attachment_ids;
  };
  struct Grant {
    int user_id;
    std::chrono::system_clock::time_point expires;  // max() for the canary token
  };

  std::optional<int> authenticated_user(const httplib::Request& request);
  // Both with m_mutex held.
  IssuedToken issue_app_token(int user_id, std::string* refresh_token);
  std::string open_session(int user_id);
  const User* user_by_credentials(const std::string& email, const std::string& password) const;

  void sign_in_app(const httplib::Request& request, httplib::Response& response);
  void sign_in_web(const httplib::Request& request, httplib::Response& response);
  void logout(const httplib::Request& request, httplib::Response& response);
  void me(const httplib::Request& request, httplib::Response& response);
  void list_notes(const httplib::Request& request, httplib::Response& response);
  void create_note(const httplib::Request& request, httplib::Response& response);
  void get_note(const httplib::Request& request, httplib::Response& response);
  void update_note(const httplib::Request& request, httplib::Response& response);
  void delete_note(const httplib::Request& request, httplib::Response& response);
  void upload_attachment(const httplib::Request& request, httplib::Response& response);
  void download_attachment(const httplib::Request& request, httplib::Response& response);
  void revoke_tokens(const httplib::Request& request, httplib::Response& response);

  DemoApiOptions m_options;
  std::mutex m_mutex;  // guards everything below
  std::vector<User> m_users;
  std::map<std::string, Grant> m_tokens;
  std::map<std::string, int> m_sessions;
  std::map<int, Note> m_notes;
  std::map<int, Attachment> m_attachments;
  int m_next_note_id = 1;
  int m_next_attachment_id = 1;
};

}  // namespace zorvi::devserver
