// Large request bodies: 64 KiB or more go to the native side as bytes on the shell's channel
// scheme, beside the request record, and reach the server exactly; smaller ones stay inside the
// record as Base64. A call given up ends its native transfer, and a body sent from a frame,
// which lacks the webview's key, reaches nothing.
"use strict";

const CHANNEL_FROM = 64 * 1024;

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The page's body of n pattern bytes in each form a page may hand over, made in the frame's
// own realm, as the page's scripts would.
const uploadForms = {
  ArrayBuffer: (W, bytes) => {
    const copy = new W.Uint8Array(bytes.length);
    copy.set(bytes);
    return copy.buffer;
  },
  Blob: (W, bytes) => new W.Blob([bytes], { type: "application/octet-stream" }),
  "typed array view with an offset": (W, bytes) => {
    const backing = new W.Uint8Array(bytes.length + 24);
    backing.fill(0xee);
    backing.set(bytes, 11);
    return new W.Uint8Array(backing.buffer, 11, bytes.length);
  },
  // Read whole by the bridge first: WebKit sends no stream bodies of its own.
  ReadableStream: (W, bytes) =>
    new W.ReadableStream({
      start(controller) {
        for (let at = 0; at < bytes.length; at += 1 << 20) {
          controller.enqueue(bytes.slice(at, at + (1 << 20)));
        }
        controller.close();
      },
    }),
};

function uploadCases(forms, sizes) {
  const cases = [];
  for (const form of forms) {
    for (const [label, size] of sizes) {
      cases.push({ name: form + ", " + label, form: form, size: size });
    }
  }
  return cases;
}

const uploadSizes = [
  ["64 KiB - 1", CHANNEL_FROM - 1],
  ["64 KiB", CHANNEL_FROM],
  ["10 MiB", 10 * 1024 * 1024],
];

describe("large request bodies", () => {
  harness.table(
    "fetch sends them as bytes beside the record, exactly",
    [
      ...uploadCases(Object.keys(uploadForms), uploadSizes.slice(0, 2)),
      ...uploadCases(["ArrayBuffer", "Blob"], uploadSizes.slice(2)),
    ],
    async ({ form, size }) => {
      const bytes = patternBytes(size);
      const spied = await spiedBridge();
      const response = await spied.win.fetch(apiUrl("/__diag/digest"), {
        method: "POST",
        body: uploadForms[form](spied.win, bytes),
        duplex: "half",
      });
      const seen = await response.json();
      assert.equal(seen.length, size);
      assert.equal(seen.sha256, await sha256Hex(bytes));
      const body = spied.lastRequest().args.request.body;
      assert.equal(body.kind, size >= CHANNEL_FROM ? "channel" : "bytes");
      if (body.kind === "channel") {
        assert.equal(body.length, size);
      }
      spied.iframe.remove();
    },
    { timeoutMs: 30000 },
  );

  harness.table(
    "XMLHttpRequest sends them the same way, with its upload progress",
    uploadCases(["Blob", "typed array view with an offset"], [["1 MiB", 1024 * 1024]]),
    async ({ form, size }) => {
      const bytes = patternBytes(size);
      const spied = await spiedBridge();
      const xhr = new spied.win.XMLHttpRequest();
      xhr.open("POST", apiUrl("/__diag/digest"));
      let total = null;
      xhr.upload.onloadend = (event) => {
        total = event.total;
      };
      const loaded = nextEvent(xhr, "loadend");
      xhr.send(uploadForms[form](spied.win, bytes));
      await loaded;
      const seen = JSON.parse(xhr.responseText);
      assert.equal(seen.length, size);
      assert.equal(seen.sha256, await sha256Hex(bytes));
      assert.equal(total, size);
      assert.equal(spied.lastRequest().args.request.body.kind, "channel");
      spied.iframe.remove();
    },
    { timeoutMs: 30000 },
  );

  // A large form keeps its multipart encoding: one of text fields is encoded in the page and
  // goes as bytes, one with a file keeps the native multipart writer (WebKit cannot encode it
  // in the page). The server sees the parts the page's own fetch sends to the foreign origin.
  harness.table(
    "a large form keeps its multipart encoding",
    [
      { name: "fetch, a file", xhr: false, file: true, kind: "formData" },
      { name: "XMLHttpRequest, a file", xhr: true, file: true, kind: "formData" },
      { name: "fetch, text fields", xhr: false, file: false, kind: "channel" },
      { name: "XMLHttpRequest, text fields", xhr: true, file: false, kind: "channel" },
    ],
    async ({ xhr, file, kind }) => {
      const bytes = patternBytes(1024 * 1024 + 3);
      const text = "ä".repeat(300 * 1024);
      const spied = await spiedBridge();
      const makeForm = (W) => {
        const form = new W.FormData();
        form.append("title", "héllo");
        if (file) {
          form.append("data", new W.File([bytes], "data.bin", { type: "application/x-test" }));
        } else {
          form.append("data", text);
        }
        return form;
      };
      async function send(url) {
        if (!xhr) {
          return (await spied.win.fetch(url, { method: "POST", body: makeForm(spied.win) })).json();
        }
        const request = new spied.win.XMLHttpRequest();
        request.open("POST", url);
        const loaded = nextEvent(request, "loadend");
        request.send(makeForm(spied.win));
        await loaded;
        return JSON.parse(request.responseText);
      }
      const bridged = await send(apiUrl("/__diag/multipart-echo"));
      const request = spied.lastRequest().args.request;
      assert.equal(request.body.kind, kind);
      const own = await send(foreignUrl("/__diag/multipart-echo"));
      assert.deepEqual(bridged, own);
      assert.equal(bridged.parts.length, 2);
      if (file) {
        assert.equal(bridged.parts[1].filename, "data.bin");
        assert.equal(bridged.parts[1].contentType, "application/x-test");
        assert.equal(bridged.parts[1].size, bytes.length);
        assert.ok(bridged.parts[1].bodyBase64 === bytesToBase64Slow(bytes), "file bytes differ");
      } else {
        assert.equal(bridged.parts[1].size, new TextEncoder().encode(text).length);
      }
      spied.iframe.remove();
    },
    { timeoutMs: 30000 },
  );

  it(
    "an upload the page aborts ends its native transfer",
    async () => {
      const tag = streamTag();
      const controller = new AbortController();
      const call = fetch(endlessUrl(tag, 100), {
        method: "POST",
        body: new Blob([patternBytes(10 * 1024 * 1024)]),
        signal: controller.signal,
      });
      await streamIn(tag, "open");
      controller.abort();
      await assert.rejects(call, (error) => assert.equal(error.name, "AbortError"));
      await streamIn(tag, "closed");
    },
    { timeoutMs: 20000 },
  );

  // A frame never holds the webview's key: its body is refused, and a call that names the id
  // it used gets no body from it.
  it("a body sent from a frame reaches no call", async () => {
    const iframe = await appFrame();
    const id = "0123456789abcdef".repeat(2);
    let refused = false;
    try {
      const response = await iframe.contentWindow.fetch(
        "casement-ipc://channel/upload/" + "0".repeat(64) + "/" + id,
        { method: "POST", headers: { "Content-Type": "text/plain" }, body: patternBytes(CHANNEL_FROM) },
      );
      refused = response.status === 403;
    } catch (_) {
      refused = true;
    }
    assert.ok(refused, "the frame's body was taken");
    iframe.remove();
    const url = apiUrl("/__diag/digest");
    const record = {
      method: "POST",
      url: url,
      headers: [],
      body: { kind: "channel", id: id, length: CHANNEL_FROM },
      timeoutMs: 1500,
    };
    await assert.rejects(
      window.__CASEMENT_IPC__.invoke("bridge_native_http_request", { request: record }),
      (error) => assert.ok(String(error).startsWith("request transport failed"), String(error)),
    );
  });

  // Reading a Blob body of a scheme request can bring WebKit down; a message from a frame, which
  // holds no key, is answered unread, and the page keeps working.
  it("a Blob message from a frame is answered unread", async () => {
    const iframe = await appFrame();
    for (const path of ["/invoke/" + "0".repeat(64), "/invoke"]) {
      try {
        await iframe.contentWindow.fetch("casement-ipc://channel" + path, {
          method: "POST",
          body: new iframe.contentWindow.Blob([patternBytes(CHANNEL_FROM)]),
        });
      } catch (_) {
        // refused by the scheme's CORS answer: what matters is that nothing broke
      }
    }
    iframe.remove();
    const answer = await fetch(apiUrl("/__diag/digest"), { method: "POST", body: "ok" });
    assert.equal(answer.status, 200);
  });
});
