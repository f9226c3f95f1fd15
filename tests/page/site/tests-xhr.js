// XMLHttpRequest: both modes, the ready-state and event sequences, headers and response decoding.
"use strict";

// Sends one request from a spied frame and waits until it is over: its "loadend", or for an
// abort, the native answer (which must change nothing).
async function runXhr(spied, { method = "GET", url, body, setup, responseType }) {
  const xhr = new spied.win.XMLHttpRequest();
  const events = recordEvents(xhr);
  if (responseType !== undefined) {
    xhr.responseType = responseType;
  }
  xhr.open(method, url);
  if (setup) {
    setup(xhr);
  }
  const done = nextEvent(xhr, "loadend");
  xhr.send(body);
  await done;
  return { xhr, events };
}

const JSON_DOC = '{"a":[1,"é€"]}';
const ENDPOINTS = {
  empty: () => apiUrl("/__diag/status/204"),
  textJson: () =>
    apiUrl("/__diag/text?type=application/json&body=" + encodeURIComponent(JSON_DOC)),
  base64Json: () =>
    apiUrl("/__diag/text?type=application/octet-stream&body=" + encodeURIComponent(JSON_DOC)),
  bytes: () => apiUrl("/__diag/bytes?n=300&type=image/png"),
};

describe("XMLHttpRequest", () => {
  it("the static constants live on the class, not on instances", () => {
    const names = ["UNSENT", "OPENED", "HEADERS_RECEIVED", "LOADING", "DONE"];
    assert.deepEqual(names.map((n) => XMLHttpRequest[n]), [0, 1, 2, 3, 4]);
    const xhr = new XMLHttpRequest();
    assert.deepEqual(names.map((n) => xhr[n]), [undefined, undefined, undefined, undefined, undefined]);
    assert.ok(xhr instanceof EventTarget && xhr instanceof XMLHttpRequest);
    assert.deepEqual(
      [xhr.readyState, xhr.status, xhr.responseType, xhr.timeout, xhr.withCredentials],
      [0, 0, "", 0, false],
    );
  });

  it("an API request: ready states, events and handlers in order", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    const events = recordEvents(xhr);
    const handlers = recordHandlers(xhr);
    xhr.open("get", apiUrl("/__diag/echo?xhr=1"));
    assert.deepEqual(events, ["rs1"], "open emits readystatechange at once");
    const done = nextEvent(xhr, "loadend");
    xhr.send();
    assert.deepEqual(events, ["rs1", "loadstart"]);
    await done;
    assert.deepEqual(events, ["rs1", "loadstart", "rs2", "rs3", "progress", "rs4", "load", "loadend"]);
    assert.deepEqual(handlers, [
      "on:readystatechange",
      "on:loadstart",
      "on:readystatechange",
      "on:readystatechange",
      "on:progress",
      "on:readystatechange",
      "on:load",
      "on:loadend",
    ]);
    assert.deepEqual([xhr.readyState, xhr.status, xhr.statusText], [4, 200, "OK"]);
    assert.equal(xhr.responseURL, apiUrl("/__diag/echo?xhr=1"));
    const echo = JSON.parse(xhr.responseText);
    assert.equal(xhr.response, xhr.responseText);
    assert.equal(echo.method, "GET");
    assert.equal(header(echo, "user-agent"), EXPECTED_UA);
    assert.equal(header(echo, "origin"), ORIGINS.app);
    const record = spied.lastRequest().args.request;
    assert.equal(record.method, "GET");
    assert.ok(!("timeoutMs" in record), "no timeoutMs without a timeout");
    spied.iframe.remove();
  });

  it("another origin: the page's own asynchronous request, its events forwarded", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    const events = recordEvents(xhr);
    const handlers = recordHandlers(xhr);
    xhr.open("GET", foreignUrl("/__diag/echo"));
    assert.deepEqual(events, ["rs1"]);
    const loaded = nextEvent(xhr, "load");
    const done = nextEvent(xhr, "loadend");
    xhr.send();
    assert.ok(!events.includes("load"), "send returned before the answer");
    await done;
    assert.deepEqual(events.slice(-3), ["rs4", "load", "loadend"]);
    // Forwarded progress events keep their byte counts.
    const loadEvent = await loaded;
    assert.ok(loadEvent.loaded > 0 && loadEvent.loaded === xhr.responseText.length, "loaded");
    assert.ok(events.includes("loadstart") && events.includes("rs2"), events.join());
    assert.ok(handlers.includes("on:load") && !handlers.some((h) => h.startsWith("bad:")));
    assert.equal(xhr.status, 200);
    assert.ok(header(JSON.parse(xhr.responseText), "user-agent") !== EXPECTED_UA);
    assert.ok(xhr.getAllResponseHeaders().toLowerCase().includes("content-type"));
    assert.equal(spied.requests().length, 0, "no native request");
    spied.iframe.remove();
  });

  it("a URL that does not parse goes to the page's own request, which refuses it", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    let error = null;
    try {
      xhr.open("GET", "https://[");
    } catch (e) {
      error = e;
    }
    assert.equal(error && error.name, "SyntaxError");
    assert.equal(spied.requests().length, 0);
    spied.iframe.remove();
  });

  it("one instance switches modes between requests", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    for (const [url, native] of [
      [apiUrl("/__diag/echo"), true],
      [foreignUrl("/__diag/echo"), false],
      [apiUrl("/__diag/echo"), true],
    ]) {
      xhr.open("GET", url);
      const done = nextEvent(xhr, "loadend");
      xhr.send();
      await done;
      assert.equal(xhr.status, 200);
      const ua = header(JSON.parse(xhr.responseText), "user-agent");
      assert.equal(ua === EXPECTED_UA, native, url);
    }
    assert.equal(spied.requests().length, 2);
    spied.iframe.remove();
  });

  harness.table(
    "failures end in the error path",
    [
      // The browser refuses a GET Request with a body, so nothing is sent.
      {
        name: "GET with an empty-string body",
        url: () => apiUrl("/__diag/echo"),
        body: "",
        sent: false,
        events: ["rs1", "loadstart", "rs4", "error", "loadend"],
      },
      {
        name: "a transport failure",
        url: () => apiUrl("/__diag/redirect-chain/11"),
        sent: true,
        events: ["rs1", "loadstart", "rs4", "error", "loadend"],
      },
      {
        // The headers are in (2) before the body fails to decode.
        name: "a JSON body that does not parse",
        url: () => apiUrl("/__diag/text?type=application/json&body=nope"),
        responseType: "json",
        sent: true,
        events: ["rs1", "loadstart", "rs2", "rs4", "error", "loadend"],
      },
    ],
    async ({ url, body, sent, responseType, events: expected }) => {
      const spied = await spiedBridge();
      const { xhr, events } = await runXhr(spied, { url: url(), body, responseType });
      assert.deepEqual(events, expected);
      assert.deepEqual([xhr.readyState, xhr.status, xhr.statusText], [4, 0, ""]);
      assert.equal(spied.requests().length, sent ? 1 : 0, "native requests");
      const warning = spied.calls.find((c) => c.command === "bridge_debug_log" &&
        c.args.message.startsWith("[warn] intercepted XHR request failed"));
      assert.ok(warning, "the failure is logged natively");
      spied.iframe.remove();
    },
  );

  it("time-out: timeout and loadend without abort, and the late answer changes nothing", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    const events = recordEvents(xhr);
    const handlers = recordHandlers(xhr);
    xhr.open("GET", apiUrl("/__diag/delay?ms=2000"));
    xhr.timeout = 50;
    const done = nextEvent(xhr, "loadend");
    xhr.send();
    await done;
    const expected = ["rs1", "loadstart", "rs4", "timeout", "loadend"];
    assert.deepEqual(events, expected);
    assert.ok(handlers.includes("on:timeout"));
    const call = await spied.request(1);
    assert.equal(call.args.request.timeoutMs, 50);
    await call.settled;
    await nextTask();
    assert.deepEqual(events, expected, "nothing after the native answer");
    assert.deepEqual([xhr.readyState, xhr.status], [4, 0]);
    spied.iframe.remove();
  });

  it("abort: readystatechange 4, abort and loadend, then UNSENT; the native request is called off", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    const events = recordEvents(xhr);
    xhr.open("GET", apiUrl("/__diag/delay?ms=5000"));
    xhr.send();
    const call = await spied.request(1);
    xhr.abort();
    const expected = ["rs1", "loadstart", "rs4", "abort", "loadend"];
    assert.deepEqual(events, expected);
    await call.settled;
    await nextTask();
    assert.equal(call.error, "request transport failed: the request was stopped");
    const cancel = spied.calls.find((c) => c.command === "bridge_native_http_cancel");
    assert.equal(cancel.args.requestId, call.args.requestId);
    assert.deepEqual(events, expected);
    assert.deepEqual([xhr.readyState, xhr.status, xhr.responseText], [0, 0, ""]);
    spied.iframe.remove();
  });

  it("a new open drops the answer of the request it replaced", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    xhr.open("GET", apiUrl("/__diag/delay?ms=200"));
    xhr.send();
    const first = await spied.request(1);
    xhr.open("GET", foreignUrl("/__diag/echo?second=1"));
    const events = recordEvents(xhr);
    const done = nextEvent(xhr, "loadend");
    xhr.send();
    await Promise.all([done, first.settled]);
    await nextTask();
    assert.equal(events.filter((e) => e === "loadend").length, 1, events.join());
    assert.equal(xhr.status, 200);
    assert.equal(JSON.parse(xhr.responseText).query, "second=1");
    spied.iframe.remove();
  });

  it("request headers: the same name replaces, names differing in case are both sent", async () => {
    const spied = await spiedBridge();
    const { xhr } = await runXhr(spied, {
      url: apiUrl("/__diag/echo"),
      setup(x) {
        x.setRequestHeader("X-Dup", "first");
        x.setRequestHeader("X-Case", "upper");
        x.setRequestHeader("X-Dup", "second");
        x.setRequestHeader("x-case", "lower");
      },
    });
    assert.deepEqual(spied.lastRequest().args.request.headers, [
      { name: "X-Dup", value: "second" },
      { name: "X-Case", value: "upper" },
      { name: "x-case", value: "lower" },
    ]);
    const echo = JSON.parse(xhr.responseText);
    assert.deepEqual(headerValues(echo, "x-dup"), ["second"]);
    assert.deepEqual(headerValues(echo, "x-case").sort(), ["lower", "upper"]);
    spied.iframe.remove();
  });

  harness.table(
    "request bodies",
    [
      {
        name: "a string keeps the type the browser gives it",
        body: () => "a=1",
        kind: "bytes",
        contentType: "text/plain;charset=UTF-8",
      },
      {
        name: "URLSearchParams keep the form type",
        body: () => new URLSearchParams("a=1&b=2"),
        kind: "bytes",
        contentType: "application/x-www-form-urlencoded;charset=UTF-8",
      },
      {
        name: "a type the page set wins",
        body: () => "{}",
        setup: (x) => x.setRequestHeader("Content-Type", "application/json"),
        kind: "bytes",
        contentType: "application/json",
      },
      { name: "FormData", body: (W) => { const f = new W.FormData(); f.append("k", "v"); return f; }, kind: "formData" },
      { name: "no body", body: () => undefined, kind: "empty" },
    ],
    async ({ body, setup, kind, contentType }) => {
      const spied = await spiedBridge();
      const { xhr } = await runXhr(spied, {
        method: "POST",
        url: apiUrl(kind === "formData" ? "/__diag/multipart-echo" : "/__diag/echo"),
        body: body(spied.win),
        setup,
      });
      assert.equal(xhr.status, 200);
      assert.equal(spied.lastRequest().args.request.body.kind, kind);
      const echo = JSON.parse(xhr.responseText);
      if (kind === "formData") {
        assert.deepEqual(echo.parts.map((p) => [p.name, atob(p.bodyBase64)]), [["k", "v"]]);
      } else if (contentType) {
        assert.deepEqual(headerValues(echo, "content-type"), [contentType]);
      }
      spied.iframe.remove();
    },
  );

  harness.table(
    "response decoding",
    [
      { name: "empty body as arraybuffer", endpoint: "empty", kind: "empty", type: "arraybuffer",
        check: (x) => { assert.ok(x.response instanceof x.__win.ArrayBuffer); assert.equal(x.response.byteLength, 0); }, text: "" },
      { name: "empty body as json gives the empty string", endpoint: "empty", kind: "empty", type: "json",
        check: (x) => assert.equal(x.response, ""), text: "" },
      { name: "empty body as text", endpoint: "empty", kind: "empty", type: "",
        check: (x) => assert.equal(x.response, ""), text: "" },
      { name: "text body as json", endpoint: "textJson", kind: "text", type: "json",
        check: (x) => assert.deepEqual(x.response, { a: [1, "é€"] }), text: JSON_DOC },
      { name: "text body as text", endpoint: "textJson", kind: "text", type: "text",
        check: (x) => assert.equal(x.response, JSON_DOC), text: JSON_DOC },
      { name: "text body as blob", endpoint: "textJson", kind: "text", type: "blob",
        check: async (x) => { assert.equal(x.response.type, "application/json"); assert.equal(await x.response.text(), JSON_DOC); }, text: JSON_DOC },
      { name: "text body as arraybuffer is UTF-8", endpoint: "textJson", kind: "text", type: "arraybuffer",
        check: (x) => assert.ok(sameBytes(x.response, new TextEncoder().encode(JSON_DOC))), text: JSON_DOC },
      { name: "Base64 body as json", endpoint: "base64Json", kind: "base64", type: "json",
        check: (x) => assert.deepEqual(x.response, { a: [1, "é€"] }), text: JSON_DOC },
      { name: "Base64 body as text", endpoint: "base64Json", kind: "base64", type: "",
        check: (x) => assert.equal(x.response, JSON_DOC), text: JSON_DOC },
      { name: "Base64 body as blob", endpoint: "bytes", kind: "base64", type: "blob",
        check: async (x) => { assert.equal(x.response.type, "image/png"); assert.ok(sameBytes(await x.response.arrayBuffer(), patternBytes(300))); }, text: "" },
      { name: "Base64 body as arraybuffer", endpoint: "bytes", kind: "base64", type: "arraybuffer",
        check: (x) => assert.ok(sameBytes(x.response, patternBytes(300))), text: "" },
    ],
    async ({ endpoint, kind, type, check, text }) => {
      const spied = await spiedBridge();
      const { xhr } = await runXhr(spied, { url: ENDPOINTS[endpoint](), responseType: type });
      const call = spied.lastRequest();
      await call.settled;
      assert.equal(call.result.body.kind, kind, "the native answer's body kind");
      assert.equal(xhr.responseType, type);
      xhr.__win = spied.win;
      await check(xhr);
      assert.equal(xhr.responseText, text, "responseText");
      spied.iframe.remove();
    },
  );

  it("response headers: lower-case names, CRLF between lines, no cookies", async () => {
    const spied = await spiedBridge();
    const { xhr } = await runXhr(spied, { url: apiUrl("/__diag/set-cookies") });
    const call = spied.lastRequest();
    const cookies = call.result.headers.filter((h) => h.name === "set-cookie").map((h) => h.value);
    assert.equal(cookies.length, 2, "the server sent two Set-Cookie headers");
    const all = xhr.getAllResponseHeaders();
    assert.ok(!all.endsWith("\r\n"), "no line break after the last line");
    const lines = all.split("\r\n");
    for (const line of lines) {
      assert.ok(/^[a-z0-9-]+: [^\r\n]*$/.test(line), JSON.stringify(line));
    }
    assert.ok(lines.some((l) => l.startsWith("content-type: ")), all);
    assert.deepEqual(lines.filter((l) => l.startsWith("set-cookie")), []);
    assert.equal(xhr.getResponseHeader("Set-Cookie"), null);
    assert.equal(xhr.getResponseHeader("X-Missing"), null);
    spied.iframe.remove();
  });

  it("abort from a handler at HEADERS_RECEIVED ends the sequence there", async () => {
    const spied = await spiedBridge();
    const xhr = new spied.win.XMLHttpRequest();
    const events = recordEvents(xhr);
    xhr.open("GET", apiUrl("/__diag/echo"));
    xhr.addEventListener("readystatechange", () => {
      if (xhr.readyState === 2) {
        xhr.abort();
      }
    });
    const aborted = nextEvent(xhr, "abort");
    xhr.send();
    await aborted;
    await nextTask();
    assert.deepEqual(events, ["rs1", "loadstart", "rs2", "rs4", "abort", "loadend"]);
    assert.equal(xhr.readyState, 0);
    spied.iframe.remove();
  });

  it("a throwing handler does not break the request", async () => {
    const spied = await spiedBridge();
    spied.win.reportError = () => {};
    const { xhr, events } = await runXhr(spied, {
      url: apiUrl("/__diag/echo"),
      setup(x) {
        x.onreadystatechange = () => {
          throw new Error("page bug");
        };
      },
    });
    assert.deepEqual(events.slice(-2), ["load", "loadend"]);
    assert.equal(xhr.status, 200);
    spied.iframe.remove();
  });

  describe("settings made between open and send reach the page's own request", () => {
    it("withCredentials", async () => {
      document.cookie = "zorvi_page_test=1; Secure; SameSite=None; path=/";
      const spied = await spiedBridge();
      const { xhr } = await runXhr(spied, {
        url: foreignUrl("/__diag/echo"),
        setup: (x) => (x.withCredentials = true),
      });
      const cookie = header(JSON.parse(xhr.responseText), "cookie") || "";
      assert.ok(cookie.includes("zorvi_page_test=1"), "cookie: " + cookie);
      spied.iframe.remove();
    });

    it("timeout", async () => {
      const spied = await spiedBridge();
      const { events } = await runXhr(spied, {
        url: foreignUrl("/__diag/delay?ms=3000"),
        setup: (x) => (x.timeout = 50),
      });
      assert.ok(events.includes("timeout"), events.join());
      spied.iframe.remove();
    });
  });
});
