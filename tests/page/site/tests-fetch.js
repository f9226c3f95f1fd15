// fetch: which calls go native, the request records, and the responses built from the answers.
"use strict";

describe("fetch", () => {
  it("an API call reaches the server through the native proxy", async () => {
    const response = await fetch(apiUrl("/__diag/echo?x=1"), { headers: { "X-Test": "one" } });
    assert.equal(response.status, 200);
    assert.equal(response.statusText, "OK");
    assert.equal(response.url, apiUrl("/__diag/echo?x=1"));
    assert.equal(response.redirected, false);
    assert.ok(response.headers.get("content-type").includes("application/json"));
    const echo = await response.json();
    assert.equal(echo.method, "GET");
    assert.equal(header(echo, "user-agent"), EXPECTED_UA);
    assert.equal(header(echo, "origin"), ORIGINS.app);
    assert.equal(header(echo, "x-test"), "one");
  });

  harness.table(
    "calls that stay with the page's own fetch",
    [
      // Another port of the API host: the page's fetch with CORS, the browser's User-Agent.
      { name: "another port", url: () => foreignUrl("/__diag/echo"), answers: true },
      // http on the API host: the page's own fetch refuses it, so it fails with a TypeError
      // rather than the native side's message string.
      {
        name: "http instead of https",
        url: () => apiUrl("/__diag/echo").replace("https:", "http:"),
        answers: false,
      },
      { name: "the app origin", url: () => "/frame.html", answers: true, html: true },
      // The same server under another host name is not the API origin.
      {
        name: "another host name for the API server",
        url: () => apiUrl("/__diag/echo").replace("127.0.0.1", "localhost"),
        answers: true,
      },
    ],
    async ({ url, answers, html }) => {
      const spied = await spiedBridge();
      const call = spied.win.fetch(url());
      if (!answers) {
        await assert.rejects(call, (error) => assert.equal(error.name, "TypeError"));
      } else {
        const response = await call;
        assert.equal(response.status, 200);
        if (!html) {
          const echo = await response.json();
          assert.ok(header(echo, "user-agent") !== EXPECTED_UA, "browser User-Agent");
        }
      }
      assert.equal(spied.requests().length, 0, "no native request");
      spied.iframe.remove();
    },
  );

  it("builds the request record from the Request the page made", async () => {
    const spied = await spiedBridge();
    const response = await spied.win.fetch(apiUrl("/__diag/echo?q=1"), {
      method: "post",
      headers: { "X-B": "2", "X-A": "1" },
      body: "hello",
    });
    const record = spied.lastRequest().args.request;
    assert.deepEqual(Object.keys(record), [
      "method",
      "url",
      "headers",
      "body",
      "pageOrigin",
      "pageUrl",
    ]);
    assert.equal(record.method, "POST");
    assert.equal(record.url, apiUrl("/__diag/echo?q=1"));
    assert.deepEqual(record.headers, [
      { name: "content-type", value: "text/plain;charset=UTF-8" },
      { name: "x-a", value: "1" },
      { name: "x-b", value: "2" },
    ]);
    assert.deepEqual(record.body, { kind: "bytes", base64: btoa("hello") });
    assert.equal(record.pageOrigin, ORIGINS.app);
    assert.equal(record.pageUrl, ORIGINS.app + "/frame.html");
    const echo = await response.json();
    assert.equal(echo.method, "POST");
    assert.equal(atob(echo.bodyBase64), "hello");
    spied.iframe.remove();
  });

  harness.table(
    "request bodies",
    [
      { name: "empty-string POST", init: () => ({ method: "POST", body: "" }), kind: "empty" },
      { name: "POST without a body", init: () => ({ method: "POST" }), kind: "empty" },
      { name: "HEAD", init: () => ({ method: "HEAD" }), kind: "empty", noBody: true },
      {
        name: "every byte value, more than one 0x8000 chunk, inside the record",
        init: () => ({ method: "PUT", body: patternBytes(0x8000 + 5) }),
        kind: "bytes",
        bytes: patternBytes(0x8000 + 5),
      },
      {
        name: "a Blob",
        init: () => ({ method: "POST", body: new Blob([patternBytes(300)]) }),
        kind: "bytes",
        bytes: patternBytes(300),
      },
    ],
    async ({ init, kind, bytes, noBody }) => {
      const spied = await spiedBridge();
      const response = await spied.win.fetch(apiUrl("/__diag/echo"), init());
      const body = spied.lastRequest().args.request.body;
      assert.equal(body.kind, kind);
      if (noBody) {
        assert.equal(response.status, 200);
      } else {
        const echo = await response.json();
        if (bytes) {
          assert.equal(body.base64, bytesToBase64Slow(bytes), "record");
          assert.equal(echo.bodyBase64, bytesToBase64Slow(bytes), "bytes at the server");
        } else {
          assert.deepEqual(body, { kind: "empty" });
          assert.equal(echo.bodyBase64, "");
        }
      }
      spied.iframe.remove();
    },
    { timeoutMs: 20000 },
  );

  it("FormData fields and files, with and without names and types", async () => {
    const spied = await spiedBridge();
    const W = spied.win;
    const form = new W.FormData();
    form.append("title", "héllo");
    form.append("doc", new W.File([patternBytes(40000)], "data.bin", { type: "application/x-test" }));
    form.append("untyped", new W.Blob(["plain"]));
    form.append("note", new W.File(["abc"], "note.txt"));
    const response = await W.fetch(apiUrl("/__diag/multipart-echo"), { method: "POST", body: form });
    const body = spied.lastRequest().args.request.body;
    assert.equal(body.kind, "formData");
    assert.deepEqual(body.fields, [
      { kind: "text", name: "title", value: "héllo" },
      {
        kind: "file",
        name: "doc",
        fileName: "data.bin",
        mimeType: "application/x-test",
        base64: bytesToBase64Slow(patternBytes(40000)),
      },
      // A Blob becomes a File named "blob"; its empty type is left out.
      { kind: "file", name: "untyped", fileName: "blob", base64: btoa("plain") },
      { kind: "file", name: "note", fileName: "note.txt", base64: btoa("abc") },
    ]);
    const echo = await response.json();
    assert.deepEqual(
      echo.parts.map((p) => [p.name, p.filename, p.size]),
      [
        ["title", null, 6],
        ["doc", "data.bin", 40000],
        ["untyped", "blob", 5],
        ["note", "note.txt", 3],
      ],
    );
    assert.equal(echo.parts[1].contentType, "application/x-test");
    assert.equal(echo.parts[1].bodyBase64, bytesToBase64Slow(patternBytes(40000)));
    spied.iframe.remove();
  });

  it("a Request object holding text FormData is read back from its multipart body", async () => {
    const spied = await spiedBridge();
    const form = new spied.win.FormData();
    form.append("a", "1");
    form.append("b", "två");
    const request = new spied.win.Request(apiUrl("/__diag/multipart-echo"), {
      method: "POST",
      body: form,
    });
    const echo = await (await spied.win.fetch(request)).json();
    assert.deepEqual(spied.lastRequest().args.request.body, {
      kind: "formData",
      fields: [
        { kind: "text", name: "a", value: "1" },
        { kind: "text", name: "b", value: "två" },
      ],
    });
    assert.deepEqual(echo.parts.map((p) => [p.name, p.size]), [["a", 1], ["b", 4]]);
    spied.iframe.remove();
  });

  it("the page's Request looks like the engine's own", async () => {
    // Frames never get the bridge, so a frame's Request is the engine's untouched one.
    const frame = await appFrame();
    const own = frame.contentWindow.Request;
    const describe = (R) => {
      let called = null;
      try {
        R("https://example.invalid/");
      } catch (error) {
        called = error.name;
      }
      const request = new R("https://example.invalid/");
      return {
        name: R.name,
        length: R.length,
        called,
        constructorLinks: R.prototype.constructor === R && request.constructor === R,
        instance: request instanceof R,
        clone: request.clone() instanceof R,
        prototypeKeys: Object.getOwnPropertyNames(R.prototype).sort(),
      };
    };
    assert.deepEqual(describe(Request), describe(own));
    frame.remove();
  });

  it("a Request with a body still reaches another origin intact", async () => {
    const request = new Request(foreignUrl("/__diag/echo"), { method: "POST", body: "kept" });
    const echo = await (await fetch(request)).json();
    assert.equal(atob(echo.bodyBase64), "kept");
  });

  it("a Request object for the API goes native", async () => {
    const request = new Request(apiUrl("/__diag/echo"), { method: "PATCH", body: "patched" });
    const echo = await (await fetch(request)).json();
    assert.equal(echo.method, "PATCH");
    assert.equal(atob(echo.bodyBase64), "patched");
    assert.equal(header(echo, "user-agent"), EXPECTED_UA);
  });

  harness.table(
    "HTTP error statuses resolve",
    [
      { name: "500", status: 500, statusText: "Internal Server Error", text: "boom" },
      { name: "404", status: 404, statusText: "Not Found", text: "{\"e\":1}" },
      { name: "204 without a body", status: 204, statusText: "No Content", text: "" },
    ],
    async ({ status, statusText, text }) => {
      const query = text ? "?type=text/plain&body=" + encodeURIComponent(text) : "";
      const response = await fetch(apiUrl("/__diag/status/" + status + query));
      assert.equal(response.status, status);
      assert.equal(response.statusText, statusText);
      assert.equal(response.ok, status >= 200 && status < 300);
      assert.equal(await response.text(), text);
    },
  );

  it("a transport failure rejects with the native message string", async () => {
    // Eleven redirects in a row exceed the native client's limit.
    const error = await assert.rejects(fetch(apiUrl("/__diag/redirect-chain/11")), () => {});
    assert.equal(typeof error, "string");
    assert.ok(error.startsWith("request transport failed: "), error);
  });

  harness.table(
    "redirects followed natively",
    [
      {
        name: "302 to another path",
        path: () => "/__diag/redirect?status=302&to=" + encodeURIComponent("/__diag/echo?to=1"),
        final: () => apiUrl("/__diag/echo?to=1"),
      },
      {
        name: "a chain of three",
        path: () => "/__diag/redirect-chain/3",
        final: () => apiUrl("/__diag/echo"),
      },
    ],
    async ({ path, final }) => {
      const response = await fetch(apiUrl(path()));
      assert.equal(response.status, 200);
      assert.equal(response.redirected, true);
      assert.equal(response.url, final());
      const descriptor = Object.getOwnPropertyDescriptor(response, "url");
      assert.deepEqual(
        [descriptor.writable, descriptor.enumerable, descriptor.configurable],
        [false, false, true],
      );
    },
  );

  it("answers reach the page byte for byte", async () => {
    const n = 0x8000 * 3 + 7;
    const response = await fetch(apiUrl("/__diag/bytes?n=" + n));
    assert.equal(response.headers.get("content-type"), "application/octet-stream");
    assert.ok(sameBytes(await response.arrayBuffer(), patternBytes(n)), "bytes differ");
  });

  // The bridge asks for large bodies beside the answer record; a caller that does not ask gets
  // them inside it, as before. A body beside the record is handed over once.
  it("large bodies come beside the record only when asked for, and only once", async () => {
    const ipc = window.__CASEMENT_IPC__;
    const record = (n) => ({ method: "GET", url: apiUrl("/__diag/bytes?n=" + n), headers: [] });
    const n = 200000;
    const inside = await ipc.invoke("bridge_native_http_request", { request: record(n) });
    assert.equal(inside.body.kind, "base64");
    const small = await ipc.invoke("bridge_native_http_request", {
      request: record(100),
      bodyDelivery: "channel",
    });
    assert.equal(small.body.kind, "base64");
    const beside = await ipc.invoke("bridge_native_http_request", {
      request: record(n),
      bodyDelivery: "channel",
    });
    assert.deepEqual(Object.keys(beside.body), ["kind", "url", "length"]);
    assert.equal(beside.body.kind, "channel");
    assert.equal(beside.body.length, n);
    const first = await fetch(beside.body.url);
    assert.ok(sameBytes(await first.arrayBuffer(), patternBytes(n)), "bytes differ");
    assert.equal((await fetch(beside.body.url)).status, 404);
  });

  // A large body reaches the page while the server still sends it: the server holds the second
  // half until the page, already holding its Response, lets it go. A body broken off after the
  // answer fails the page's read, as with the page's own fetch.
  harness.table(
    "large bodies are read while they arrive",
    [
      { name: "the rest follows", fail: false },
      { name: "the connection drops halfway", fail: true },
    ],
    async ({ fail }) => {
      const n = 400000;
      const tag = "held-" + Math.random().toString(36).slice(2);
      const path = "/__diag/held-bytes?n=" + n + "&tag=" + tag + (fail ? "&fail=1" : "");
      const response = await fetch(apiUrl(path));
      assert.equal(response.status, 200);
      assert.equal(response.headers.get("content-length"), String(n));
      await fetch(apiUrl("/__diag/release?tag=" + tag));
      if (!fail) {
        assert.ok(sameBytes(await response.arrayBuffer(), patternBytes(n)), "bytes differ");
        return;
      }
      let error = null;
      try {
        await response.arrayBuffer();
      } catch (caught) {
        error = caught;
      }
      assert.ok(error instanceof TypeError, "expected a TypeError, got " + error);
    },
  );

  // Large messages and answers take another carrier than small ones; both must be exact.
  harness.table(
    "large bodies cross the native side whole, both ways",
    [
      { name: "a download of 1 MiB and 3 bytes", size: 1024 * 1024 + 3, upload: false },
      // More than the shell keeps waiting for the page: the transfer holds off and goes on.
      { name: "a download of 24 MiB and 5 bytes", size: 24 * 1024 * 1024 + 5, upload: false },
      { name: "an upload of 1 MiB and 1 byte, echoed back", size: 1024 * 1024 + 1, upload: true },
    ],
    async ({ size, upload }) => {
      if (!upload) {
        const response = await fetch(apiUrl("/__diag/bytes?n=" + size));
        assert.ok(sameBytes(await response.arrayBuffer(), patternBytes(size)), "bytes differ");
        return;
      }
      const response = await fetch(apiUrl("/__diag/echo"), {
        method: "POST",
        body: patternBytes(size),
      });
      const echo = await response.json();
      assert.equal(echo.method, "POST");
      assert.ok(echo.bodyBase64 === bytesToBase64Slow(patternBytes(size)), "bytes differ");
    },
  );

  it("invalid UTF-8 arrives as the page's own fetch would see it", async () => {
    // The foreign origin serves the same endpoint to the page's own fetch.
    const bridged = await (await fetch(apiUrl("/__diag/invalid-utf8"))).text();
    const own = await (await fetch(foreignUrl("/__diag/invalid-utf8"))).text();
    assert.equal(bridged, own);
    assert.ok(bridged.includes("\uFFFD"), "replacement character");
  });

  describe("abort", () => {
    it("a signal aborted before the call rejects with its reason, and nothing is sent", async () => {
      const spied = await spiedBridge();
      const controller = new spied.win.AbortController();
      controller.abort();
      const error = await assert.rejects(
        spied.win.fetch(apiUrl("/__diag/echo?aborted=before"), { signal: controller.signal }),
        (e) => assert.equal(e.name, "AbortError"),
      );
      assert.ok(error === controller.signal.reason, "the signal's reason");
      await nextTask();
      assert.equal(spied.requests().length, 0, "no native request");
      spied.iframe.remove();
    });

    it("aborting while the native request runs rejects with AbortError", async () => {
      const spied = await spiedBridge();
      const controller = new spied.win.AbortController();
      const pending = spied.win.fetch(apiUrl("/__diag/delay?ms=3000"), {
        signal: controller.signal,
      });
      await spied.request(1);
      controller.abort();
      await assert.rejects(pending, (error) => assert.equal(error.name, "AbortError"));
      spied.iframe.remove();
    });
  });
});
