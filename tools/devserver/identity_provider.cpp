/*
 * Plays both sides of a demo sign-in with redirects. Starting stores a flow under a random state
 * and sends the browser to the consent page on the foreign origin; the decision returns it to the
 * callback on the API origin with a code or an error. The callback uses up the flow and the code,
 * then gives an app its token in a link or a browser its session cookie. Flows and codes are
 * shared by the handlers, which touch them only under one mutex.
 */
#include "identity_provider.hpp"

#include <cctype>
#include <random>

namespace zorvi::devserver {
namespace {

// Used for both states and codes. Only letters and digits are drawn, and the consent page relies
// on that when it inserts a state without escaping.
std::string random_key() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string key;
  for (int i = 0; i < 32; ++i)
    key.push_back(alphabet[pick(source)]);
  return key;
}

// Only a path of the app itself is a landing page; anything else lands on its root.
std::string landing_path(const std::string& next) {
  // Browsers read `//host` as another site and may treat a backslash as a slash, while a line
  // break has no place in a redirect header. `/notes?id=1` is kept and `notes` becomes `/`.
  if (next.empty() || next.front() != '/' || next.starts_with("//") ||
      next.find_first_of("\\\r\n") != std::string::npos) {
    return "/";
  }
  return next;
}

// Works byte by byte, so a character of several UTF-8 bytes gets several escapes: `a/b` becomes
// `a%2Fb` and `é` becomes `%C3%A9`.
std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      text.push_back(char(c));
    } else {
      text += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return text;
}

// Values are encoded but keys are written as given, so keys must need no escaping. The pairs
// `state`=`x` and `error`=`y` give `?state=x&error=y`.
std::string query(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  std::string text;
  for (const auto& [key, value] : pairs) {
    text += text.empty() ? "?" : "&";
    text += std::string(key) + "=" + percent_encode(value);
  }
  return text;
}

// `consent` replaces the first uppercase `STATE` and the first `</main>`, so neither text may
// appear earlier in the page.
constexpr std::string_view consent_page = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign in - Demo Identity</title>
<style>
body { font: 16px system-ui, sans-serif; margin: 0; background: #f1f3f4; }
main { max-width: 360px; margin: 48px auto; background: #fff; padding: 32px;
       border-radius: 8px; box-shadow: 0 1px 3px rgba(0,0,0,.2); }
h1 { font-size: 22px; margin: 0 0 8px; } p { color: #555; }
button { display: block; width: 100%; padding: 10px; margin-top: 12px; font-size: 15px;
         border-radius: 4px; border: 1px solid #1a73e8; cursor: pointer; }
#allow { background: #1a73e8; color: #fff; } #deny { background: #fff; color: #1a73e8; }
</style></head>
<body><main>
<h1>Demo Identity</h1>
<p>Zorvi Notes wants to sign you in as <b>Demo User</b>.</p>
<form method="get" action="/__idp/decide">
<input type="hidden" name="state" value="STATE">
<button id="allow" name="choice" value="allow" type="submit" autofocus>Continue as Demo User</button>
<button id="deny" name="choice" value="deny" type="submit">Cancel</button>
</form>
</main></body></html>
)";

}  // namespace

// Giving a frame token adds the hidden frame to the consent page; without one, the frame route
// answers 404.
IdentityProvider::IdentityProvider(DemoApi& api, Origins origins,
                                   std::optional<std::string> consent_frame_token)
    : m_api(api),
      m_origins(std::move(origins)),
      m_consent_frame_token(std::move(consent_frame_token)) {}

// These routes belong on the server behind the API origin, because `decide` redirects to the
// callback there. The handlers capture `this`, so the provider must outlive them.
void IdentityProvider::add_api_routes(OriginServer& server) {
  server.http()
      .Get("/api/v1/auth/sign_in/google/app",
           server.counted(
               [this](const auto& request, auto& response) { start(request, response, true); }))
      .Get("/api/v1/auth/sign_in/google",
           server.counted(
               [this](const auto& request, auto& response) { start(request, response, false); }))
      .Get("/api/v1/auth/google/callback",
           server.counted(
               [this](const auto& request, auto& response) { finish(request, response); }));
}

// These belong on the server behind the foreign origin, where `start` sends the browser.
void IdentityProvider::add_foreign_routes(OriginServer& server) {
  server.http()
      .Get("/__idp/consent", server.counted([this](const auto& request, auto& response) {
        consent(request, response);
      }))
      .Get("/__idp/decide", server.counted([this](const auto& request, auto& response) {
        decide(request, response);
      }))
      .Get("/__idp/frame",
           server.counted([this](const auto&, auto& response) { consent_frame(response); }));
}

void IdentityProvider::start(const httplib::Request& request, httplib::Response& response,
                             bool app) {
  std::string state = random_key();
  {
    std::lock_guard lock(m_mutex);
    // Stored before the redirect, since the consent page refuses a state it can't find. The
    // landing path is cleaned here once, and `finish` uses it as stored.
    m_flows[state] = Flow{app, landing_path(request.get_param_value("next"))};
  }
  response.set_redirect(m_origins.foreign + "/__idp/consent" + query({{"state", state}}), 302);
}

void IdentityProvider::consent(const httplib::Request& request, httplib::Response& response) {
  std::string state = request.get_param_value("state");
  {
    std::lock_guard lock(m_mutex);
    // Only looks the flow up and leaves it in place, so the page can be reloaded until the sign-in
    // finishes.
    if (!m_flows.contains(state)) {
      response.status = 400;
      response.set_content("unknown or finished sign-in", "text/plain; charset=utf-8");
      return;
    }
  }
  // The state is ours (alphanumeric), so it goes into the page as it is.
  std::string page(consent_page);
  page.replace(page.find("STATE"), 5, state);
  if (m_consent_frame_token) {
    page.replace(page.find("</main>"), 7,
                 "</main><iframe src=\"/__idp/frame\" width=\"1\" height=\"1\" "
                 "style=\"border:0\"></iframe>");
  }
  response.set_content(page, "text/html; charset=utf-8");
}

void IdentityProvider::consent_frame(httplib::Response& response) const {
  // The frame opens its app link as soon as it loads, with no button pressed and no flow looked up
  // or used up.
  if (!m_consent_frame_token) {
    response.status = 404;
    return;
  }
  // Percent-encoded, the token is letters, digits and "%-._~" only: safe inside the string.
  std::string link = "zorvi://auth/callback" + query({{"access_token", *m_consent_frame_token},
                                                      {"expires_at", "2099-01-01T00:00:00Z"},
                                                      {"next", "/planted"}});
  response.set_content("<!doctype html><script>location.href = '" + link + "';</script>",
                       "text/html; charset=utf-8");
}

void IdentityProvider::decide(const httplib::Request& request, httplib::Response& response) {
  std::string state = request.get_param_value("state");
  std::string callback = m_origins.api + "/api/v1/auth/google/callback";
  // Anything but `allow`, a missing choice included, counts as a refusal. The flow stays stored,
  // because `finish` still needs it to know where to send the user.
  if (request.get_param_value("choice") != "allow") {
    response.set_redirect(callback + query({{"state", state}, {"error", "access_denied"}}), 302);
    return;
  }
  std::string code = random_key();
  {
    std::lock_guard lock(m_mutex);
    // Ties the code to its state, which lets `finish` tell whether both came from the same
    // sign-in.
    m_codes[code] = state;
  }
  response.set_redirect(callback + query({{"state", state}, {"code", code}}), 302);
}

void IdentityProvider::finish(const httplib::Request& request, httplib::Response& response) {
  std::string state = request.get_param_value("state");
  std::string code = request.get_param_value("code");
  Flow flow;
  bool granted = false;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_flows.find(state);
    if (found == m_flows.end()) {
      response.status = 400;
      response.set_content("unknown or finished sign-in", "text/plain; charset=utf-8");
      return;
    }
    // Copied before the erase, which invalidates the iterator. The flow goes whatever the outcome,
    // so calling the same callback again gets the 400 above.
    flow = found->second;
    m_flows.erase(found);
    if (auto issued = m_codes.find(code); !code.empty() && issued != m_codes.end()) {
      // A code issued for another state grants nothing, yet it is still used up. After a refusal
      // there is no code, and `granted` stays false.
      granted = issued->second == state;
      m_codes.erase(issued);
    }
  }
  // From here on the lock is released, so the calls into the demo API don't hold up other
  // sign-ins.
  if (flow.app) {
    std::string link = "zorvi://auth/callback";
    if (granted) {
      auto token = m_api.issue_app_token_for_demo_user();
      link += query({{"access_token", token.access_token},
                     {"expires_at", token.expires_at},
                     {"next", flow.next}});
    } else {
      // A refused app sign-in still carries the landing path along with the error.
      link += query({{"error", "access_denied"}, {"next", flow.next}});
    }
    response.set_redirect(link, 302);
    return;
  }
  // A refused browser sign-in gets the same redirect, only without the cookie.
  if (granted)
    response.set_header("Set-Cookie", m_api.open_session_for_demo_user());
  // `landing_path` made sure that `next` starts with a single slash, so joining it to the origin
  // can't change the host.
  response.set_redirect(m_origins.app + flow.next, 302);
}

}  // namespace zorvi::devserver
