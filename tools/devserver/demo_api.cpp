/*
 * Serves a small notes API whose users, tokens, sessions, notes and attachments live in maps and
 * are lost when the object goes. add_routes binds each URL to a member function. A handler that
 * needs a signed-in user first calls authenticated_user, which takes m_mutex and gives it back,
 * then checks its input, and then locks again to touch the maps. The mutex is not recursive, so
 * authenticated_user must not be called with it held. Sign-in works the other way round: it checks
 * the credentials under the lock and stores a bearer token or a cookie session, which later
 * requests present.
 */
#include "demo_api.hpp"

#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "diag_routes.hpp"
#include "http_util.hpp"

namespace zorvi::devserver {
namespace {

using json = nlohmann::json;

// These limits count bytes, not characters: a title of 100 two-byte UTF-8 characters just fits,
// and one of 101 is refused. The 422 messages below repeat the title and body numbers as text, so
// change both together.
constexpr size_t max_title = 200;
constexpr size_t max_body = 20000;
constexpr size_t max_notes_per_user = 1000;
constexpr size_t max_attachment = 20u * 1024 * 1024;
constexpr std::string_view session_cookie = "zorvi_session";

std::string random_text(size_t length, std::string_view alphabet) {
  std::random_device source;
  // Both ends of this distribution are inclusive, hence the minus one. An empty alphabet would
  // make the size wrap around, so callers must pass at least one character.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (size_t i = 0; i < length; ++i)
    text.push_back(alphabet[pick(source)]);
  return text;
}

// The prefix tells the kinds of secret apart (zat_ and zrt_ for the app's tokens, zws_ for web
// sessions). The 40 characters after it are letters and digits only, so the result fits in a
// header or cookie value without quoting.
std::string random_secret(std::string_view prefix) {
  return std::string(prefix) +
         random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r fills a local struct, whereas gmtime shares a static one between the server's
  // threads. The result has whole seconds and ends in Z, for example 2026-12-16T12:00:00Z, which
  // is 20 characters and fits the buffer with its terminator.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string now_text() {
  return rfc3339(std::chrono::system_clock::now());
}

void error(httplib::Response& response, int status, std::string_view message) {
  send_json(response, {{"error", message}}, status);
}

// The request body as a JSON object, or nothing (and a 400 answer).
std::optional<json> json_object_body(const httplib::Request& request, httplib::Response& response) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object either.
  // One test therefore covers broken JSON as well as valid arrays, numbers and strings.
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) {
    error(response, 400, "expected a JSON object");
    return std::nullopt;
  }
  return body;
}

// A missing member and one of another type look the same to the caller. Creating a note with a
// numeric title thus fails as if the title were empty, and updating with one leaves the title as
// it was.
std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::string cookie_value(const httplib::Request& request, std::string_view name) {
  std::string header = request.get_header_value("Cookie");
  size_t pos = 0;
  // For "a=1; zorvi_session=abc" the first pass sees "a=1", the second sees " zorvi_session=abc",
  // drops the space and returns "abc". The first match wins, and an absent cookie gives the same
  // empty string as an empty one.
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    std::string_view pair(header.data() + pos,
                          (end == std::string::npos ? header.size() : end) - pos);
    while (pair.starts_with(' '))
      pair.remove_prefix(1);
    // The name must be followed directly by the equals sign, otherwise a cookie called
    // zorvi_session2 would match as well.
    if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) {
      return std::string(pair.substr(name.size() + 1));
    }
    if (end == std::string::npos)
      break;
    pos = end + 1;
  }
  return "";
}

// A filename that is safe inside a quoted Content-Disposition parameter.
std::string safe_filename(std::string_view name) {
  // Quotes, backslashes and control characters could end or break the quoted parameter, so each
  // byte outside the plain set becomes an underscore: a"b.txt turns into a_b.txt. The cast to
  // unsigned char matters because isalnum is undefined for negative values.
  std::string safe;
  for (char c : name) {
    bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ' ';
    safe.push_back(plain ? c : '_');
  }
  return safe.empty() ? "attachment" : safe;
}

// Returns 0 for a number that does not parse or is out of range. Ids are handed out from 1, so a
// lookup with 0 finds nothing and the handler's ordinary 404 covers this case too. The upper bound
// keeps the narrowing to int lossless.
int matched_id(const httplib::Request& request) {
  long long id = 0;
  return parse_int(request.matches[1].str(), id) && id > 0 && id < (1 << 30) ? int(id) : 0;
}

}  // namespace

// The one user is added here and the list does not change afterwards. The demo-user functions rely
// on it being non-empty, and pointers into it stay valid.
DemoApi::DemoApi(DemoApiOptions options) : m_options(std::move(options)) {
  if (m_options.password.empty()) {
    // No built-in password: a new one each start, printed for the person or test using it.
    m_options.password = random_text(16, "abcdefghijkmnpqrstuvwxyz23456789");
  }
  m_users.push_back({1, m_options.email, "Demo User", m_options.password});
}

// Takes m_mutex itself, so call it before locking. It returns the id by value, because iterators
// into the maps must not be used once the lock is gone.
std::optional<int> DemoApi::authenticated_user(const httplib::Request& request) {
  std::string authorization = request.get_header_value("Authorization");
  std::lock_guard lock(m_mutex);
  // A bearer header decides alone: if its token is unknown or expired, the request is refused even
  // when it also carries a valid session cookie.
  if (authorization.starts_with("Bearer ")) {
    auto it = m_tokens.find(authorization.substr(7));
    if (it == m_tokens.end())
      return std::nullopt;
    // Expired tokens are removed only when somebody presents them; there is no sweep. A token
    // counts as expired from the very instant of its expiry.
    if (it->second.expires <= std::chrono::system_clock::now()) {
      m_tokens.erase(it);
      return std::nullopt;
    }
    return it->second.user_id;
  }
  if (std::string session = cookie_value(request, session_cookie); !session.empty()) {
    auto it = m_sessions.find(session);
    if (it != m_sessions.end())
      return it->second;
  }
  return std::nullopt;
}

// The pointer refers to an element of m_users. Both callers hold m_mutex while they look up and
// use it.
const DemoApi::User* DemoApi::user_by_credentials(const std::string& email,
                                                  const std::string& password) const {
  for (const auto& user : m_users) {
    if (user.email == email && user.password == password)
      return &user;
  }
  return nullptr;
}

static json user_json(int id, const std::string& email, const std::string& name) {
  return {{"id", id}, {"email", email}, {"name", name}};
}

void DemoApi::sign_in_app(const httplib::Request& request, httplib::Response& response) {
  auto body = json_object_body(request, response);
  if (!body)
    return;
  auto email = string_member(*body, "email");
  auto password = string_member(*body, "password");
  std::lock_guard lock(m_mutex);
  // A missing email or password gives the same 401 as a wrong one, so the answer does not tell
  // which part failed.
  const User* user = email && password ? user_by_credentials(*email, *password) : nullptr;
  if (!user)
    return error(response, 401, "invalid email or password");

  std::string refresh;
  IssuedToken issued = issue_app_token(user->id, &refresh);
  send_json(response, {{"data",
                        {{"accessToken", issued.access_token},
                         {"expiresAt", issued.expires_at},
                         {"refreshToken", refresh},
                         {"user", user_json(user->id, user->email, user->name)}}}});
}

// The refresh token is wanted only by the app sign-in; other callers pass null and none is made.
// The caller must hold m_mutex, since this writes to m_tokens.
DemoApi::IssuedToken DemoApi::issue_app_token(int user_id, std::string* refresh_token) {
  IssuedToken issued;
  Grant grant{user_id, std::chrono::system_clock::now() + m_options.token_lifetime};
  if (m_options.canary_token) {
    issued.access_token = *m_options.canary_token;
    // Without a stated expiry the canary reports the ordinary one. This text has to be made before
    // grant.expires is raised to max() below.
    issued.expires_at = m_options.canary_expiry.value_or(rfc3339(grant.expires));
    if (refresh_token)
      *refresh_token = issued.access_token + ".refresh";
    // The canary's stated expiry is the test's business; the server honours it until revoked.
    grant.expires = std::chrono::system_clock::time_point::max();
  } else {
    issued.access_token = random_secret("zat_");
    issued.expires_at = rfc3339(grant.expires);
    if (refresh_token)
      *refresh_token = random_secret("zrt_");
  }
  // Assignment rather than insertion, because the canary is the same string at each sign-in: a
  // repeat replaces its entry, and a sign-in after a revocation brings it back.
  m_tokens[issued.access_token] = grant;
  return issued;
}

// Stores the session and returns the whole Set-Cookie value, not just the secret. SameSite=None
// lets browsers send the cookie on cross-site requests, and they accept that only together with
// Secure. The caller must hold m_mutex.
std::string DemoApi::open_session(int user_id) {
  std::string session = random_secret("zws_");
  m_sessions[session] = user_id;
  return std::string(session_cookie) + "=" + session + "; Path=/; Secure; HttpOnly; SameSite=None";
}

DemoApi::IssuedToken DemoApi::issue_app_token_for_demo_user() {
  std::lock_guard lock(m_mutex);
  return issue_app_token(m_users.front().id, nullptr);
}

std::string DemoApi::open_session_for_demo_user() {
  std::lock_guard lock(m_mutex);
  return open_session(m_users.front().id);
}

void DemoApi::sign_in_web(const httplib::Request& request, httplib::Response& response) {
  auto body = json_object_body(request, response);
  if (!body)
    return;
  auto email = string_member(*body, "email");
  auto password = string_member(*body, "password");
  std::lock_guard lock(m_mutex);
  const User* user = email && password ? user_by_credentials(*email, *password) : nullptr;
  if (!user)
    return error(response, 401, "invalid email or password");
  response.set_header("Set-Cookie", open_session(user->id));
  send_json(response, {{"data", {{"user", user_json(user->id, user->email, user->name)}}}});
}

// Drops both kinds of credential if both are sent, unlike authenticated_user, which looks at one.
// Unknown or absent credentials are not an error, so signing out twice gives the same answer.
void DemoApi::logout(const httplib::Request& request, httplib::Response& response) {
  std::string authorization = request.get_header_value("Authorization");
  std::string session = cookie_value(request, session_cookie);
  std::lock_guard lock(m_mutex);
  if (authorization.starts_with("Bearer "))
    m_tokens.erase(authorization.substr(7));
  if (!session.empty())
    m_sessions.erase(session);
  // A browser replaces a cookie only when name and path match, so these must stay the same as in
  // open_session. Max-Age=0 then makes it delete the cookie at once.
  response.set_header("Set-Cookie", std::string(session_cookie) +
                                        "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=None");
  send_json(response, {{"data", {{"ok", true}}}});
}

void DemoApi::me(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  // Locked only now, because authenticated_user has already taken and released the same mutex.
  std::lock_guard lock(m_mutex);
  for (const auto& user : m_users) {
    if (user.id == *user_id) {
      return send_json(response, {{"data", {{"user", user_json(user.id, user.email, user.name)}}}});
    }
  }
  error(response, 401, "not signed in");
}

namespace {

// The parameters are auto because Note and Attachment are private to DemoApi and cannot be named
// in a free function. Call it with m_mutex held.
json note_json(const auto& note, const auto& attachments) {
  json files = json::array();
  for (int id : note.attachment_ids) {
    // at() throws for an unknown id, so every id in a note must have its entry in the attachment
    // map. Uploading adds both under one lock, and deleting a note removes both.
    const auto& attachment = attachments.at(id);
    files.push_back({{"id", id},
                     {"filename", attachment.filename},
                     {"contentType", attachment.content_type},
                     {"size", attachment.bytes->size()},
                     {"url", "/api/v1/attachments/" + std::to_string(id)}});
  }
  return {{"id", note.id},
          {"title", note.title},
          {"body", note.body},
          {"createdAt", note.created_at},
          {"updatedAt", note.updated_at},
          {"attachments", files}};
}

}  // namespace

void DemoApi::list_notes(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  std::lock_guard lock(m_mutex);
  json list = json::array();
  // The map is ordered by id and ids only grow, so notes come out oldest first.
  for (const auto& [id, note] : m_notes) {
    if (note.user_id == *user_id)
      list.push_back(note_json(note, m_attachments));
  }
  send_json(response, {{"data", list}});
}

void DemoApi::create_note(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  auto body = json_object_body(request, response);
  if (!body)
    return;
  auto title = string_member(*body, "title").value_or("");
  auto text = string_member(*body, "body").value_or("");
  if (title.empty() || title.size() > max_title || text.size() > max_body) {
    return error(response, 422, "a note needs a title of 1-200 bytes and a body of at most 20000");
  }
  std::lock_guard lock(m_mutex);
  size_t count = std::count_if(m_notes.begin(), m_notes.end(),
                               [&](const auto& entry) { return entry.second.user_id == *user_id; });
  // Only this user's notes count. With 999 stored, one more is accepted; with 1000 it is refused.
  // The count and the insertion share one lock, so parallel requests cannot pass the limit
  // together.
  if (count >= max_notes_per_user)
    return error(response, 422, "too many notes");
  // An id is taken only after all checks, so refused requests use none up. Ids of deleted notes
  // are not given out again.
  int id = m_next_note_id++;
  std::string now = now_text();
  auto& note = m_notes[id] = Note{id, *user_id, title, text, now, now, {}};
  send_json(response, {{"data", note_json(note, m_attachments)}}, 201);
}

void DemoApi::get_note(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  std::lock_guard lock(m_mutex);
  auto it = m_notes.find(matched_id(request));
  // Someone else's note gets the same 404 as one that does not exist, so the answer does not
  // reveal which ids are in use.
  if (it == m_notes.end() || it->second.user_id != *user_id)
    return error(response, 404, "no such note");
  send_json(response, {{"data", note_json(it->second, m_attachments)}});
}

void DemoApi::update_note(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  auto body = json_object_body(request, response);
  if (!body)
    return;
  auto title = string_member(*body, "title");
  auto text = string_member(*body, "body");
  // Only members that were sent are checked and changed. {"body":""} clears the text and keeps the
  // title, while {"title":""} is refused. Both checks come before any write, so a refused update
  // changes nothing.
  if ((title && (title->empty() || title->size() > max_title)) ||
      (text && text->size() > max_body)) {
    return error(response, 422, "a note needs a title of 1-200 bytes and a body of at most 20000");
  }
  std::lock_guard lock(m_mutex);
  auto it = m_notes.find(matched_id(request));
  if (it == m_notes.end() || it->second.user_id != *user_id)
    return error(response, 404, "no such note");
  if (title)
    it->second.title = *title;
  if (text)
    it->second.body = *text;
  it->second.updated_at = now_text();
  send_json(response, {{"data", note_json(it->second, m_attachments)}});
}

void DemoApi::delete_note(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  std::lock_guard lock(m_mutex);
  auto it = m_notes.find(matched_id(request));
  if (it == m_notes.end() || it->second.user_id != *user_id)
    return error(response, 404, "no such note");
  // The attachments go first, because the list of their ids is destroyed along with the note.
  for (int id : it->second.attachment_ids)
    m_attachments.erase(id);
  m_notes.erase(it);
  response.status = 204;
}

void DemoApi::upload_attachment(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  std::string type = request_content_type(request.get_header_value("Content-Type"));
  if (!type.starts_with("multipart/form-data"))
    return error(response, 415, "expected multipart/form-data");
  auto parts = parse_multipart(request.body, media_type_parameter(type, "boundary"));
  if (!parts)
    return error(response, 400, "malformed multipart body");
  // The first part named file is used and other parts are ignored. The iterator points into parts,
  // which has to live until the body is moved out below.
  auto file = std::find_if(parts->begin(), parts->end(),
                           [](const MultipartPart& part) { return part.name == "file"; });
  if (file == parts->end())
    return error(response, 422, "expected a part named file");
  if (file->body.size() > max_attachment)
    return error(response, 413, "attachment too large");

  // Parsing a body of many megabytes happens before the lock, so other requests are not held up by
  // it. The note is looked up under the same lock that adds the attachment, so it cannot be
  // deleted in between.
  std::lock_guard lock(m_mutex);
  auto it = m_notes.find(matched_id(request));
  if (it == m_notes.end() || it->second.user_id != *user_id)
    return error(response, 404, "no such note");
  int id = m_next_attachment_id++;
  // The body is moved, not copied, so file->body must not be read after this. That is why the
  // answer takes its size from the stored attachment.
  m_attachments[id] = Attachment{id,
                                 it->second.id,
                                 *user_id,
                                 file->filename.value_or("attachment"),
                                 file->content_type.value_or("application/octet-stream"),
                                 std::make_shared<const std::string>(std::move(file->body))};
  it->second.attachment_ids.push_back(id);
  it->second.updated_at = now_text();
  const auto& attachment = m_attachments[id];
  send_json(response,
            {{"data",
              {{"id", id},
               {"noteId", attachment.note_id},
               {"filename", attachment.filename},
               {"contentType", attachment.content_type},
               {"size", attachment.bytes->size()},
               {"url", "/api/v1/attachments/" + std::to_string(id)}}}},
            201);
}

void DemoApi::download_attachment(const httplib::Request& request, httplib::Response& response) {
  auto user_id = authenticated_user(request);
  if (!user_id)
    return error(response, 401, "not signed in");
  std::lock_guard lock(m_mutex);
  auto it = m_attachments.find(matched_id(request));
  if (it == m_attachments.end() || it->second.user_id != *user_id) {
    return error(response, 404, "no such attachment");
  }
  response.set_header("Content-Disposition",
                      "attachment; filename=\"" + safe_filename(it->second.filename) + "\"");
  // Keeps browsers from guessing another type out of the bytes. The type sent is the one the
  // uploader stated.
  response.set_header("X-Content-Type-Options", "nosniff");
  std::string type = it->second.content_type;
  // The type goes into a response header, where a line break would start a new header line.
  if (type.find_first_of("\r\n") != std::string::npos)
    type = "application/octet-stream";
  response.set_content(*it->second.bytes, type);
}

void DemoApi::revoke_tokens(const httplib::Request&, httplib::Response& response) {
  std::lock_guard lock(m_mutex);
  // Counted before clearing, as the answer reports how many were dropped. Users, notes and
  // attachments stay, so signing in again brings the same data back.
  size_t count = m_tokens.size() + m_sessions.size();
  m_tokens.clear();
  m_sessions.clear();
  send_json(response, {{"revoked", count}});
}

void DemoApi::add_routes(OriginServer& server) {
  // Turns a member function into a counted handler. The handler keeps this, so the DemoApi must
  // outlive the server's use of its routes; the reference to server is needed only while the
  // routes are being added.
  auto bind = [this,
               &server](void (DemoApi::*method)(const httplib::Request&, httplib::Response&)) {
    return server.counted(
        [this, method](const httplib::Request& request, httplib::Response& response) {
          (this->*method)(request, response);
        });
  };
  // In the patterns, (\d+) is the capture that matched_id reads as matches[1]. It also lets
  // through 0 and numbers too long for an int, which matched_id turns into 0.
  server.http()
      .Post("/api/v1/auth/sign_in/app", bind(&DemoApi::sign_in_app))
      .Post("/api/v1/auth/sign_in", bind(&DemoApi::sign_in_web))
      .Post("/api/v1/auth/logout", bind(&DemoApi::logout))
      .Get("/api/v1/auth/me", bind(&DemoApi::me))
      .Get("/api/v1/notes", bind(&DemoApi::list_notes))
      .Post("/api/v1/notes", bind(&DemoApi::create_note))
      .Get(R"(/api/v1/notes/(\d+))", bind(&DemoApi::get_note))
      .Patch(R"(/api/v1/notes/(\d+))", bind(&DemoApi::update_note))
      .Delete(R"(/api/v1/notes/(\d+))", bind(&DemoApi::delete_note))
      .Post(R"(/api/v1/notes/(\d+)/attachments)", bind(&DemoApi::upload_attachment))
      .Get(R"(/api/v1/attachments/(\d+))", bind(&DemoApi::download_attachment))
      .Post("/__diag/revoke-tokens", bind(&DemoApi::revoke_tokens));
}

}  // namespace zorvi::devserver
