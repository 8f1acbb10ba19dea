'use strict';

// The least front end the shell needs: it connects to the shell over the web channel, shows the
// program's version and what the shell knows of this run, and reports that it is ready.
(function () {
  const pending = new Map();
  let nextCallId = 1;
  let bridge = null;

  // Calls a command of the shell; resolves with its result, rejects with its error text.
  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      const callId = String(nextCallId++);
      pending.set(callId, { resolve, reject });
      bridge.invoke(name, JSON.stringify(args || {}), callId);
    });
  }

  function onReplied(callId, ok, json) {
    const call = pending.get(callId);
    if (!call) return;
    pending.delete(callId);
    const value = JSON.parse(json);
    if (ok) call.resolve(value); else call.reject(value);
  }

  const stateLabels = {
    runtimeRoot: '运行目录',
    instanceAddress: '单实例地址',
    assetOrigin: '素材来源',
    mediaOrigin: '媒体来源',
  };

  function showState(state) {
    const list = document.getElementById('state');
    for (const [key, label] of Object.entries(stateLabels)) {
      const term = document.createElement('dt');
      term.textContent = label;
      const value = document.createElement('dd');
      value.textContent = state[key] === undefined ? '' : String(state[key]);
      list.append(term, value);
    }
  }

  function setStatus(text, failed) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.classList.toggle('failed', Boolean(failed));
  }

  // Published for the end-to-end tests, which call through this same channel: a second
  // QWebChannel on the transport would take its messages over, and this page's replies with them.
  let bridgeReady = null;
  window.kavroShellBridge = new Promise((resolve) => { bridgeReady = resolve; });

  function start() {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.kavro;
      bridgeReady(bridge);
      bridge.replied.connect(onReplied);
      bridge.event.connect(() => {});
      showState(JSON.parse(bridge.shellState));
      invoke('app_version')
        .then((version) => {
          document.getElementById('version').textContent = version;
          document.title = 'Kavro ' + version;
          return invoke('development_client_ready');
        })
        .then(() => setStatus('桌面外壳已就绪', false))
        .catch((error) => setStatus('桌面外壳出错：' + error, true));
    });
  }

  document.addEventListener('DOMContentLoaded', start);
})();
