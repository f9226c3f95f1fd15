(function () {
  'use strict';
  if (window.top !== window || window.location.origin !== __CASEMENT_APP_ORIGIN__) return;
  var config = __CASEMENT_DESKTOP_CONFIG__;
  var ipc = window[config.ipc];
  // The host IPC object is installed just before this script, non-writable and frozen; without
  // it there is nothing to offer.
  if (!ipc || typeof ipc.invoke !== 'function') return;
  var invoke = ipc.invoke;
  var listen = ipc.listen;
  var unlisten = ipc.unlisten;
  var emit = ipc.emit;
  var commands = config.commands;
  var ErrorCtor = Error;
  var PromiseCtor = Promise;
  var freeze = Object.freeze;
  var setTimer = window.setTimeout;
  var toBase64 = window.btoa;
  var fromCharCode = String.fromCharCode;
  var Uint8ArrayCtor = Uint8Array;
  var ArrayBufferCtor = ArrayBuffer;
  var MapCtor = Map;

  function errorOf(reason) {
    if (reason instanceof ErrorCtor) return reason;
    return new ErrorCtor(typeof reason === 'string' ? reason : String(reason));
  }
  // Every call answers with a promise; a refusal or a failure rejects with an Error.
  function call(name, args) {
    return invoke(commands[name], args).then(undefined, function (reason) {
      throw errorOf(reason);
    });
  }
  function pick(promise, key) {
    return promise.then(function (value) {
      return value[key];
    });
  }
  function optionsOf(options) {
    return options && typeof options === 'object' ? options : {};
  }

  function appInfo() {
    return call('appInfo');
  }
  var app = freeze({
    info: appInfo,
    name: function () { return pick(appInfo(), 'name'); },
    version: function () { return pick(appInfo(), 'version'); },
    identifier: function () { return pick(appInfo(), 'identifier'); },
    bundleType: function () { return pick(appInfo(), 'bundleType'); },
    runtimeVersion: function () { return pick(appInfo(), 'runtimeVersion'); }
  });

  var events = freeze({
    // Resolves with a function that stops listening.
    listen: function (event, handler) {
      if (typeof handler !== 'function') return PromiseCtor.reject(new ErrorCtor('the handler must be a function'));
      return listen(event, function (message) {
        handler(message.payload, message.event);
      }).then(function (id) {
        return function () {
          unlisten(id);
        };
      }, function (reason) {
        throw errorOf(reason);
      });
    },
    emit: function (event, payload) {
      return emit(event, payload).then(undefined, function (reason) {
        throw errorOf(reason);
      });
    }
  });

  function folder(name) {
    return function () {
      return call('folder', { folder: name });
    };
  }
  var paths = freeze({
    dataDir: folder('data'),
    configDir: folder('config'),
    cacheDir: folder('cache'),
    logDir: folder('log'),
    downloadsDir: folder('downloads'),
    join: function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) parts.push(arguments[i]);
      return call('join', { parts: parts });
    },
    normalize: function (path) { return call('normalize', { path: path }); },
    basename: function (path, suffix) {
      return call('basename', suffix === undefined ? { path: path } : { path: path, suffix: suffix });
    },
    dirname: function (path) { return call('dirname', { path: path }); },
    extname: function (path) { return call('extname', { path: path }); }
  });

  function windowFacts() {
    return call('windowFacts');
  }
  var currentWindow = freeze({
    facts: windowFacts,
    title: function () { return pick(windowFacts(), 'title'); },
    innerSize: function () { return pick(windowFacts(), 'innerSize'); },
    outerSize: function () { return pick(windowFacts(), 'outerSize'); },
    // Rejects where the display server keeps window positions to itself (Wayland).
    position: function () {
      return windowFacts().then(function (facts) {
        if (facts.position === null) throw new ErrorCtor('the window position is unknown on this display server');
        return facts.position;
      });
    },
    isMaximized: function () { return pick(windowFacts(), 'maximized'); },
    isMinimized: function () { return pick(windowFacts(), 'minimized'); },
    isFullscreen: function () { return pick(windowFacts(), 'fullscreen'); },
    isFocused: function () { return pick(windowFacts(), 'focused'); },
    isVisible: function () { return pick(windowFacts(), 'visible'); },
    toggleMaximize: function () { return call('toggleMaximize'); },
    // Shows the window and brings it to the front.
    show: function () { return call('showWindow'); }
  });

  function webviewFacts() {
    return call('webviewFacts');
  }
  var webview = freeze({
    list: function () { return call('webviewList'); },
    position: function () { return pick(webviewFacts(), 'position'); },
    size: function () { return pick(webviewFacts(), 'size'); },
    toggleDevtools: function () { return call('toggleDevtools'); }
  });

  function fileOptions(options, keys) {
    var given = optionsOf(options);
    var args = {};
    for (var i = 0; i < keys.length; i++) {
      if (given[keys[i]] !== undefined) args[keys[i]] = given[keys[i]];
    }
    return args;
  }
  var dialog = freeze({
    message: function (message, options) {
      var given = optionsOf(options);
      return call('message', {
        message: String(message),
        title: given.title,
        kind: given.kind,
        buttons: given.buttons,
        okLabel: given.okLabel,
        cancelLabel: given.cancelLabel
      });
    },
    open: function (options) {
      return call('open', fileOptions(options, ['title', 'filters', 'defaultPath', 'directory', 'multiple']));
    },
    save: function (options) {
      return call('save', fileOptions(options, ['title', 'filters', 'defaultPath', 'defaultName']));
    }
  });

  var opener = freeze({
    openUrl: function (url) { return call('openUrl', { url: String(url) }); },
    // Shows the file or folder selected in the file manager.
    revealItem: function (path) { return call('reveal', { path: String(path) }); }
  });

  var process = freeze({
    exit: function (code) { return call('exit', code === undefined ? {} : { code: code }); },
    restart: function () { return call('restart'); }
  });

  // Reports the download's progress to `onProgress({downloaded, total})` while `promise` runs,
  // and once more with the final count before it settles.
  function withProgress(promise, onProgress) {
    if (typeof onProgress !== 'function') return promise;
    var done = false;
    var last = -1;
    function report(state) {
      if (state && state.downloaded !== last) {
        last = state.downloaded;
        onProgress({ downloaded: state.downloaded, total: state.total });
      }
    }
    function poll() {
      if (done) return;
      invoke(commands.updateProgress, {}).then(function (state) {
        if (done) return;
        report(state);
        setTimer(poll, 200);
      }, function () {});
    }
    poll();
    return promise.then(function (value) {
      done = true;
      return invoke(commands.updateProgress, {}).then(function (state) {
        report(state);
        return value;
      }, function () {
        return value;
      });
    }, function (reason) {
      done = true;
      throw reason;
    });
  }
  var updater = freeze({
    // Resolves with {version, currentVersion, notes, date} of a newer release, or null.
    check: function () { return call('updateCheck'); },
    download: function (onProgress) { return withProgress(call('updateDownload'), onProgress); },
    // Resolves, then the app restarts into the new version.
    install: function () { return call('updateInstall'); },
    downloadAndInstall: function (onProgress) {
      return withProgress(call('updateDownloadAndInstall'), onProgress);
    }
  });

  // ---- start at login ----
  var background = freeze({
    // Resolves with whether the app starts, hidden, when the user logs in.
    startAtLogin: function () { return call('startAtLogin'); },
    setStartAtLogin: function (enabled) {
      if (typeof enabled !== 'boolean') return PromiseCtor.reject(new ErrorCtor('enabled must be true or false'));
      return call('setStartAtLogin', { enabled: enabled });
    },
    // Forgets the answer to "Keep running in the background?": the next close asks again.
    resetCloseChoice: function () { return call('resetCloseChoice'); }
  });

  // The handles of this document (images, menus, tray icons) are numbers the runtime gives out;
  // they end with the document. The objects below wrap them.
  function ridOf(handle) {
    return handle && typeof handle === 'object' ? handle.rid : handle;
  }
  function release(handle) {
    var rid = ridOf(handle);
    handlers.delete(rid);
    return call('release', { rid: rid });
  }
  // Tray and menu events come to this document alone; each goes to the handlers of its handle.
  var handlers = new MapCtor();
  var listening = null;
  function dispatchTo(payload, event) {
    var list = payload && handlers.get(payload.rid);
    if (!list) return;
    list.slice().forEach(function (handler) {
      try {
        handler(event);
      } catch (error) {
        console.error(error);
      }
    });
  }
  function listenToHandles() {
    if (!listening) {
      listening = PromiseCtor.all([
        listen(config.trayEvent, function (message) {
          var p = message.payload;
          dispatchTo(p, freeze({ type: p.type, x: p.x, y: p.y }));
        }),
        listen(config.menuEvent, function (message) {
          var p = message.payload;
          dispatchTo(p, freeze(p.checked === undefined ? { id: p.id } : { id: p.id, checked: p.checked }));
        })
      ]).then(undefined, function (reason) {
        listening = null;
        throw errorOf(reason);
      });
    }
    return listening;
  }
  function addHandler(rid, handler) {
    if (typeof handler !== 'function') throw new ErrorCtor('the handler must be a function');
    var list = handlers.get(rid);
    if (!list) {
      list = [];
      handlers.set(rid, list);
    }
    list.push(handler);
    return function () {
      var index = list.indexOf(handler);
      if (index >= 0) list.splice(index, 1);
    };
  }

  function bytesBase64(bytes) {
    var view;
    if (bytes instanceof ArrayBufferCtor) view = new Uint8ArrayCtor(bytes);
    else if (bytes && bytes.buffer instanceof ArrayBufferCtor) view = new Uint8ArrayCtor(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    else throw new ErrorCtor('the image bytes must be an ArrayBuffer or a typed array');
    var text = '';
    for (var i = 0; i < view.length; i += 0x8000) text += fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return toBase64(text);
  }
  function imageOf(answer) {
    return freeze({
      rid: answer.rid,
      width: answer.width,
      height: answer.height,
      release: function () { return release(answer.rid); }
    });
  }
  var images = freeze({
    // PNG, JPEG or SVG bytes.
    fromBytes: function (bytes) {
      var text;
      try {
        text = bytesBase64(bytes);
      } catch (error) {
        return PromiseCtor.reject(errorOf(error));
      }
      return call('imageFromBytes', { bytes: text }).then(imageOf);
    },
    // A file packaged with the application, by its path among the packaged resources.
    fromResource: function (name) { return call('imageFromResource', { name: String(name) }).then(imageOf); }
  });

  function menuOf(rid) {
    function setItem(fields) {
      return call('menuSetItem', fields);
    }
    return freeze({
      rid: rid,
      setItems: function (items) { return call('menuSetItems', { rid: rid, items: items }); },
      setItemEnabled: function (id, enabled) { return setItem({ rid: rid, id: String(id), enabled: !!enabled }); },
      setItemChecked: function (id, checked) { return setItem({ rid: rid, id: String(id), checked: !!checked }); },
      setItemText: function (id, text) { return setItem({ rid: rid, id: String(id), text: String(text) }); },
      // handler({id, checked}) for each chosen item; returns a function that stops it.
      onAction: function (handler) { return addHandler(rid, handler); },
      release: function () { return release(rid); }
    });
  }
  var menus = freeze({
    // items: [{id, text, type: 'normal' | 'check' | 'separator' | 'submenu', enabled, checked,
    // accelerator, items}]
    create: function (items, onAction) {
      return listenToHandles().then(function () {
        return call('menuCreate', { items: items });
      }).then(function (answer) {
        var menu = menuOf(answer.rid);
        if (typeof onAction === 'function') menu.onAction(onAction);
        return menu;
      });
    }
  });

  function trayFields(options, keys) {
    var given = optionsOf(options);
    var args = {};
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      if (given[key] === undefined) continue;
      args[key] = key === 'icon' || key === 'menu' ? (given[key] === null ? null : ridOf(given[key])) : given[key];
    }
    return args;
  }
  function trayOf(rid) {
    function set(fields) {
      fields.rid = rid;
      return call('traySet', fields);
    }
    return freeze({
      rid: rid,
      setIcon: function (image) { return set({ icon: image === null ? null : ridOf(image) }); },
      setTooltip: function (text) { return set({ tooltip: String(text) }); },
      setTitle: function (text) { return set({ title: String(text) }); },
      setMenu: function (menu) { return set({ menu: menu === null ? null : ridOf(menu) }); },
      setVisible: function (visible) { return set({ visible: !!visible }); },
      // handler({type: 'click' | 'middleClick' | 'contextMenu', x, y}); returns a function that
      // stops it.
      onEvent: function (handler) { return addHandler(rid, handler); },
      remove: function () { return release(rid); }
    });
  }
  var tray = freeze({
    // Rejects where the desktop runs no tray host.
    create: function (options) {
      var given = optionsOf(options);
      return listenToHandles().then(function () {
        return call('trayCreate', trayFields(given, ['icon', 'menu', 'tooltip', 'title', 'visible']));
      }).then(function (answer) {
        var icon = trayOf(answer.rid);
        if (typeof given.onEvent === 'function') icon.onEvent(given.onEvent);
        return icon;
      });
    }
  });

  var resources = freeze({
    // Releases an image, a menu or a tray icon (which leaves the tray).
    release: release
  });

  var api = freeze({
    app: app,
    events: events,
    paths: paths,
    window: currentWindow,
    webview: webview,
    dialog: dialog,
    opener: opener,
    process: process,
    updater: updater,
    background: background,
    images: images,
    menus: menus,
    tray: tray,
    resources: resources
  });
  Object.defineProperty(window, config.global, { value: api, writable: false, configurable: false, enumerable: false });
})();
