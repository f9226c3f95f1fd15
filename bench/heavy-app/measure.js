// Marks of one cold start of the vendored app, loaded in the head of its page before the app's
// own scripts. Once the API description is on screen it reports one line to the development
// server's /__report, every time in epoch milliseconds (the launcher's clock):
//   # loaded <described> <first render> <API request> <API answer> <load event> <bundle fetched>
//            <API headers>
// described: the first operation of the description rendered; first render: the app's root
// element got its first content; API request: the app called fetch for the description; API
// answer: the app has read the answer's whole body (its text); bundle fetched: the app's script
// arrived (resource timing); API headers: the fetch gave its response. The first field is the
// launch's end, as the load event is for the plain page.
(function () {
  "use strict";

  const apiUrl = window.HEAVY_APP_API_URL;
  const report = window.fetch.bind(window);
  const marks = {};
  const mark = (name) => {
    if (!(name in marks)) marks[name] = Date.now();
  };

  // The page's fetch as the app finds it (the shell's bridge, where there is one), wrapped only
  // to note when the description is asked for and when its answer arrives.
  const pageFetch = window.fetch;
  window.fetch = function (input) {
    const url = typeof input === "string" ? input : input && input.url ? input.url : String(input);
    const answer = pageFetch.apply(this, arguments);
    if (url === apiUrl) {
      mark("request");
      // Registered before the app's own handlers, so the app reads the body through this.
      answer.then(
        (response) => {
          mark("headers");
          const read = response.text;
          response.text = function () {
            return read.apply(this, arguments).then((text) => {
              mark("answer");
              return text;
            });
          };
        },
        () => {},
      );
    }
    return answer;
  };

  function bundleFetched() {
    const entry = performance
      .getEntriesByType("resource")
      .find((e) => e.name.endsWith("/swagger-ui-bundle.js"));
    return entry ? Math.round(performance.timeOrigin + entry.responseEnd) : "";
  }

  function finish() {
    observer.disconnect();
    const line = ["# loaded", marks.described, marks.render, marks.request || "",
      marks.answer || "", marks.load || "", bundleFetched(), marks.headers || ""].join("\t");
    report("/__report", { method: "POST", body: line }).catch(() => {});
  }

  const observer = new MutationObserver(() => {
    const root = document.getElementById("swagger-ui");
    if (root && root.firstElementChild) mark("render");
    if (document.querySelector("#swagger-ui .opblock")) {
      mark("render");
      mark("described");
      finish();
    }
  });
  observer.observe(document.documentElement, { childList: true, subtree: true });
  window.addEventListener("load", () => mark("load"));
})();
