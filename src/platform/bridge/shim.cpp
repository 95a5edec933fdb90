/*
 * Builds the JavaScript that connects the page to the back end. BridgeScript wraps the bound
 * names, one transport and a shared core in a single function, and the core calls the transport's
 * makeTransport with its own callbacks. A call from the page leaves as an envelope with an id and
 * waits as a promise until a reply with that id arrives. Replies and events come in batches: the
 * WebKit window runs the delivery scripts made here, while the socket transport receives them as
 * messages.
 */
#include "platform/bridge/shim.h"

#include "platform/bridge/bridge.h"

#include "pkg/utils/json.h"

namespace tolvar::bridge {

namespace {

// Expects NAMES and makeTransport in the enclosing function. A call is entered in pending before
// it is sent, so its reply cannot come too early, and is taken out again if send returns false. A
// reply whose id is not in pending is skipped. The draining flag keeps a batch that arrives during
// the await from starting a second loop; it only lengthens inbox. dispatch walks a copy of the
// listener list, so a listener may remove itself while it runs. The name "cmd.Svc.Echo" becomes
// nested objects cmd and Svc with a function Echo.
constexpr std::string_view kCore = R"JS(
  if (window.tolvarRuntime) return;
  var prefix = Math.random().toString(36).slice(2) + ':';
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  var inbox = [];
  var draining = false;

  function failAll(text) {
    var all = Array.from(pending.values());
    pending.clear();
    all.forEach(function (p) { p.reject(text); });
  }

  function dispatch(name, value) {
    var fns = listeners.get(name);
    if (!fns) return;
    fns.slice().forEach(function (fn) {
      try { fn(value); } catch (e) { console.error('tolvar: listener of ' + name + ' failed:', e); }
    });
  }

  // Envelopes are handled strictly in arrival order; after each reply the
  // caller's continuation runs before later envelopes are looked at.
  async function drain() {
    draining = true;
    try {
      while (inbox.length) {
        var env = inbox.shift();
        if (!env || typeof env !== 'object') continue;
        if (env.type === 'event') {
          dispatch(env.name, env.value === undefined ? null : env.value);
        } else if (env.type === 'reply') {
          var p = pending.get(env.id);
          if (!p) continue;
          pending.delete(env.id);
          if ('error' in env) p.reject(String(env.error));
          else p.resolve(env.result === undefined ? null : env.result);
          await undefined;
        }
      }
    } finally {
      draining = false;
    }
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) inbox.push(batch[i]);
    if (!draining) drain();
  }

  var transport = makeTransport(deliver, failAll);

  function request(env) {
    return new Promise(function (resolve, reject) {
      var id = prefix + (++seq);
      env.id = id;
      var text;
      try { text = JSON.stringify(env); } catch (e) { reject(String(e && e.message || e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      if (!transport.send(text)) {
        pending.delete(id);
        reject('the back end is not connected');
      }
    });
  }

  var root = {};
  NAMES.forEach(function (full) {
    var parts = full.split('.');
    var node = root;
    for (var i = 0; i < parts.length - 1; i++) node = node[parts[i]] || (node[parts[i]] = {});
    node[parts[parts.length - 1]] = function () {
      return request({ type: 'call', method: full, args: Array.prototype.slice.call(arguments) });
    };
  });

  var runtime = Object.freeze({
    on: function (name, fn) {
      var fns = listeners.get(name);
      if (!fns) listeners.set(name, fns = []);
      fns.push(fn);
      return function () {
        var list = listeners.get(name);
        if (!list) return;
        var i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
        if (!list.length) listeners.delete(name);
      };
    },
    off: function (name) { listeners.delete(name); },
    // The back end has no listener for the page's own events.
    emit: function (name, value) { dispatch(name, value === undefined ? null : value); },
    openURL: function (url) { transport.send(JSON.stringify({ type: 'openURL', url: String(url) })); },
    clipboardText: function () { return request({ type: 'clipboard' }); }
  });

  function freezeAll(o) {
    Object.keys(o).forEach(function (k) { if (typeof o[k] === 'object') freezeAll(o[k]); });
    return Object.freeze(o);
  }
  Object.defineProperty(window, 'tolvarBindings', { value: freezeAll(root), enumerable: true });
  Object.defineProperty(window, 'tolvarRuntime', { value: runtime, enumerable: true });
)JS";

// send reports success as soon as the text is posted, so a call made here is settled only by a
// reply. There is no connection whose end could be noticed, hence no failAll parameter.
constexpr std::string_view kWebKitTransport = R"JS(
  function makeTransport(deliver) {
    var handler = window.webkit.messageHandlers.tolvar;
    Object.defineProperty(window, '__tolvarReceive', { value: function (batch) { deliver(batch); } });
    return { send: function (text) { handler.postMessage(text); return true; } };
  }
)JS";

// Text sent while the socket is still connecting is queued and goes out in order once it opens, so
// early calls are not lost. After that, a socket that is not open makes send return false, and
// request rejects at once. Closing rejects whatever is still pending, including calls that never
// left the queue. A message may hold one envelope or a list, and deliver gets a list either way.
// The token is encoded again because URLSearchParams returns it decoded.
constexpr std::string_view kWebSocketTransport = R"JS(
  function makeTransport(deliver, failAll) {
    var token = new URLSearchParams(location.search).get('token') || '';
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var ws = new WebSocket(scheme + location.host + '/__tolvar/ws?token=' + encodeURIComponent(token));
    var queued = [];
    ws.onopen = function () { queued.forEach(function (t) { ws.send(t); }); queued = []; };
    ws.onmessage = function (ev) {
      var data;
      try { data = JSON.parse(ev.data); } catch (e) { console.error('tolvar: bad message from the back end'); return; }
      deliver(Array.isArray(data) ? data : [data]);
    };
    ws.onclose = function () { failAll('the back end closed the connection'); };
    return {
      send: function (text) {
        if (ws.readyState === WebSocket.CONNECTING) { queued.push(text); return true; }
        if (ws.readyState !== WebSocket.OPEN) return false;
        ws.send(text);
        return true;
      }
    };
  }
)JS";

}  // namespace

// The names are fixed in the text when this runs, so a method bound later gets no function on the
// page. Dumping them as JSON also quotes and escapes them: one name "cmd.App.Run" gives var NAMES
// = ["cmd.App.Run"]. This assignment must precede the core, which reads NAMES as it runs.
std::string BridgeScript(const std::vector<std::string>& bound_names, Carrier carrier) {
  Json names = Json::array();
  for (const auto& n : bound_names) names.push_back(n);
  std::string out = "(function () {\n  'use strict';\n  var NAMES = ";
  out += DumpJson(names);
  out += ";\n";
  out += carrier == Carrier::kWebKit ? kWebKitTransport : kWebSocketTransport;
  out += kCore;
  out += "})();\n";
  return out;
}

namespace {
// The && makes a delivery do nothing on a page that has no __tolvarReceive, where a plain call
// would throw; that batch is then lost.
constexpr std::string_view kDeliveryHead = "window.__tolvarReceive && window.__tolvarReceive(";
constexpr std::string_view kDeliveryTail = ");";
}  // namespace

// The batch is pasted in as a JavaScript expression without escaping, so it must already be valid
// JSON text. It must not point into out, which is cleared before the batch is copied. Passing the
// same string each time lets its memory be used again.
void DeliveryScript(std::string_view batch, std::string& out) {
  out.clear();
  out.reserve(kDeliveryHead.size() + batch.size() + kDeliveryTail.size());
  out += kDeliveryHead;
  out += batch;
  out += kDeliveryTail;
}

// Drain gets the head and tail so that it can write the envelopes between them, without the extra
// copy of a finished batch that DeliveryScript makes.
void DrainDeliveryScript(Bridge& bridge, std::string& out) { bridge.Drain(out, kDeliveryHead, kDeliveryTail); }

std::string DeliveryScript(std::string_view batch) {
  std::string out;
  DeliveryScript(batch, out);
  return out;
}

}  // namespace tolvar::bridge
