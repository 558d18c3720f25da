// The native open dialog's addition to hostBridge, put into the page after the bridge.
(function () {
  'use strict';
  var bridge = window.hostBridge;
  if (!bridge) return;
  bridge.dialog = Object.freeze({
    open: function (options) {
      return bridge.invoke('shell:dialog.open', options === undefined ? {} : options);
    }
  });
})();
