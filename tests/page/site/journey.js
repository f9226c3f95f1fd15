// The run visits other documents before the main suite: an app page whose first inline script
// calls the API at once, an app page under a strict Content-Security-Policy, then a page on
// the foreign origin and one on the API origin, which report what they see through the URL of
// an app page they return to.
"use strict";

const journey = (() => {
  const ORIGINS = window.TEST_ORIGINS;
  const RESULTS_KEY = "zorvi-page-carried";
  const VISITS_KEY = "zorvi-page-visits";
  const STATE_KEY = "zorvi-page-run";

  // A page served by the development server's text endpoint on another origin. Its script
  // reads the globals and goes back to the app origin with them in the query.
  function visitorPage(origin, key, next) {
    const back =
      ORIGINS.app + "/visited.html?key=" + key + "&next=" + encodeURIComponent(next);
    const html =
      "<!doctype html><script>location.replace(" +
      JSON.stringify(back) +
      ' + "&sentinel=" + typeof window.__ZORVI_BRIDGE_INSTALLED__' +
      ' + "&fetch=" + window.fetch.name + "&xhr=" + window.XMLHttpRequest.name);</script>';
    return (
      origin +
      "/__diag/text?type=" +
      encodeURIComponent("text/html; charset=utf-8") +
      "&body=" +
      encodeURIComponent(html)
    );
  }

  // Returns true when this document is where the suite runs; otherwise it has started to leave.
  function start() {
    if (sessionStorage.getItem(STATE_KEY) === "done") {
      return true;
    }
    sessionStorage.setItem(STATE_KEY, "touring");
    sessionStorage.setItem(RESULTS_KEY, "[]");
    sessionStorage.setItem(VISITS_KEY, "{}");
    location.replace("/early.html?api=" + encodeURIComponent(ORIGINS.api));
    return false;
  }

  function carry(results) {
    const carried = JSON.parse(sessionStorage.getItem(RESULTS_KEY) || "[]");
    sessionStorage.setItem(RESULTS_KEY, JSON.stringify(carried.concat(results)));
  }

  // Called by early.html once its checks are done.
  function continueAfterEarly(results) {
    carry(results);
    location.replace("/csp.html");
  }

  // Called by csp.html once its checks are done.
  function continueAfterCsp(results) {
    carry(results);
    const toApi = visitorPage(ORIGINS.api, "api", ORIGINS.app + "/index.html");
    // The main window reaches another origin only through a redirect chain that starts on the
    // app or API origin, as a sign-in reaches its provider.
    location.replace(
      ORIGINS.api +
        "/__diag/redirect?to=" +
        encodeURIComponent(visitorPage(ORIGINS.foreign, "foreign", toApi)),
    );
  }

  // Called by visited.html.
  function recordVisit(params) {
    const visits = JSON.parse(sessionStorage.getItem(VISITS_KEY) || "{}");
    visits[params.get("key")] = {
      sentinel: params.get("sentinel"),
      fetch: params.get("fetch"),
      xhr: params.get("xhr"),
    };
    sessionStorage.setItem(VISITS_KEY, JSON.stringify(visits));
    const next = params.get("next");
    if (next === ORIGINS.app + "/index.html") {
      sessionStorage.setItem(STATE_KEY, "done");
    }
    location.replace(next);
  }

  function carriedResults() {
    return JSON.parse(sessionStorage.getItem(RESULTS_KEY) || "[]");
  }

  return { start, continueAfterEarly, continueAfterCsp, recordVisit, carriedResults };
})();
