#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "demo_api.hpp"
#include "origin_server.hpp"

namespace zorvi::devserver {

// A stand-in "Continue with Google" provider with the shape of a real one: the API origin
// starts the flow and redirects to a consent page on the foreign origin (another site), whose
// answer comes back to the API with a one-time code. The app variant of the start path ends
// in the shell's zorvi://auth/callback link with a token of the demo API; the plain path is
// the web flow and ends on the app origin with a cookie session. A refusal ends in the same
// places without a token. For tests, the consent page may carry a frame that sends itself to
// the zorvi:// callback with a token of the test's choosing, as a hostile frame inside a
// provider's page would.
class IdentityProvider {
 public:
  struct Origins {
    std::string app;
    std::string api;
    std::string foreign;
  };

  IdentityProvider(DemoApi& api, Origins origins,
                   std::optional<std::string> consent_frame_token = std::nullopt);

  void add_api_routes(OriginServer& server);
  void add_foreign_routes(OriginServer& server);

 private:
  struct Flow {
    bool app = false;
    std::string next;
  };

  void start(const httplib::Request& request, httplib::Response& response, bool app);
  void consent(const httplib::Request& request, httplib::Response& response);
  void decide(const httplib::Request& request, httplib::Response& response);
  void finish(const httplib::Request& request, httplib::Response& response);
  void consent_frame(httplib::Response& response) const;

  DemoApi& m_api;
  Origins m_origins;
  std::optional<std::string> m_consent_frame_token;
  std::mutex m_mutex;                          // guards the two maps
  std::map<std::string, Flow> m_flows;         // by state, until the provider answers
  std::map<std::string, std::string> m_codes;  // code -> state, used once
};

}  // namespace zorvi::devserver
