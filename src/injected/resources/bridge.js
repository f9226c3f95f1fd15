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

  // A large response body comes beside the answer, as raw bytes fetched once from the
  // runtime's channel scheme, when the page's policy lets that scheme be fetched; else inside
  // the answer as Base64. Asked once, at installation, before the first request needs it.
  const channelUsable =
    typeof internals.__channelUsable === "function"
      ? internals.__channelUsable()
      : Promise.resolve(false);

  async function nativeHttpArgs(payload, requestId) {
    const args = { request: payload, requestId: requestId };
    if (await channelUsable) {
      args.bodyDelivery = "channel";
    }
    return args;
  }

  // Every proxied call has an id, by which the page's side calls its native transfer off when
  // nobody wants the answer any more (an abort, a time-out, a cancelled body).
  const getRandomValues = window.crypto.getRandomValues.bind(window.crypto);
  const NativeReadableStream = window.ReadableStream;

  function newRequestId() {
    const words = new Uint32Array(4);
    getRandomValues(words);
    return Array.from(words, (word) => word.toString(16).padStart(8, "0")).join("");
  }

  function cancelNative(requestId) {
    const command = CONFIG.commands.nativeHttpCancel;
    if (!command || !requestId) {
      return;
    }
    Promise.resolve(bridgeInvoke(command, { requestId: requestId })).catch(() => {});
  }

  // A streamed body that ends with the call: when the signal fires or the reader is cancelled,
  // the native transfer is called off and the next read rejects with an AbortError, as with
  // the page's own fetch. It reads from the source only as fast as the page reads.
  function endingBody(source, signal, requestId) {
    const reader = source.getReader();
    let controller = null;
    let onAbort = null;
    const stop = () => {
      if (signal && onAbort) {
        signal.removeEventListener("abort", onAbort);
      }
    };
    onAbort = () => {
      stop();
      cancelNative(requestId);
      reader.cancel().catch(() => {});
      if (controller) {
        try {
          controller.error(makeAbortError());
        } catch (_) {}
      }
    };
    return new NativeReadableStream({
      start(c) {
        controller = c;
        if (signal) {
          if (signal.aborted) {
            onAbort();
          } else {
            signal.addEventListener("abort", onAbort, { once: true });
          }
        }
      },
      pull(c) {
        return reader.read().then(
          ({ value, done }) => {
            if (done) {
              stop();
              c.close();
            } else {
              c.enqueue(value);
            }
          },
          (error) => {
            stop();
            c.error(error);
          },
        );
      },
      cancel(reason) {
        stop();
        cancelNative(requestId);
        return reader.cancel(reason);
      },
    });
  }

  async function fetchChannelBody(body) {
    const pushed =
      typeof internals.__pushedBody === "function" ? internals.__pushedBody(body.url) : null;
    if (pushed !== null) {
      return new Response(pushed);
    }
    const response = await originalFetch(body.url);
    if (!response.ok) {
      throw new TypeError("the response body could not be read");
    }
    return response;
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

  // The entries of a FormData as they are now: a Request or a send takes its body when it is
  // made, so later changes to the page's object must not reach the request.
  function formDataSnapshot(form) {
    return Array.from(form.entries());
  }

  async function formDataFields(entries) {
    const fields = [];
    for (const [name, value] of entries) {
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

  // Bodies of this size or more go to the native side as bytes on the runtime's channel
  // scheme, beside the record, instead of as Base64 inside it: no encoding, and the native
  // side sends them on as they arrive.
  const RAW_UPLOAD_SIZE = 64 * 1024;
  const sendChannelBody =
    typeof internals.__sendBody === "function" ? internals.__sendBody : null;
  const NativeBlob = window.Blob;
  const NativeFormData = window.FormData;
  const NativeResponse = window.Response;

  // A page's body that can go to the channel without the Request's copy being read: a Blob,
  // or a copy of a buffer's bytes taken at once, as a request takes its body when it is made.
  function rawBodySource(body) {
    if (!sendChannelBody) {
      return null;
    }
    if (body instanceof NativeBlob) {
      return body;
    }
    if (body instanceof ArrayBuffer && body.byteLength >= RAW_UPLOAD_SIZE) {
      return body.slice(0);
    }
    if (ArrayBuffer.isView(body) && body.byteLength >= RAW_UPLOAD_SIZE) {
      return new Uint8Array(body.buffer, body.byteOffset, body.byteLength).slice().buffer;
    }
    return null;
  }

  // Sends a large body beside the record; the record's body, or null where it stays inside.
  async function channelBody(source) {
    const length = source instanceof NativeBlob ? source.size : source.byteLength;
    if (!sendChannelBody || length < RAW_UPLOAD_SIZE) {
      return null;
    }
    const id = await sendChannelBody(source);
    return id === null ? null : { kind: "channel", id: id, length: length };
  }

  // A large form of text fields is encoded here, by the engine's own multipart writer, and goes
  // as bytes with the type that names its boundary; the page's own Content-Type gives way to it.
  // A form with files cannot be encoded here and keeps the native multipart writer.
  async function channelForm(entries) {
    if (!sendChannelBody) {
      return null;
    }
    let size = 0;
    for (const [, value] of entries) {
      size += typeof value === "string" ? value.length : value.size;
    }
    if (size < RAW_UPLOAD_SIZE) {
      return null;
    }
    const form = new NativeFormData();
    for (const [name, value] of entries) {
      form.append(name, value);
    }
    const encoded = new NativeResponse(form);
    const contentType = encoded.headers.get("content-type");
    let bytes;
    try {
      bytes = await encoded.arrayBuffer();
    } catch (_) {
      // WebKit cannot read back a form that holds files; its fields go inside the record.
      return null;
    }
    const body = await channelBody(bytes);
    return body === null ? null : { body: body, contentType: contentType };
  }

  // The record's body and, for a form encoded here, the Content-Type it must go with.
  // `sourceForm` holds the entries of the FormData the page built the body from, when it did.
  // WebKit cannot read back a multipart body that holds files, so they are taken from there.
  // `source` is the page's body where rawBodySource took it.
  async function serializeRequestBody(request, sourceForm, source) {
    if (request.method === "GET" || request.method === "HEAD") {
      return { body: { kind: "empty" } };
    }
    const contentType = request.headers.get("content-type") || "";
    if (contentType.toLowerCase().includes("multipart/form-data")) {
      try {
        // A copy, so that the raw-bytes fallback can still read the request's own body.
        const entries = sourceForm || formDataSnapshot(await request.clone().formData());
        const encoded = await channelForm(entries);
        if (encoded) {
          return encoded;
        }
        return { body: { kind: "formData", fields: await formDataFields(entries) } };
      } catch (error) {
        warn("failed to serialize FormData, falling back to raw bytes", error);
      }
    }
    if (source) {
      const sent = await channelBody(source);
      if (sent) {
        return { body: sent };
      }
    }
    const buffer = await request.arrayBuffer();
    if (!buffer || buffer.byteLength === 0) {
      return { body: { kind: "empty" } };
    }
    if (!source && buffer.byteLength >= RAW_UPLOAD_SIZE) {
      const sent = await channelBody(buffer);
      if (sent) {
        return { body: sent };
      }
    }
    return { body: { kind: "bytes", base64: bytesToBase64(buffer) } };
  }

  // The page's headers with a form's own Content-Type in place of any the page gave.
  function withContentType(entries, contentType) {
    if (!contentType) {
      return entries;
    }
    const kept = entries.filter((entry) => entry.name.toLowerCase() !== "content-type");
    kept.push({ name: "Content-Type", value: contentType });
    return kept;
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
    const source = input instanceof NativeRequest ? input.clone() : input;
    const request = new NativeRequest(source, init);
    const url = toAbsoluteUrl(request.url);
    return { url: url, request: request };
  }

  async function buildFetchPayload(url, request, sourceForm, source) {
    const location = pageLocation();
    const serialized = await serializeRequestBody(request, sourceForm, source);
    return {
      method: request.method.toUpperCase(),
      url: url ? url.href : request.url,
      headers: withContentType(collectHeaders(request.headers), serialized.contentType),
      body: serialized.body,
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

  // WebKit's own fetch hands over whatever status the server sent; a Response cannot be made
  // with one outside 200 to 599, so such a status is put on afterwards.
  function isConstructibleStatus(status) {
    return Number.isInteger(status) && status >= 200 && status <= 599;
  }

  async function createResponse(nativeResponse, signal, requestId) {
    const headers = new Headers();
    for (const entry of nativeResponse.headers || []) {
      headers.append(entry.name, entry.value);
    }
    const body = nativeResponse.body;
    let content = null;
    let length = 0;
    if (body && body.kind === "text") {
      content = new TextEncoder().encode(body.text);
      length = content.length;
    } else if (body && body.kind === "base64") {
      content = base64ToBytes(body.base64);
      length = content.length;
    } else if (body && body.kind === "channel") {
      // The page reads the bytes as they come, never as text; their length is known when the
      // server announced it.
      content = endingBody((await fetchChannelBody(body)).body, signal, requestId);
      length = body.length;
    }
    // The native side leaves out the transport's length headers; the body as delivered has
    // this length, which download progress (and the page's own fetch) reports.
    if (content !== null && length !== undefined && !headers.has("content-length")) {
      headers.set("content-length", String(length));
    }
    const status = nativeResponse.status;
    const constructible = isConstructibleStatus(status);
    const response = new Response(content, {
      status: constructible ? status : 200,
      statusText: nativeResponse.statusText || "",
      headers: headers,
    });
    if (!constructible) {
      for (const [name, value] of [
        ["status", status],
        ["ok", false],
      ]) {
        try {
          Object.defineProperty(response, name, {
            value: value,
            configurable: true,
            enumerable: false,
            writable: false,
          });
        } catch (_) {}
      }
    }
    return defineResponseMetadata(response, nativeResponse);
  }

  // As WebKit's own fetch: a call whose signal is already aborted rejects with the signal's
  // reason; an abort that comes later rejects with a new AbortError.
  function abortReason(signal) {
    return signal.reason !== undefined ? signal.reason : makeAbortError();
  }

  // The signal the page itself holds: the one in init, or the one a Request was made with. A
  // Request's own signal only follows that one, and WebKit loses the link once the Request is
  // collected, while the call is still running.
  function callerSignal(input, init) {
    if (init !== null && init !== undefined && init.signal !== undefined) {
      return init.signal;
    }
    if (!(input instanceof NativeRequest)) {
      return null;
    }
    return requestSignals.has(input) ? requestSignals.get(input) : input.signal;
  }

  // Settles with the answer, or rejects with an AbortError once the signal fires; the
  // listener goes when the call ends, so a long-lived signal does not collect them.
  function untilAborted(signal, answer, requestId) {
    if (!signal) {
      return answer;
    }
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        cancelNative(requestId);
        reject(makeAbortError());
      };
      signal.addEventListener("abort", onAbort, { once: true });
      answer.then(
        (value) => {
          signal.removeEventListener("abort", onAbort);
          resolve(value);
        },
        (error) => {
          signal.removeEventListener("abort", onAbort);
          reject(error);
        },
      );
    });
  }

  // ---------------------------------------------------------------------------------------
  // What the page made a Request from. WebKit cannot read back a multipart body that holds
  // files, and a Request's signal only follows the page's, so the page's Request constructor
  // is wrapped to keep the entries of a FormData body and the signal the page gave, and
  // clone() hands them on. Every object made stays a real Request of the page's own class.

  const NativeRequest = window.Request;
  const requestForms = new WeakMap();
  const requestSignals = new WeakMap();

  function formForRequest(input, init) {
    if (init !== null && init !== undefined && init.body !== undefined) {
      return init.body instanceof FormData ? formDataSnapshot(init.body) : null;
    }
    return input instanceof NativeRequest ? requestForms.get(input) || null : null;
  }

  function Request(input) {
    if (new.target === undefined) {
      // The native constructor's own error for a call without new.
      return NativeRequest.apply(this, arguments);
    }
    const init = arguments[1];
    const target = new.target === Request ? NativeRequest : new.target;
    const request = Reflect.construct(NativeRequest, arguments, target);
    const form = formForRequest(input, init);
    if (form) {
      requestForms.set(request, form);
    }
    const signal = callerSignal(input, init);
    if (signal) {
      requestSignals.set(request, signal);
    }
    return request;
  }
  Request.prototype = NativeRequest.prototype;

  function installRequestWrapper() {
    const prototype = NativeRequest.prototype;
    const cloneDescriptor = Object.getOwnPropertyDescriptor(prototype, "clone");
    const nativeClone = cloneDescriptor.value;
    cloneDescriptor.value = {
      clone() {
        const copy = nativeClone.call(this);
        const form = requestForms.get(this);
        if (form) {
          requestForms.set(copy, form);
        }
        const signal = requestSignals.get(this);
        if (signal) {
          requestSignals.set(copy, signal);
        }
        return copy;
      },
    }.clone;
    Object.defineProperty(prototype, "clone", cloneDescriptor);
    const constructorDescriptor = Object.getOwnPropertyDescriptor(prototype, "constructor");
    constructorDescriptor.value = Request;
    Object.defineProperty(prototype, "constructor", constructorDescriptor);
    window.Request = Request;
  }

  // ---------------------------------------------------------------------------------------
  // fetch.

  async function bridgedFetch(input, init) {
    const { url, request } = normalizeFetchRequest(input, init);
    if (!isApiUrl(url)) {
      return originalFetch(input, init);
    }
    const signal = callerSignal(input, init);
    if (signal && signal.aborted) {
      throw abortReason(signal);
    }
    // Taken before anything is awaited: later changes to the page's buffer must not reach it.
    const source =
      init !== null && init !== undefined && request.method !== "GET" && request.method !== "HEAD"
        ? rawBodySource(init.body)
        : null;
    const payload = await buildFetchPayload(url, request, formForRequest(input, init), source);
    // Aborted while the body was read: the page's own fetch would send nothing either.
    if (signal && signal.aborted) {
      throw makeAbortError();
    }
    const requestId = newRequestId();
    let answer;
    try {
      answer = nativeHttpArgs(payload, requestId)
        .then((args) => bridgeInvoke(CONFIG.commands.nativeHttpRequest, args))
        .then((nativeResponse) => createResponse(nativeResponse, signal, requestId));
    } catch (error) {
      const message = error && error.message ? error.message : String(error);
      throw new TypeError(message);
    }
    return untilAborted(signal, answer, requestId);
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

  // The events of a request's progress, which carry byte counts, in the order they are piped
  // for the upload; readystatechange is a plain Event.
  const PROGRESS_EVENTS = ["loadstart", "progress", "load", "error", "abort", "timeout", "loadend"];

  function makeEvent(name, counts) {
    if (!PROGRESS_EVENTS.includes(name)) {
      return new Event(name);
    }
    return new ProgressEvent(name, {
      lengthComputable: Boolean(counts && counts.lengthComputable),
      loaded: counts ? counts.loaded : 0,
      total: counts ? counts.total : 0,
    });
  }

  // The whole body at once; as with the page's own request, a length of 0 is not computable,
  // nor is that of a body decoded from a content coding (its Content-Length counts the encoded
  // bytes).
  function wholeBody(length, encoded) {
    if (encoded) {
      return { lengthComputable: false, loaded: length, total: 0 };
    }
    return { lengthComputable: length > 0, loaded: length, total: length };
  }

  // Dispatches to the listeners, then calls the handler property with the target as this.
  function emitOn(target, name, counts) {
    const event = makeEvent(name, counts);
    target.dispatchEvent(event);
    const handler = target["on" + name];
    if (typeof handler === "function") {
      try {
        handler.call(target, event);
      } catch (error) {
        reportException(error);
      }
    }
  }

  function utf8Decode(bytes) {
    return new TextDecoder().decode(bytes);
  }

  // responseText follows the charset the answer declares, as the page's own request does.
  function charsetDecode(bytes, contentType) {
    const match = /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(contentType || "");
    if (match) {
      try {
        return new TextDecoder(match[1]).decode(bytes);
      } catch (_) {
        // An unknown label reads as UTF-8.
      }
    }
    return utf8Decode(bytes);
  }

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  function exactBuffer(bytes) {
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  }

  function base64Length(base64) {
    const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
    return (base64.length / 4) * 3 - padding;
  }

  // The bytes an upload carries: exact for raw bodies; for a form, its fields without the
  // multipart framing, which the native side writes.
  function requestBodyLength(body) {
    if (body.kind === "channel") {
      return body.length;
    }
    if (body.kind === "bytes") {
      return base64Length(body.base64);
    }
    if (body.kind === "formData") {
      let length = 0;
      for (const field of body.fields) {
        length += field.kind === "text" ? utf8Length(field.value) : base64Length(field.base64);
      }
      return length;
    }
    return 0;
  }

  // Script never reads the cookies an answer sets, as with the page's own request.
  function isHiddenResponseHeader(name) {
    return name === "set-cookie" || name === "set-cookie2";
  }

  class BridgeXMLHttpRequestUpload extends EventTarget {
    constructor() {
      super();
      this._listened = false;
      for (const name of PROGRESS_EVENTS) {
        this["on" + name] = null;
      }
    }

    addEventListener(type, listener, options) {
      if (listener) {
        this._listened = true;
      }
      return super.addEventListener(type, listener, options);
    }

    // Upload events are only made for a page that listens, as the page's own request does.
    _wanted() {
      return this._listened || PROGRESS_EVENTS.some((name) => typeof this["on" + name] === "function");
    }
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
      // The request in flight in intercept mode; open, abort, a time-out or an error clear it,
      // and an answer for any other is dropped.
      this._run = null;
      this._sendFlag = false;
      this._uploadComplete = true;
      this._uploadListened = false;
      this._uploadPiped = false;
      this.withCredentials = false;
      this.timeout = 0;
      this.upload = new BridgeXMLHttpRequestUpload();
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
      if (!this._intercept) {
        return this._native.response;
      }
      if (this._responseType === "" || this._responseType === "text") {
        return this._readyState >= 3 ? this._responseText : "";
      }
      return this._readyState === 4 ? this._response : null;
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
      this._endRun();
      this._sendFlag = false;
      this._method = method ? String(method).toUpperCase() : "GET";
      this._url = resolved ? resolved.href : String(url);
      this._intercept = isApiUrl(resolved);
      this._requestHeaders = new Map();
      this._clearResponse();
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
        if (this.upload._wanted()) {
          this._pipeUploadEvents();
        }
        return this._native.send(body);
      }
      this._sendIntercepted(body);
    }

    // The run in progress ends: its native transfer, if still going, is called off.
    _endRun() {
      if (this._run && this._run.requestId) {
        cancelNative(this._run.requestId);
      }
      this._run = null;
    }

    async _sendIntercepted(body) {
      const run = { requestId: newRequestId() };
      this._run = run;
      this._sendFlag = true;
      const current = () => this._run === run;
      const hasBody =
        body !== undefined && body !== null && this._method !== "GET" && this._method !== "HEAD";
      this._uploadComplete = !hasBody;
      this._uploadListened = this.upload._wanted();
      let timer = null;
      const timeoutMs = this.timeout;
      const startedAt = performance.now();
      const onTimeout = () => {
        timer = null;
        if (current()) {
          this._requestError("timeout");
        }
      };

      try {
        // The body is taken now: later changes to the page's objects do not reach the request.
        const headers = [];
        for (const [name, value] of this._requestHeaders) {
          headers.push({ name: name, value: value });
        }
        const sourceForm = body instanceof FormData ? formDataSnapshot(body) : null;
        const source = hasBody ? rawBodySource(body) : null;
        let request = null;
        let requestError = null;
        try {
          request = new NativeRequest(this._url, {
            method: this._method,
            headers: new Headers(headers.map((entry) => [entry.name, entry.value])),
            body: body,
          });
        } catch (error) {
          requestError = error;
        }

        this._emit("loadstart");
        if (!current()) {
          return;
        }
        if (timeoutMs > 0) {
          timer = setTimeout(onTimeout, timeoutMs);
        }
        if (requestError) {
          throw requestError;
        }
        const encoded = await serializeRequestBody(request, sourceForm, source);
        if (!current()) {
          return;
        }
        const serialized = encoded.body;
        // A body whose type the browser derives (text, URLSearchParams, a typed Blob) keeps
        // that type unless the page chose one; multipart bodies get theirs natively, or with
        // their encoding here.
        const derivedType = request.headers.get("content-type");
        if (encoded.contentType) {
          headers.splice(0, headers.length, ...withContentType(headers, encoded.contentType));
        } else if (
          (serialized.kind === "bytes" || serialized.kind === "channel") &&
          derivedType &&
          !headers.some((entry) => entry.name.toLowerCase() === "content-type")
        ) {
          headers.push({ name: "Content-Type", value: derivedType });
        }
        const uploadLength = requestBodyLength(serialized);
        if (!this._uploadComplete && this._uploadListened) {
          this._emitUpload("loadstart", { lengthComputable: true, loaded: 0, total: uploadLength });
          if (!current()) {
            return;
          }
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
        const answer = await bridgeInvoke(
          CONFIG.commands.nativeHttpRequest,
          await nativeHttpArgs(payload, run.requestId),
        );
        // Taken at once, even by a request that ends here: the native side keeps it until then.
        const channelBody =
          answer.body && answer.body.kind === "channel" ? fetchChannelBody(answer.body) : null;
        if (channelBody) {
          channelBody.catch(() => {});
        }
        if (!current()) {
          return;
        }
        // The native side has sent the whole body once an answer is in.
        if (!this._uploadComplete) {
          this._uploadComplete = true;
          if (this._uploadListened) {
            for (const name of ["progress", "load", "loadend"]) {
              this._emitUpload(name, wholeBody(uploadLength));
              if (!current()) {
                return;
              }
            }
          }
        }
        this._status = answer.status;
        this._statusText = answer.statusText || "";
        this._responseURL = answer.url || this._url;
        this._responseHeaders = new Map();
        for (const entry of answer.headers || []) {
          this._responseHeaders.set(String(entry.name).toLowerCase(), entry.value);
        }
        this._setReadyState(2);
        if (!current()) {
          return;
        }
        let responseBody = answer.body;
        if (channelBody) {
          const response = await channelBody;
          responseBody = { kind: "bytes", bytes: new Uint8Array(await response.arrayBuffer()) };
          if (!current()) {
            return;
          }
        }
        const length = this._decodeResponse(responseBody);
        const coding = this._responseHeaders.get("content-encoding");
        const contentCoded = Boolean(coding) && coding.trim().toLowerCase() !== "identity";
        if (length > 0) {
          this._setReadyState(3);
          if (!current()) {
            return;
          }
          this._emit("progress", wholeBody(length, contentCoded));
          if (!current()) {
            return;
          }
        }
        this._sendFlag = false;
        this._setReadyState(4);
        if (!current()) {
          return;
        }
        this._run = null;
        this._emit("load", wholeBody(length, contentCoded));
        this._emit("loadend", wholeBody(length, contentCoded));
      } catch (error) {
        if (!current()) {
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
        this._requestError("error");
      } finally {
        if (timer !== null) {
          clearTimeout(timer);
        }
      }
    }

    // The end of a request that met an error, a time-out or an abort: DONE, the upload's
    // events if its body was still going out, then the request's own event and loadend.
    _requestError(name) {
      this._endRun();
      this._sendFlag = false;
      this._clearResponse();
      this._setReadyState(4);
      if (!this._uploadComplete) {
        this._uploadComplete = true;
        if (this._uploadListened) {
          this._emitUpload(name);
          this._emitUpload("loadend");
        }
      }
      this._emit(name);
      this._emit("loadend");
    }

    _clearResponse() {
      this._responseHeaders = new Map();
      this._response = null;
      this._status = 0;
      this._responseText = "";
      this._statusText = "";
      this._responseURL = "";
    }

    // Sets the response from the record's body; returns the body's length in bytes.
    _decodeResponse(body) {
      const type = this._responseType;
      if (!body || body.kind === "empty") {
        this._response = type === "arraybuffer" ? new ArrayBuffer(0) : "";
        this._responseText = "";
        return 0;
      }
      const contentType = this.getResponseHeader("content-type");
      if (body.kind === "text") {
        const text = body.text;
        const encoded = new TextEncoder().encode(text);
        if (type === "json") {
          this._response = text === "" ? null : JSON.parse(text);
        } else if (type === "blob") {
          this._response = new Blob([encoded], { type: contentType || "text/plain" });
        } else if (type === "arraybuffer") {
          this._response = exactBuffer(encoded);
        } else {
          this._response = text;
        }
        this._responseText = text;
        return encoded.length;
      }
      const bytes = body.kind === "bytes" ? body.bytes : base64ToBytes(body.base64);
      if (type === "blob") {
        this._response = new Blob([bytes], { type: contentType || "application/octet-stream" });
        this._responseText = "";
      } else if (type === "arraybuffer") {
        this._response = exactBuffer(bytes);
        this._responseText = "";
      } else if (type === "json") {
        const text = utf8Decode(bytes);
        this._response = text === "" ? null : JSON.parse(text);
        this._responseText = text;
      } else {
        const text = charsetDecode(bytes, contentType);
        this._response = text;
        this._responseText = text;
      }
      return bytes.length;
    }

    abort() {
      if (!this._intercept) {
        return this._native.abort();
      }
      const state = this._readyState;
      if ((state === 1 && this._sendFlag) || state === 2 || state === 3) {
        this._requestError("abort");
      }
      // A finished request goes back to UNSENT without an event.
      if (this._readyState === 4) {
        this._readyState = 0;
        this._clearResponse();
      }
    }

    getAllResponseHeaders() {
      if (!this._intercept) {
        return this._native.getAllResponseHeaders();
      }
      const lines = [];
      for (const [name, value] of this._responseHeaders) {
        if (!isHiddenResponseHeader(name)) {
          lines.push(name + ": " + value);
        }
      }
      return lines.join("\r\n");
    }

    getResponseHeader(name) {
      if (!this._intercept) {
        return this._native.getResponseHeader(name);
      }
      const key = String(name).toLowerCase();
      if (isHiddenResponseHeader(key)) {
        return null;
      }
      const value = this._responseHeaders.get(key);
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

    // `counts` holds the byte counts of a progress event: the page's own request's event in
    // pass-through mode, the bridge's own in intercept mode.
    _emit(name, counts) {
      emitOn(this, name, counts);
    }

    _emitUpload(name, counts) {
      emitOn(this.upload, name, counts);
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

    // Listening on the page's own upload changes how that request is made (a cross-origin
    // one then asks first), so it happens only for a page that listens on ours.
    _pipeUploadEvents() {
      if (this._uploadPiped) {
        return;
      }
      this._uploadPiped = true;
      for (const name of PROGRESS_EVENTS) {
        this._native.upload.addEventListener(name, (event) => {
          if (!this._intercept) {
            this._emitUpload(name, event);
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
  // Sign-in navigations. An OAuth flow must not run in the app's own window: its start URL is
  // handed to the shell's sign-in window, or to the system browser when the shell has none.

  const OAUTH_PLAIN_PATHS = CONFIG.oauthPlainPaths;
  const OAUTH_PATH_MARKERS = CONFIG.oauthPathMarkers;
  const nativeOpen = window.open;

  function isLikelyOAuthNavigation(url) {
    if (!isApiUrl(url)) {
      return false;
    }
    const path = url.pathname.toLowerCase();
    if (OAUTH_PLAIN_PATHS.includes(path)) {
      return false;
    }
    return OAUTH_PATH_MARKERS.some((marker) => path.includes(marker));
  }

  function errorText(error) {
    if (typeof error === "string") {
      return error;
    }
    if (error && typeof error.message === "string") {
      return error.message;
    }
    return String(error);
  }

  // Resolves true (handed off), false (the user cancelled) or onFailure's result (fallback).
  function openOAuthUrl(url, onFailure) {
    const commands = CONFIG.commands;
    const href = url.href;
    log("starting OAuth flow", { url: href, mode: "platform-auth-session" });
    return Promise.resolve()
      .then(() => bridgeInvoke(commands.startPlatformAuthSession, { url: href }))
      .then((started) => {
        if (started) {
          log("OAuth flow handed off to native auth session", { url: href });
          return true;
        }
        log("native auth session unavailable, opening OAuth URL externally", { url: href });
        return Promise.resolve(bridgeInvoke(commands.openExternalUrl, { url: href })).then(
          () => true,
        );
      })
      .catch((error) => {
        if (errorText(error).includes("canceledLogin")) {
          log("OAuth flow was canceled by the user");
          return false;
        }
        warn("failed to open OAuth flow natively, falling back", error);
        return typeof onFailure === "function" ? onFailure() : undefined;
      });
  }

  function interceptLinkClick(event) {
    if (event.defaultPrevented || event.button !== 0) {
      return;
    }
    const path = typeof event.composedPath === "function" ? event.composedPath() : [];
    const anchor = path.find(
      (node) => node instanceof Element && String(node.tagName).toUpperCase() === "A",
    );
    if (!anchor) {
      return;
    }
    // An SVG link's href is an animated value, not text.
    const href = typeof anchor.href === "string" ? anchor.href : anchor.href && anchor.href.baseVal;
    if (!href) {
      return;
    }
    const url = toAbsoluteUrl(href);
    if (!isLikelyOAuthNavigation(url)) {
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    openOAuthUrl(url, () => window.location.assign(url.href));
  }

  function interceptNavigationCall(original, value) {
    const url = toAbsoluteUrl(value);
    if (!isLikelyOAuthNavigation(url)) {
      return original.call(window.location, value);
    }
    return openOAuthUrl(url, () => original.call(window.location, value));
  }

  function patchedOpen(url, target, features) {
    const resolved = toAbsoluteUrl(url);
    if (!isLikelyOAuthNavigation(resolved)) {
      return nativeOpen.call(window, url, target, features);
    }
    openOAuthUrl(resolved, () => {
      nativeOpen.call(window, url, target, features);
    });
    return null;
  }

  // WebKit keeps assign and replace on each Location object itself, so its prototype usually
  // has neither and this changes nothing; the shell's main window guards those navigations.
  function patchLocationNavigation() {
    try {
      const prototype = Object.getPrototypeOf(window.location);
      if (!prototype) {
        return;
      }
      if (typeof prototype.assign === "function") {
        const originalAssign = prototype.assign;
        prototype.assign = function patchedAssign(value) {
          return interceptNavigationCall(originalAssign, value);
        };
      }
      if (typeof prototype.replace === "function") {
        const originalReplace = prototype.replace;
        prototype.replace = function patchedReplace(value) {
          return interceptNavigationCall(originalReplace, value);
        };
      }
    } catch (error) {
      warn("failed to patch Location navigation methods", error);
    }
  }

  // ---------------------------------------------------------------------------------------
  // The page API object: the configured base URLs and the shell's token status, never the
  // token itself.

  function definePageApi() {
    const commands = CONFIG.commands;
    const auth = Object.freeze({
      status: function status() {
        return bridgeInvoke(commands.authStoreStatus);
      },
      clear: function clear() {
        return bridgeInvoke(commands.authStoreClear);
      },
    });
    const pageApi = Object.freeze({
      appBaseUrl: appBaseUrl.href,
      apiBaseUrl: apiBaseUrl.href,
      auth: auth,
    });
    Object.defineProperty(window, "__ZORVI_DESKTOP_BRIDGE__", {
      value: pageApi,
      configurable: false,
      enumerable: false,
      writable: false,
    });
  }

  // ---------------------------------------------------------------------------------------
  // Installation: sign-in navigations (window.open, then Location assign and replace) before
  // the fetch and XMLHttpRequest replacements, the capture-phase click listener right after
  // them, and the page API object after the sentinel.

  window.open = patchedOpen;
  patchLocationNavigation();
  window.fetch = bridgedFetch;
  window.XMLHttpRequest = BridgeXMLHttpRequest;
  installRequestWrapper();
  window.addEventListener("click", interceptLinkClick, true);

  Object.defineProperty(window, SENTINEL, {
    value: true,
    configurable: false,
    enumerable: false,
    writable: false,
  });
  definePageApi();

  log("installed API fetch/XHR bridge for " + apiBaseUrl.origin);
})();
