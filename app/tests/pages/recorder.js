// Added to every test page before the bridge: once the page is loaded,
// records the payloads of the events the tests send.
(function () {
  window.__events = [];
  window.addEventListener('DOMContentLoaded', function () {
    var bridge = window.KavludShell;
    if (!bridge) return;
    Promise.all(['ping', 'session-crypto-ready'].map(function (name) {
      return bridge.listen(name, function (e) { window.__events.push(name + ':' + JSON.stringify(e.payload)); });
    })).then(function () { window.__listening = true; });
  });
})();
