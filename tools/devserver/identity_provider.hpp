#pragma once

#include <map>
#include <mutex>
#include <string>

#include "demo_api.hpp"
#include "origin_server.hpp"

namespace zorvi::devserver {

// A stand-in "Continue with Google" provider with the shape of a real one: the API origin
// starts the flow and redirects to a consent page on the foreign origin (another site), whose
// answer comes back to the API with a one-time code. The app variant of the start path ends
// in the shell's zorvi://auth/callback link with a token of the demo API; the plain path is
// the web flow and ends on the app origin with a cookie session. A refusal ends in the same
// places without a token.
class IdentityProvider {
 public:
  struct Origins {
    std::string app;
    std::string api;
    std::string foreign;
  };

  IdentityProvider(DemoApi& api, Origins origins);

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

  DemoApi& m_api;
  Origins m_origins;
  std::mutex m_mutex;                          // guards the two maps
  std::map<std::string, Flow> m_flows;         // by state, until the provider answers
  std::map<std::string, std::string> m_codes;  // code -> state, used once
};

}  // namespace zorvi::devserver
