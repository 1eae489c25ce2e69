// A small main page for the window tests (and for a tree without
// web/index.html): shows the device ID of the agent's view through the
// script bridge. The program embeds the front end in web/.
(function () {
  'use strict';

  function formatId(id) {
    var digits = String(id || '');
    return /^\d{9}$/.test(digits) ? digits.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3') : digits;
  }

  function show(view) {
    var device = view && view.device;
    document.getElementById('device-id').textContent = device && device.kavlud_id ? formatId(device.kavlud_id) : 'Not registered yet';
    var status = 'Service ' + (view && view.api_url ? view.api_url : 'unknown') + ' · version ' + (view && view.agent_version ? view.agent_version : '?');
    document.getElementById('status').textContent = status;
    document.body.setAttribute('data-state', 'ready');
  }

  function start() {
    var bridge = window.KavludShell;
    if (!bridge) {
      document.getElementById('status').textContent = 'The desktop runtime is unavailable. Restart Kavlud.';
      return;
    }
    bridge.listen('device-updated', function (event) { show(event.payload); }).catch(function () {});
    bridge.invoke('get_app_state', {}).then(show, function (error) {
      document.getElementById('status').textContent = String(error);
    });
  }

  document.addEventListener('DOMContentLoaded', start);
})();
