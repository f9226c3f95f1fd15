(function () {
  'use strict';
  if (window.top !== window || window.location.origin !== __CASEMENT_APP_ORIGIN__) return;
  // The rest of the configuration, the invoke key among it, is only written after the guard.
  var config = __CASEMENT_IPC_CONFIG__;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[config.handler];
  if (!channel || typeof channel.postMessage !== 'function') return;
  var postNow = channel.postMessage.bind(channel);
  // A document's first message costs the web process a one-time set-up of tens of
  // milliseconds. Sent while these document-start scripts run, it would keep the parser from
  // the page's first requests; so messages of a document still being parsed wait, in order,
  // for the parser's first pause, and go while those requests load.
  var held = document.readyState === 'loading' ? [] : null;
  function release() {
    if (held === null) return;
    var waiting = held;
    held = null;
    waiting.forEach(function (entry) {
      try {
        entry.resolve(postNow(entry.message));
      } catch (error) {
        entry.reject(error);
      }
    });
  }
  if (held !== null) setTimeout(release, 0);
  function post(message) {
    if (held === null) return postNow(message);
    return new PromiseCtor(function (resolve, reject) {
      held.push({ message: message, resolve: resolve, reject: reject });
    });
  }
  // Large messages and answers take the runtime's own URI scheme instead of the message
  // channel: its bodies travel as bytes, many times faster than strings do.
  var channelFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  var channelUrl = config.channelUrl;
  var largeMessage = config.largeMessage;
  function text(response) {
    if (!response.ok) throw new Error('channel answered ' + response.status);
    return response.text();
  }
  // A page whose Content-Security-Policy leaves the scheme out of connect-src refuses these
  // requests. One harmless request, made when the scheme is first needed, tells whether it can
  // be used; when it cannot, large messages go through the message channel too, and kept
  // answers are asked for there: slower, never lost, and nothing is ever sent twice.
  var schemeCheck = null;
  function schemeUsable() {
    if (!channelFetch) return PromiseCtor.resolve(false);
    if (!schemeCheck) {
      schemeCheck = channelFetch(channelUrl + '/answer/-').then(function () {
        return true;
      }, function () {
        return false;
      });
    }
    return schemeCheck;
  }
  function send(message) {
    if (message.length < largeMessage) return post(message);
    return schemeUsable().then(function (usable) {
      if (!usable) return post(message);
      return channelFetch(channelUrl + '/invoke/' + key, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: message
      }).then(text);
    });
  }
  function pending(id) {
    return schemeUsable().then(function (usable) {
      if (!usable) return post('{"answer":' + stringify(id) + ',"key":"' + key + '"}');
      return channelFetch(channelUrl + '/answer/' + encodeURIComponent(id)).then(text);
    });
  }
  var key = config.key;
  var randomValues = window.crypto && window.crypto.getRandomValues.bind(window.crypto);
  // Brand checks that hold for objects of any realm (a frame's Blob is no instance of this one).
  var bufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  var blobBytes = typeof Blob === 'function' ? Blob.prototype.arrayBuffer : null;
  function asBytes(body) {
    if (ArrayBuffer.isView(body)) return body;
    try {
      bufferLength.call(body);
      return body;
    } catch (notBuffer) {
      return blobBytes.call(body);
    }
  }
  // A large request body of a call goes on the channel scheme as bytes under a fresh id, which
  // the call then names. The key is part of its URL, so that no other document's body is ever
  // taken for this one's (the scheme's URLs are not in the page's resource timing). Resolves
  // with the id, or null where the scheme cannot be used. The runtime reads the body while the
  // call runs; when the call ends first, the rest is dropped. The body goes as bytes (an
  // ArrayBuffer or a view of one): WebKit hands the scheme a Blob body by reference, which the
  // runtime cannot read, so a Blob is read here first.
  function sendBody(body) {
    if (!randomValues) return PromiseCtor.resolve(null);
    return schemeUsable().then(function (usable) {
      if (!usable) return null;
      return asBytes(body);
    }).then(function (bytes) {
      if (bytes === null) return null;
      body = bytes;
      var words = new Uint32Array(4);
      randomValues(words);
      var id = '';
      for (var i = 0; i < words.length; i++) id += ('0000000' + words[i].toString(16)).slice(-8);
      channelFetch(channelUrl + '/upload/' + key + '/' + id, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: body
      }).catch(function () {});
      return id;
    });
  }
  // Where the runtime's web-process module is loaded, large response bodies arrive in big
  // pieces straight into this document instead of 8 KiB at a time through the scheme. The
  // module offers a sink for them; it is taken here, before any page script runs, and told the
  // key, so that pieces meant for this document never reach another.
  var bodySink = window.__casementBodySink;
  delete window.__casementBodySink;
  var pushedBodies = new Map();
  var ReadableStreamCtor = typeof ReadableStream === 'function' ? ReadableStream : null;
  var canPush = typeof bodySink === 'function' && ReadableStreamCtor !== null && channelFetch !== null;
  function failPushed(url) {
    var controller = pushedBodies.get(url);
    if (!controller) return;
    pushedBodies.delete(url);
    controller.error(new TypeError('the response body could not be read'));
  }
  function receivePiece(url, piece, state) {
    var controller = pushedBodies.get(url);
    if (!controller) return;
    if (state === 'data') {
      controller.enqueue(piece);
      return;
    }
    if (state === 'end') {
      pushedBodies.delete(url);
      controller.close();
      return;
    }
    failPushed(url);
  }
  if (canPush) bodySink(receivePiece, key);
  // A kept body (a channel URL) as a stream of the pieces the module hands over; null where it
  // cannot, and the caller fetches the URL itself. The runtime sends only a little ahead of what
  // has been read: each time the stream wants more, it says how much has been read so far.
  var pushedAhead = 2 << 20;
  function pushedBody(url) {
    if (!canPush || pushedBodies.has(url)) return null;
    var received = 0;
    var told = 0;
    var stream = new ReadableStreamCtor({
      start: function (controller) {
        pushedBodies.set(url, {
          enqueue: function (piece) {
            received += piece.byteLength;
            controller.enqueue(piece);
          },
          close: function () {
            controller.close();
          },
          error: function (error) {
            controller.error(error);
          }
        });
      },
      pull: function (controller) {
        var read = received - Math.max(0, pushedAhead - controller.desiredSize);
        if (read <= told || !pushedBodies.has(url)) return;
        told = read;
        channelFetch(url + '?read=' + read).catch(function () {});
      },
      cancel: function () {
        pushedBodies.delete(url);
        channelFetch(url + '?cancel').catch(function () {});
      }
    }, {
      highWaterMark: pushedAhead,
      size: function (piece) {
        return piece.byteLength;
      }
    });
    channelFetch(url + '?push').then(function (response) {
      if (!response.ok) failPushed(url);
    }, function () {
      failPushed(url);
    });
    return stream;
  }
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var listeners = new Map();
  var nextId = 1;
  function messageOf(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }
  // The message text is put together by hand so that no page-defined toJSON or getter ever
  // sees an object that holds the key.
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      var argsText;
      try {
        argsText = stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(messageOf(error));
        return;
      }
      var text = '{"args":' + (argsText === undefined ? 'null' : argsText) + ',"cmd":' +
          stringify(String(command)) + ',"key":"' + key + '"}';
      function settle(reply) {
        var envelope;
        try {
          envelope = parse(reply);
        } catch (error) {
          reject('invalid answer: ' + messageOf(error));
          return;
        }
        if (envelope && typeof envelope.pending === 'string') {
          pending(envelope.pending).then(settle, function (error) {
            reject(messageOf(error));
          });
          return;
        }
        if (envelope && envelope.ok === true) resolve(envelope.value);
        else reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'invalid answer');
      }
      send(text).then(settle, function (error) {
        reject(messageOf(error));
      });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('handler must be a function');
    var name = String(event);
    return invoke(config.commands.listen, { event: name }).then(function () {
      var id = nextId++;
      listeners.set(id, { event: name, handler: handler });
      return id;
    });
  }
  function unlisten(id) {
    listeners.delete(id);
  }
  function emit(event, payload) {
    return invoke(config.commands.emit, { event: String(event), payload: payload === undefined ? null : payload });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  var ipc = Object.create(null);
  Object.defineProperties(ipc, {
    invoke: { value: invoke },
    listen: { value: listen },
    unlisten: { value: unlisten },
    emit: { value: emit },
    // Whether answers can hand bodies over on the channel scheme (see schemeUsable).
    __channelUsable: { value: schemeUsable },
    __pushedBody: { value: pushedBody },
    __sendBody: { value: sendBody },
    __dispatch: { value: dispatch },
    // Sends what waits for the parser's pause now: for a message whose order against a request
    // the page makes of WebKit itself matters.
    __release: { value: release }
  });
  Object.freeze(ipc);
  Object.defineProperty(window, config.global, { value: ipc, writable: false, configurable: false, enumerable: false });
  if (config.linkHandling) {
    // Registered on window in the bubble phase so that page handlers run first and can
    // prevent the default.
    window.addEventListener('click', function (event) {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      var path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
      var link = null;
      for (var i = 0; i < path.length; i++) {
        var node = path[i];
        if (node && node.tagName && node.tagName.toUpperCase() === 'A' && typeof node.href === 'string' && node.href) {
          link = node;
          break;
        }
      }
      if (!link) return;
      if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
      var url;
      try {
        url = new URL(link.href, window.location.href);
      } catch (error) {
        return;
      }
      if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
      event.preventDefault();
      invoke(config.commands.openUrl, { url: url.href }).catch(function (error) {
        console.warn('[casement] could not open link: ' + messageOf(error));
      });
    });
  }
})();
