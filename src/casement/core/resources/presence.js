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
