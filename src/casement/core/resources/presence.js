// The page's desktop presence: its Notification API and its app badge go to the runtime, which
// shows them on the desktop. Runs after the host IPC object, in the top frame of app-origin
// pages only; frames keep WebKit's own Notification, whose requests the runtime refuses.
'use strict';
var config = __CASEMENT_PRESENCE_CONFIG__;
var ipc = window[config.global];
var invoke = ipc.invoke;
var EventTargetCtor = EventTarget;
var EventCtor = Event;
var PromiseCtor = Promise;
var TypeErrorCtor = TypeError;
var MapCtor = Map;
var Native = window.Notification;
// WebKit is told the remembered answers before any page loads, so its own Notification reads
// back what was decided for this origin.
var permission = Native && typeof Native.permission === 'string' ? Native.permission : 'default';
var documentId = Math.random().toString(36).slice(2) + Date.now().toString(36);
var nextId = 1;
var shown = new MapCtor();

function fire(target, type) {
  var event = new EventCtor(type, { cancelable: type === 'click' });
  target.dispatchEvent(event);
  var handler = target['on' + type];
  if (typeof handler === 'function') {
    try {
      handler.call(target, event);
    } catch (error) {
      console.error(error);
    }
  }
}

var ids = new WeakMap();

class Notification extends EventTargetCtor {
  constructor(title, options) {
    super();
    if (arguments.length < 1) {
      throw new TypeErrorCtor("Failed to construct 'Notification': 1 argument required.");
    }
    var given = options === undefined || options === null ? {} : options;
    var id = nextId++;
    ids.set(this, id);
    Object.defineProperties(this, {
      title: { value: String(title), enumerable: true },
      body: { value: given.body === undefined ? '' : String(given.body), enumerable: true },
      tag: { value: given.tag === undefined ? '' : String(given.tag), enumerable: true },
      icon: { value: given.icon === undefined ? '' : String(given.icon), enumerable: true },
      data: { value: given.data === undefined ? null : given.data, enumerable: true }
    });
    this.onclick = null;
    this.onshow = null;
    this.onclose = null;
    this.onerror = null;
    var self = this;
    if (permission !== 'granted') {
      PromiseCtor.resolve().then(function () {
        fire(self, 'error');
      });
      return;
    }
    shown.set(id, this);
    invoke(config.commands.show, {
      document: documentId,
      id: id,
      title: this.title,
      body: this.body,
      tag: this.tag
    }).then(function () {
      fire(self, 'show');
    }, function () {
      shown.delete(id);
      fire(self, 'error');
    });
  }

  close() {
    var id = ids.get(this);
    if (!shown.has(id)) return;
    shown.delete(id);
    invoke(config.commands.close, { document: documentId, id: id, tag: this.tag }).catch(function () {});
    fire(this, 'close');
  }

  static get permission() {
    return permission;
  }

  static requestPermission(callback) {
    return invoke(config.commands.requestPermission, {}).then(function (answer) {
      permission = answer === 'granted' ? 'granted' : 'denied';
      return permission;
    }, function () {
      return permission;
    }).then(function (answer) {
      if (typeof callback === 'function') callback(answer);
      return answer;
    });
  }
}
Object.defineProperty(Notification, 'maxActions', { value: 0 });
Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });

ipc.listen(config.clickedEvent, function (event) {
  var payload = event.payload || {};
  if (payload.document !== documentId) return;
  var notification = shown.get(payload.id);
  if (notification) fire(notification, 'click');
}).catch(function () {});

// Where WebKit has no Badging API of its own.
var NavigatorProto = window.Navigator && window.Navigator.prototype;
function setBadge(args) {
  return invoke(config.commands.badge, args).then(function () {});
}
if (NavigatorProto && typeof NavigatorProto.setAppBadge !== 'function') {
  Object.defineProperty(NavigatorProto, 'setAppBadge', {
    value: function setAppBadge(contents) {
      if (contents === undefined) return setBadge({ count: null });
      var count = Number(contents);
      if (!Number.isFinite(count) || count < 0 || count > Number.MAX_SAFE_INTEGER) {
        return PromiseCtor.reject(new TypeErrorCtor('The badge must be a whole number from 0.'));
      }
      return setBadge({ count: Math.floor(count) });
    },
    writable: true,
    configurable: true
  });
  Object.defineProperty(NavigatorProto, 'clearAppBadge', {
    value: function clearAppBadge() {
      return setBadge({ count: 0 });
    },
    writable: true,
    configurable: true
  });
}

// WebKit does not tell the runtime which frame asks for a device, a location or the clipboard.
// This page announces each of its requests just before it makes it; a request nobody announced
// comes from a frame and is refused without a dialog.
// Once the request has settled, what WebKit did not ask about is withdrawn, so that no frame can
// use it later. The request follows its announcement in the same turn, not once the runtime has
// answered: both travel on the page's one message channel, so the runtime hears of them in
// that order, and a request that needs the user's gesture (screen capture, reading the
// clipboard) still has it.
function announced(kind, request) {
  if (typeof ipc.__release === 'function') ipc.__release();
  invoke(config.commands.announce, { permission: kind }).catch(function () {});
  return request();
}
function withdraw(kind) {
  invoke(config.commands.announce, { permission: kind, withdraw: true }).catch(function () {});
}
function settled(kind, promise) {
  return promise.then(function (value) {
    withdraw(kind);
    return value;
  }, function (error) {
    withdraw(kind);
    throw error;
  });
}
function once(kind, callback) {
  var withdrawn = false;
  return function () {
    if (!withdrawn) {
      withdrawn = true;
      withdraw(kind);
    }
    if (typeof callback === 'function') return callback.apply(this, arguments);
  };
}
var mediaDevices = navigator.mediaDevices;
if (mediaDevices && typeof mediaDevices.getUserMedia === 'function') {
  var getUserMedia = mediaDevices.getUserMedia.bind(mediaDevices);
  mediaDevices.getUserMedia = function (constraints) {
    return settled('media', announced('media', function () {
      return getUserMedia(constraints);
    }));
  };
}
if (mediaDevices && typeof mediaDevices.getDisplayMedia === 'function') {
  var getDisplayMedia = mediaDevices.getDisplayMedia.bind(mediaDevices);
  mediaDevices.getDisplayMedia = function (options) {
    return settled('media', announced('media', function () {
      return getDisplayMedia(options);
    }));
  };
}
var geolocation = navigator.geolocation;
if (geolocation) {
  var getCurrentPosition = geolocation.getCurrentPosition.bind(geolocation);
  var watchPosition = geolocation.watchPosition.bind(geolocation);
  var clearWatch = geolocation.clearWatch.bind(geolocation);
  var watches = new MapCtor();
  var nextWatch = 1;
  geolocation.getCurrentPosition = function (success, error, options) {
    announced('geolocation', function () {
      getCurrentPosition(once('geolocation', success), once('geolocation', error), options);
    });
  };
  // The page's watch id is handed out at once, as WebKit's would be; WebKit's own comes once
  // the request is announced.
  geolocation.watchPosition = function (success, error, options) {
    var id = nextWatch++;
    watches.set(id, null);
    announced('geolocation', function () {
      if (!watches.has(id)) return withdraw('geolocation');
      var first = once('geolocation', null);
      watches.set(id, watchPosition(function (position) {
        first();
        if (typeof success === 'function') success(position);
      }, function (failure) {
        first();
        if (typeof error === 'function') error(failure);
      }, options));
    });
    return id;
  };
  geolocation.clearWatch = function (id) {
    var own = watches.get(id);
    watches.delete(id);
    if (own !== null && own !== undefined) clearWatch(own);
  };
}
var clipboard = navigator.clipboard;
if (clipboard) {
  ['read', 'readText'].forEach(function (name) {
    if (typeof clipboard[name] !== 'function') return;
    var original = clipboard[name].bind(clipboard);
    clipboard[name] = function () {
      return settled('clipboard', announced('clipboard', function () {
        return original();
      }));
    };
  });
}
