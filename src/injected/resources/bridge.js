(function () {
  const CONFIG = __ZORVI_BRIDGE_CONFIG__;
  const SENTINEL = "__ZORVI_BRIDGE_INSTALLED__";

  if (window[SENTINEL]) {
    return;
  }

  const internals = window.__CASEMENT_IPC__;
  if (!internals || typeof internals.invoke !== "function") {
    console.warn(
      "[zorvi-bridge] The Casement IPC bridge is unavailable during initialization; " +
        "API requests keep using the page's own network stack.",
    );
    return;
  }

  const appBaseUrl = new URL(CONFIG.appBaseUrl);
  const apiBaseUrl = new URL(CONFIG.apiBaseUrl);
  const originalFetch = window.fetch.bind(window);
  const NativeXMLHttpRequest = window.XMLHttpRequest;
  const PREFIX = "[zorvi-bridge] ";

  // ---------------------------------------------------------------------------------------
  // Logging and the native command channel.

  function forwardToNativeLog(level, message, extra) {
    const commands = CONFIG.commands;
    if (!commands || !commands.debugLog) {
      return;
    }
    try {
      let text = "[" + level + "] " + message;
      if (extra !== undefined) {
        text += " " + JSON.stringify(extra);
      }
      Promise.resolve(bridgeInvoke(commands.debugLog, { message: text })).catch(() => {});
    } catch (_) {
      // Forwarding is best effort; the console line below still appears.
    }
  }

  function log(message, extra) {
    forwardToNativeLog("log", message, extra);
    if (extra === undefined) {
      console.log(PREFIX + message);
    } else {
      console.log(PREFIX + message, extra);
    }
  }

  function warn(message, extra) {
    forwardToNativeLog("warn", message, extra);
    if (extra === undefined) {
      console.warn(PREFIX + message);
    } else {
      console.warn(PREFIX + message, extra);
    }
  }

  function bridgeInvoke(command, args) {
    return internals.invoke(command, args === undefined ? {} : args);
  }

  function toAbsoluteUrl(input) {
    try {
      return new URL(input, window.location.href);
    } catch (_) {
      return null;
    }
  }

  // The URL parser drops an explicit default port, so "port" compares effective ports.
  function isApiUrl(url) {
    return (
      url !== null &&
      url !== undefined &&
      url.protocol === apiBaseUrl.protocol &&
      url.hostname === apiBaseUrl.hostname &&
      url.port === apiBaseUrl.port
    );
  }

  // Page handlers must not break the request that runs them: report and go on, as the
  // browser does for its own event handlers.
  function reportException(error) {
    if (typeof window.reportError === "function") {
      window.reportError(error);
    } else {
      setTimeout(() => {
        throw error;
      });
    }
  }

  // ---------------------------------------------------------------------------------------
  // Bodies and records.

  function makeAbortError() {
    try {
      return new DOMException("The operation was aborted.", "AbortError");
    } catch (_) {
      const error = new Error("The operation was aborted.");
      error.name = "AbortError";
      return error;
    }
  }

  // The engine's own Base64 where it has one: taken at installation, before page scripts run,
  // and many times faster than building a binary string for btoa and atob.
  const nativeToBase64 =
    typeof Uint8Array.prototype.toBase64 === "function" ? Uint8Array.prototype.toBase64 : null;
  const nativeFromBase64 =
    typeof Uint8Array.fromBase64 === "function" ? Uint8Array.fromBase64.bind(Uint8Array) : null;

  function bytesToBase64(buffer) {
    if (!buffer) {
      return "";
    }
    const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    if (bytes.length === 0) {
      return "";
    }
    if (nativeToBase64) {
      return nativeToBase64.call(bytes);
    }
    // fromCharCode takes one argument per byte; chunks keep each call within engine limits.
    const chunks = [];
    for (let offset = 0; offset < bytes.length; offset += 0x8000) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(offset, offset + 0x8000)));
    }
    return btoa(chunks.join(""));
  }

  function base64ToBytes(base64) {
    if (!base64) {
      return new Uint8Array(0);
    }
    if (nativeFromBase64) {
      return nativeFromBase64(base64);
    }
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  async function formDataFields(form) {
    const fields = [];
    for (const [name, value] of form.entries()) {
      if (typeof value === "string") {
        fields.push({ kind: "text", name: name, value: value });
        continue;
      }
      const field = { kind: "file", name: name };
      if (typeof value.name === "string") {
        field.fileName = value.name;
      }
      if (value.type) {
        field.mimeType = value.type;
      }
      field.base64 = bytesToBase64(await value.arrayBuffer());
      fields.push(field);
    }
    return fields;
  }

  // `sourceForm` is the FormData the page passed, when it passed one. WebKit cannot read back
  // a multipart body that holds files, so its entries are taken from the object itself.
  async function serializeRequestBody(request, sourceForm) {
    if (request.method === "GET" || request.method === "HEAD") {
      return { kind: "empty" };
    }
    const contentType = request.headers.get("content-type") || "";
    if (contentType.toLowerCase().includes("multipart/form-data")) {
      try {
        // A copy, so that the raw-bytes fallback can still read the request's own body.
        const form = sourceForm || (await request.clone().formData());
        return { kind: "formData", fields: await formDataFields(form) };
      } catch (error) {
        warn("failed to serialize FormData, falling back to raw bytes", error);
      }
    }
    const buffer = await request.arrayBuffer();
    if (!buffer || buffer.byteLength === 0) {
      return { kind: "empty" };
    }
    return { kind: "bytes", base64: bytesToBase64(buffer) };
  }

  function collectHeaders(headers) {
    const entries = [];
    for (const [name, value] of headers) {
      entries.push({ name: name, value: value });
    }
    return entries;
  }

  function pageLocation() {
    return { pageOrigin: window.location.origin, pageUrl: window.location.href };
  }

  // Building the Request consumes the body of a Request passed as input, so the page's own
  // fetch gets the untouched original and the bridge works on a copy. The body is read only
  // for calls that go to the native side: uploads elsewhere are not copied for nothing.
  function normalizeFetchRequest(input, init) {
    const source = input instanceof Request ? input.clone() : input;
    const request = new Request(source, init);
    const url = toAbsoluteUrl(request.url);
    return { url: url, request: request };
  }

  async function buildFetchPayload(url, request, init) {
    const sourceForm = init && init.body instanceof FormData ? init.body : null;
    const location = pageLocation();
    return {
      method: request.method.toUpperCase(),
      url: url ? url.href : request.url,
      headers: collectHeaders(request.headers),
      body: await serializeRequestBody(request, sourceForm),
      pageOrigin: location.pageOrigin,
      pageUrl: location.pageUrl,
    };
  }

  function defineResponseMetadata(response, nativeResponse) {
    try {
      Object.defineProperty(response, "url", {
        value: nativeResponse.url,
        configurable: true,
        enumerable: false,
        writable: false,
      });
    } catch (_) {}
    try {
      Object.defineProperty(response, "redirected", {
        value: Boolean(nativeResponse.redirected),
        configurable: true,
        enumerable: false,
        writable: false,
      });
    } catch (_) {}
    return response;
  }

  function createResponse(nativeResponse) {
    const headers = new Headers();
    for (const entry of nativeResponse.headers || []) {
      headers.append(entry.name, entry.value);
    }
    const body = nativeResponse.body;
    let content = null;
    if (body && body.kind === "text") {
      content = body.text;
    } else if (body && body.kind === "base64") {
      content = base64ToBytes(body.base64);
    }
    const response = new Response(content, {
      status: nativeResponse.status,
      statusText: nativeResponse.statusText || "",
      headers: headers,
    });
    return defineResponseMetadata(response, nativeResponse);
  }

  function buildAbortPromise(signal) {
    if (!signal) {
      return null;
    }
    if (signal.aborted) {
      return Promise.reject(makeAbortError());
    }
    return new Promise((_, reject) => {
      signal.addEventListener("abort", () => reject(makeAbortError()), { once: true });
    });
  }

  // ---------------------------------------------------------------------------------------
  // fetch.

  async function bridgedFetch(input, init) {
    const { url, request } = normalizeFetchRequest(input, init);
    if (!isApiUrl(url)) {
      return originalFetch(input, init);
    }
    const payload = await buildFetchPayload(url, request, init);
    let pending;
    try {
      const answer = bridgeInvoke(CONFIG.commands.nativeHttpRequest, { request: payload }).then(
        createResponse,
      );
      const aborted = buildAbortPromise(request.signal);
      pending = aborted ? Promise.race([answer, aborted]) : answer;
    } catch (error) {
      const message = error && error.message ? error.message : String(error);
      throw new TypeError(message);
    }
    return pending;
  }

  // ---------------------------------------------------------------------------------------
  // XMLHttpRequest.

  const PIPED_EVENTS = [
    "readystatechange",
    "load",
    "error",
    "abort",
    "timeout",
    "loadend",
    "loadstart",
    "progress",
  ];

  function utf8Decode(bytes) {
    return new TextDecoder().decode(bytes);
  }

  function exactBuffer(bytes) {
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  }

  class BridgeXMLHttpRequest extends EventTarget {
    constructor() {
      super();
      this._native = new NativeXMLHttpRequest();
      this._requestHeaders = new Map();
      this._responseHeaders = new Map();
      this._intercept = false;
      this._method = "GET";
      this._url = "";
      this._readyState = 0;
      this._response = null;
      this._responseText = "";
      this._responseType = "";
      this._status = 0;
      this._statusText = "";
      this._responseURL = "";
      this._aborted = false;
      // Each open starts a new request; an answer for an earlier one is dropped.
      this._generation = 0;
      this.withCredentials = false;
      this.timeout = 0;
      this.upload = new EventTarget();
      this.onreadystatechange = null;
      this.onload = null;
      this.onerror = null;
      this.onabort = null;
      this.ontimeout = null;
      this.onloadend = null;
      this.onloadstart = null;
      this.onprogress = null;
      this._pipeNativeEvents();
    }

    get readyState() {
      return this._intercept ? this._readyState : this._native.readyState;
    }

    get response() {
      return this._intercept ? this._response : this._native.response;
    }

    get responseText() {
      return this._intercept ? this._responseText : this._native.responseText;
    }

    get responseURL() {
      return this._intercept ? this._responseURL : this._native.responseURL;
    }

    get status() {
      return this._intercept ? this._status : this._native.status;
    }

    get statusText() {
      return this._intercept ? this._statusText : this._native.statusText;
    }

    get responseType() {
      return this._responseType;
    }

    set responseType(value) {
      this._responseType = value ? String(value) : "";
      if (!this._intercept) {
        this._native.responseType = this._responseType;
      }
    }

    open(...args) {
      const [method, url] = args;
      const resolved = toAbsoluteUrl(url);
      this._generation++;
      this._method = method ? String(method).toUpperCase() : "GET";
      this._url = resolved ? resolved.href : String(url);
      this._intercept = isApiUrl(resolved);
      this._aborted = false;
      this._requestHeaders = new Map();
      this._responseHeaders = new Map();
      this._response = null;
      this._status = 0;
      this._responseText = "";
      this._statusText = "";
      this._responseURL = "";
      if (!this._intercept) {
        this._native.responseType = this._responseType;
        this._native.timeout = this.timeout;
        this._native.withCredentials = this.withCredentials;
        return this._native.open(...args);
      }
      this._setReadyState(1);
    }

    setRequestHeader(name, value) {
      if (!this._intercept) {
        return this._native.setRequestHeader(name, value);
      }
      this._requestHeaders.set(String(name), String(value));
    }

    send(body) {
      if (!this._intercept) {
        // Pages commonly set these between open and send; the page's own request must see them.
        this._native.timeout = this.timeout;
        this._native.withCredentials = this.withCredentials;
        return this._native.send(body);
      }
      this._sendIntercepted(body);
    }

    async _sendIntercepted(body) {
      const generation = this._generation;
      let timedOut = false;
      let timer = null;
      const abandoned = () => timedOut || this._aborted || generation !== this._generation;

      const timeoutMs = this.timeout;
      const startedAt = performance.now();
      const onTimeout = () => {
        timer = null;
        timedOut = true;
        this.abort();
        this._emit("timeout");
        this._emit("loadend");
      };

      this._emit("loadstart");
      if (timeoutMs > 0) {
        timer = setTimeout(onTimeout, timeoutMs);
      }
      try {
        const headers = [];
        for (const [name, value] of this._requestHeaders) {
          headers.push({ name: name, value: value });
        }
        const request = new Request(this._url, {
          method: this._method,
          headers: new Headers(headers.map((entry) => [entry.name, entry.value])),
          body: body,
        });
        const serialized = await serializeRequestBody(
          request,
          body instanceof FormData ? body : null,
        );
        // A body whose type the browser derives (text, URLSearchParams, a typed Blob) keeps
        // that type unless the page chose one; multipart bodies get theirs natively.
        const derivedType = request.headers.get("content-type");
        if (
          serialized.kind === "bytes" &&
          derivedType &&
          !headers.some((entry) => entry.name.toLowerCase() === "content-type")
        ) {
          headers.push({ name: "Content-Type", value: derivedType });
        }
        const location = pageLocation();
        const payload = {
          method: this._method,
          url: this._url,
          headers: headers,
          body: serialized,
          pageOrigin: location.pageOrigin,
          pageUrl: location.pageUrl,
        };
        if (timeoutMs > 0) {
          payload.timeoutMs = timeoutMs;
        }
        const answer = await bridgeInvoke(CONFIG.commands.nativeHttpRequest, { request: payload });
        if (abandoned()) {
          return;
        }
        this._status = answer.status;
        this._statusText = answer.statusText || "";
        this._responseURL = answer.url || this._url;
        this._responseHeaders = new Map();
        for (const entry of answer.headers || []) {
          this._responseHeaders.set(String(entry.name).toLowerCase(), entry.value);
        }
        this._setReadyState(2);
        if (abandoned()) {
          return;
        }
        this._decodeResponse(answer.body);
        this._setReadyState(3);
        if (abandoned()) {
          return;
        }
        this._setReadyState(4);
        if (abandoned()) {
          return;
        }
        this._emit("load");
        this._emit("loadend");
      } catch (error) {
        if (abandoned()) {
          return;
        }
        // The native side enforces the same limit, so its time-out failure can overtake the
        // page timer; past the deadline the request ends as a time-out either way.
        if (timer !== null && performance.now() - startedAt >= timeoutMs) {
          clearTimeout(timer);
          onTimeout();
          return;
        }
        warn("intercepted XHR request failed", error);
        this._status = 0;
        this._statusText = "";
        this._setReadyState(4);
        this._emit("error");
        this._emit("loadend");
      } finally {
        if (timer !== null) {
          clearTimeout(timer);
        }
      }
    }

    _decodeResponse(body) {
      const type = this._responseType;
      if (!body || body.kind === "empty") {
        this._response = type === "arraybuffer" ? new ArrayBuffer(0) : "";
        this._responseText = "";
        return;
      }
      const contentType = this.getResponseHeader("content-type");
      if (body.kind === "text") {
        const text = body.text;
        if (type === "json") {
          this._response = text === "" ? null : JSON.parse(text);
        } else if (type === "blob") {
          this._response = new Blob([text], { type: contentType || "text/plain" });
        } else if (type === "arraybuffer") {
          this._response = exactBuffer(new TextEncoder().encode(text));
        } else {
          this._response = text;
        }
        this._responseText = text;
        return;
      }
      const bytes = base64ToBytes(body.base64);
      if (type === "blob") {
        this._response = new Blob([bytes], { type: contentType || "application/octet-stream" });
        this._responseText = "";
      } else if (type === "arraybuffer") {
        this._response = exactBuffer(bytes);
        this._responseText = "";
      } else {
        const text = utf8Decode(bytes);
        this._response = type === "json" ? (text === "" ? null : JSON.parse(text)) : text;
        this._responseText = text;
      }
    }

    abort() {
      this._aborted = true;
      if (!this._intercept) {
        return this._native.abort();
      }
      this._status = 0;
      this._statusText = "";
      this._setReadyState(4);
      this._emit("abort");
    }

    getAllResponseHeaders() {
      if (!this._intercept) {
        return this._native.getAllResponseHeaders();
      }
      const lines = [];
      for (const [name, value] of this._responseHeaders) {
        lines.push(name + ": " + value);
      }
      return lines.join("\r\n");
    }

    getResponseHeader(name) {
      if (!this._intercept) {
        return this._native.getResponseHeader(name);
      }
      const value = this._responseHeaders.get(String(name).toLowerCase());
      return value ? value : null;
    }

    overrideMimeType(mimeType) {
      if (!this._intercept) {
        return this._native.overrideMimeType(mimeType);
      }
    }

    _setReadyState(state) {
      this._readyState = state;
      this._emit("readystatechange");
    }

    _emit(name, source) {
      // Progress events keep their byte counts when they come from the page's own request.
      const event =
        source instanceof ProgressEvent
          ? new ProgressEvent(name, {
              lengthComputable: source.lengthComputable,
              loaded: source.loaded,
              total: source.total,
            })
          : new Event(name);
      this.dispatchEvent(event);
      const handler = this["on" + name];
      if (typeof handler === "function") {
        try {
          handler.call(this, event);
        } catch (error) {
          reportException(error);
        }
      }
    }

    _pipeNativeEvents() {
      for (const name of PIPED_EVENTS) {
        this._native.addEventListener(name, (event) => {
          if (!this._intercept) {
            this._emit(name, event);
          }
        });
      }
    }
  }

  BridgeXMLHttpRequest.UNSENT = 0;
  BridgeXMLHttpRequest.OPENED = 1;
  BridgeXMLHttpRequest.HEADERS_RECEIVED = 2;
  BridgeXMLHttpRequest.LOADING = 3;
  BridgeXMLHttpRequest.DONE = 4;

  // ---------------------------------------------------------------------------------------
  // Installation. Sign-in navigation interception (window.open, then Location assign and
  // replace) belongs before the fetch and XMLHttpRequest replacements, the capture-phase
  // click listener right after them, and the page API object after the sentinel.

  window.fetch = bridgedFetch;
  window.XMLHttpRequest = BridgeXMLHttpRequest;

  Object.defineProperty(window, SENTINEL, {
    value: true,
    configurable: false,
    enumerable: false,
    writable: false,
  });

  log("installed API fetch/XHR bridge for " + apiBaseUrl.origin);
})();
